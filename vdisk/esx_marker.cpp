/*
 * Recognizes and writes the marker sector that closes an ESX image file, and creates such a file
 * with the marker in place.
 */
#include "vdisk/esx_marker.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "vdisk/vmdk_shared.h"

namespace VirtualDisks {
namespace {

constexpr uint32_t kMarkerMagic = 0x83563204;
const char kMarkerText[] = "This is a VMware ESX Server disk image.";
// 39 characters and the NUL fill bytes 4 to 43, so the data size can follow at byte 44.
static_assert(sizeof kMarkerText == 40, "the marker text takes 40 bytes with its NUL");

}  // namespace

bool IsEsxImageMarker(const uint8_t* sector) noexcept {
  return Common::GetLE32(sector) == kMarkerMagic && std::memcmp(sector + 4, kMarkerText, sizeof kMarkerText) == 0;
}

void InitEsxImageMarker(uint8_t* sector, uint64_t dataBytes) noexcept {
  std::memset(sector, 0, kSectorBytes);
  Common::PutLE32(sector, kMarkerMagic);
  std::memcpy(sector + 4, kMarkerText, sizeof kMarkerText);
  Common::PutLE64(sector + 44, dataBytes);
  Common::PutLE32(sector + 64, 3);
}

Common::Error CreateEsxImageFile(ExtentDirectory& directory, const std::string& name, uint64_t sectors) {
  Common::Error error;
  std::unique_ptr<ExtentFile> file = directory.CreateFile(name, error);
  if (!file) return VmdkErrorNaming(COMMON_LINE_TAG, kCreateFailed, name, error);
  uint8_t marker[kSectorBytes];
  InitEsxImageMarker(marker, sectors * kSectorBytes);
  // Writing past the end of the empty file leaves the data before the marker as zeros. For 2048
  // sectors the marker lands at byte 1048576.
  error = file->WriteAt(sectors * kSectorBytes, marker, kSectorBytes);
  return FinishNewFile(directory, name, file, error);
}

}  // namespace VirtualDisks
