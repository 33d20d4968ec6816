#pragma once
// Families of the operating-system kind codes that OS detection gives.
#include <cstdint>

namespace Fdisk {

// The kind code of a bootable media environment.
constexpr uint32_t kMediaOsKind = 51;

constexpr bool IsWindowsOsKind(uint32_t kind) noexcept { return kind >= 17 && kind <= 26; }
constexpr bool IsLinuxOsKind(uint32_t kind) noexcept {
  return kind == 33 || kind == 52 || kind == 53 || kind == 54;
}
constexpr bool IsMacOsKind(uint32_t kind) noexcept { return kind == 38; }

}  // namespace Fdisk
