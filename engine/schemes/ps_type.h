#pragma once
// The partition-scheme kinds as bit values. Sets of kinds travel as plain
// 32-bit masks; a single kind, such as the "PSType" variable of a disk or a
// scheme request, travels as Type so that a bag tells it from a number. The
// enum is unscoped so that a kind joins a mask without a cast; name the
// values as Type::kMbr.
#include <cstdint>

namespace Fdisk {
namespace PS {

enum Type : uint32_t {
  kNone = 0,
  kRaw = 1,
  kMbr = 2,
  kApple = 4,
  kGpt = 8,
  kLdm = 16,
  kMD = 32,
  kLvm = 64,
  // The kind of a free-space location.
  kFree = 0x8000,
};

// Any scheme may lie inside.
constexpr uint32_t kAllInnerTypes = 0x807F;
// The partition tables and the volume managers, searched in that order.
constexpr uint32_t kTableTypes = 0x0F;
constexpr uint32_t kVolumeManagerTypes = 0x70;

constexpr uint32_t TypeBits(Type type) noexcept { return static_cast<uint32_t>(type); }

}  // namespace PS
}  // namespace Fdisk
