#pragma once
// How an MBR partition is hidden from the operating systems: not at all, by
// the classic hidden partition types, or by the NT form.
#include <cstdint>

namespace Fdisk {
namespace Mbr {

enum class HiddenMode : uint32_t {
  kNone = 0,
  kNormal = 1,
  kNT = 2,
};

}  // namespace Mbr
}  // namespace Fdisk
