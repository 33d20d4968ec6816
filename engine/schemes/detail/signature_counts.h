#pragma once
// The disk signatures a table driver has counted on its disks and issued
// since: a new one is drawn at random and is never 0 nor one still counted.
#include <cstdint>
#include <map>

namespace Fdisk {
namespace PS {
namespace Detail {

class SignatureCounts {
 public:
  void Clear() noexcept { counts_.clear(); }
  void Count(uint32_t signature) { ++counts_[signature]; }
  // Fdisk::Error 0x10047F when the random source fails.
  uint32_t Issue();
  // One use fewer; a signature not counted is left alone.
  void Release(uint32_t signature);
  uint32_t UseOf(uint32_t signature) const {
    const auto it = counts_.find(signature);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  std::map<uint32_t, uint32_t> counts_;
};

}  // namespace Detail
}  // namespace PS
}  // namespace Fdisk
