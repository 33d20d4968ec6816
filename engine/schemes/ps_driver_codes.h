#pragma once
// Codes and texts of the scheme framework's own refusals that the message
// table has no entry for.
#include <cstdint>

#include "engine/core/error.h"

namespace Fdisk {
namespace PS {
namespace Codes {
constexpr uint32_t kDriverNotFound = 0x101C0A;
constexpr uint32_t kNotEmptyDevice = 0x108002;
}  // namespace Codes

inline constexpr char16_t kDriverNotFoundText[] = u"Object 'Driver' cannot be found.";
inline constexpr char16_t kNotEmptyDeviceText[] = u"Not empty device.";

[[noreturn]] inline void ThrowDriverNotFound(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kDriverNotFound, kDriverNotFoundText);
}

}  // namespace PS
}  // namespace Fdisk
