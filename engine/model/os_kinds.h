#pragma once
// Families of the operating-system kind codes that OS detection gives.
#include <cstdint>

#include "boot/qir/os_detection.h"

namespace Fdisk {

// The kind code of a bootable media environment.
constexpr uint32_t kMediaOsKind = 51;

// Windows and Linux answer as the detection layer does.
constexpr bool IsWindowsOsKind(uint32_t kind) noexcept { return qir::IsWindowsOs(kind); }
constexpr bool IsLinuxOsKind(uint32_t kind) noexcept { return qir::IsLinuxOs(kind); }
constexpr bool IsMacOsKind(uint32_t kind) noexcept { return kind == 38; }
// The first three fields of the system's version record.
constexpr bool IsWindowsVersion6OrLater(uint32_t kind, uint8_t versionKnown, uint32_t major) noexcept {
  return IsWindowsOsKind(kind) && versionKnown != 0 && major > 5;
}

}  // namespace Fdisk
