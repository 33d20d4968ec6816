#pragma once
// Replaced by the platform layer's disks (the Linux disk and the foreign and archive disks): a platform disk over a test sector device whose hooks count their calls and fail on demand.
#include <cstdint>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/platform_disk.h"
#include "engine/platform/simple_disk.h"

namespace Fakes {

class FakePlatformDisk : public Fdisk::Platform::Disk {
 public:
  explicit FakePlatformDisk(const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) : device(device) {}

  Fdisk::WeakObject<Fdisk::SimpleDisk> GetSimpleDisk() override { return device; }
  bool IsRemoved() const override { return removed; }
  Common::Error Lock() override {
    ++lockCalls;
    if (lockError != 0) return Common::Error(COMMON_LINE_TAG, lockError, u"Disk busy.");
    return Common::Error();
  }
  Common::Error Unlock() override {
    ++unlockCalls;
    if (unlockError != 0) return Common::Error(COMMON_LINE_TAG, unlockError, u"Disk busy.");
    return Common::Error();
  }
  Common::Error Reread() override {
    ++rereadCalls;
    return Common::Error();
  }

  Fdisk::WiseObject<Fdisk::SimpleDisk> device;
  bool removed = false;
  uint32_t lockError = 0;
  uint32_t unlockError = 0;
  int lockCalls = 0;
  int unlockCalls = 0;
  int rereadCalls = 0;
};

}  // namespace Fakes
