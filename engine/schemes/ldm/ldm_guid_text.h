#pragma once
// Text forms and new values of the identities the dynamic-disk database
// keeps: disk, group and volume GUIDs.
#include <cstdint>
#include <string>

#include "common/guid.h"

namespace Fdisk {
namespace Ldm {

constexpr uint32_t kGuidTextSize = 36;

// Lower-case text with the first three fields read little-endian (bytes 3-0,
// 5-4, 7-6), then bytes 8-15 as stored; `out` holds at least 37 bytes.
// Returns the characters written (36).
uint32_t FormatGuid(const uint8_t bytes[16], char* out) noexcept;
// The same text with all 16 bytes in stored order.
uint32_t FormatGuidBytes(const uint8_t bytes[16], char* out) noexcept;
// A random version-4 GUID as 16 bytes: into a zeroed `out`, which is returned.
uint8_t* NewGuid(uint8_t out[16]);
Common::Guid NewGuid();
// The upper-case text of the GUID in lower case.
std::string GuidToLowerText(const Common::Guid& guid);

}  // namespace Ldm
}  // namespace Fdisk
