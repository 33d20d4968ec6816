#pragma once
// Codes and texts of the scheme framework's own refusals that the message
// table has no entry for.
#include <cstdint>

#include "engine/core/base/error.h"

namespace Fdisk {
namespace PS {
namespace Codes {
constexpr uint32_t kDriverNotFound = 0x101C0A;
constexpr uint32_t kNotEmptyDevice = 0x108002;
}  // namespace Codes

inline constexpr char16_t kDriverNotFoundText[] = u"Object 'Driver' cannot be found.";
inline constexpr char16_t kNotEmptyDeviceText[] = u"Not empty device.";
// A table may hold an entry past the disk's end (it stays as read), but no
// request places a partition, or any part of one, there.
inline constexpr char16_t kOutsideDiskText[] = u"The partition would lie outside the disk.";

// The record of that refusal: an invalid parameter, with its own text.
inline Common::Error MakeOutsideDisk(uint64_t lineTag) {
  return Common::Error(lineTag, Fdisk::Codes::kInvalidParameter, kOutsideDiskText);
}

// [start, start + length) within a disk whose last sector is `lastSector`.
inline bool LiesOnDisk(uint64_t start, uint64_t length, uint64_t lastSector) {
  return start <= lastSector && length <= lastSector - start + 1;
}

[[noreturn]] inline void ThrowDriverNotFound(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kDriverNotFound, kDriverNotFoundText);
}

}  // namespace PS
}  // namespace Fdisk
