#pragma once
// An md array the running system has assembled, as the platform describes it.
#include <cstdint>
#include <vector>

namespace Fdisk {
namespace MD {

struct LiveMdMember {
  uint64_t start = 0;
  uint64_t count = 0;
  // The device that holds the member.
  uint32_t major = 0;
  uint32_t minor = 0;
};

struct LiveMdDevice {
  // Sectors.
  uint64_t size = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  std::vector<LiveMdMember> members;
};

}  // namespace MD
}  // namespace Fdisk
