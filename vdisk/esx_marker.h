#pragma once
// The marker sector at the end of an ESX 2 image file: flat data, then this
// sector.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "vdisk/extent_files.h"

namespace VirtualDisks {

bool IsEsxImageMarker(const uint8_t* sector) noexcept;
// The marker of an image of `dataBytes` bytes of data.
void InitEsxImageMarker(uint8_t* sector, uint64_t dataBytes) noexcept;
// A new image file: `sectors` zero sectors and the marker.
Common::Error CreateEsxImageFile(ExtentDirectory& directory, const std::string& name, uint64_t sectors);

}  // namespace VirtualDisks
