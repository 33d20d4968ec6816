#pragma once
// Portions over image files for the portion tests: an MBR image made by
// sfdisk over random bytes, and a portion whose scheme record is an MBR
// entry of that image.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/location.h"
#include "engine/model/mbr_location_impl.h"
#include "engine/model/portion.h"
#include "engine/model/portion_lock.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace PortionTesting {

using Fdisk::WiseObject;

// 8 MiB of random bytes with two primary entries: [2048, 4096) and
// [6144, 10240).
struct MbrImage {
  static constexpr uint64_t kFirstStart = 2048;
  static constexpr uint64_t kFirstCount = 2048;
  static constexpr uint64_t kSecondStart = 6144;
  static constexpr uint64_t kSecondCount = 4096;

  MbrImage() : path(dir / "disk.img") {
    TestSupport::ToolOutput({"dd", "if=/dev/urandom", "of=" + path, "bs=1M", "count=8", "status=none"});
    TestSupport::ToolOutput({"sfdisk", "--no-reread", "-q", path},
                            std::string("label: dos\nstart=2048, size=2048, type=83\nstart=6144, size=4096, type=7\n"));
  }

  // The bytes dd reads at `first` for `count` sectors of 512 bytes.
  std::string DdRead(uint64_t first, uint64_t count) const {
    return TestSupport::ToolOutput({"dd", "if=" + path, "bs=512", "skip=" + std::to_string(first),
                                    "count=" + std::to_string(count), "status=none"});
  }

  TestSupport::TempDir dir;
  std::string path;
};

constexpr uint32_t kDiskId = 7;

// Counts what the portion's file-system holder is told (its policy's
// Invalidate counts the resets).
using CountingHolder = Fakes::FakeFsHolder;

// The scheme record of an MBR entry [start, start + count) of `disk` and a
// model location over the same sectors.
inline Fdisk::PS::Portion MbrRecord(const WiseObject<Fdisk::SimpleDisk>& disk, uint64_t start, uint64_t count,
                                    bool free = false) {
  std::unique_ptr<Fdisk::PS::Location> location(new Fdisk::PS::MbrLocation(
      Fdisk::Platform::DiskRange(kDiskId, start, count), 0, count, start, 0x83, 1,
      Fdisk::WeakObject<Fdisk::SimpleDisk>(disk), 1, 0, 0));
  return Fdisk::PS::Portion(2, std::move(location), free ? 1 : 0, Fdisk::PS::Portion::kViewFull);
}

inline std::unique_ptr<Fdisk::LocationImpl> ModelLocation(uint64_t start, uint64_t count) {
  Fdisk::LocationCommonData extent;
  extent.start = start;
  extent.size = count;
  return std::unique_ptr<Fdisk::LocationImpl>(
      new Fdisk::MbrLocationImpl(extent, 0, 0x83, count, start, 1, 0, 0, {{1, 1, 1}}));
}

inline WiseObject<Fdisk::PortionImpl> PortionOver(Fdisk::ComputerImpl* computer,
                                                  const WiseObject<Fdisk::SimpleDisk>& disk, uint64_t start,
                                                  uint64_t count, bool free = false) {
  return WiseObject<Fdisk::PortionImpl>(
      new Fdisk::PortionImpl(computer, ModelLocation(start, count), MbrRecord(disk, start, count, free)));
}

inline Fdisk::PortionImpl::Impl::Locker::Real& RealLocker(Fdisk::PortionImpl& portion) {
  auto* real = dynamic_cast<Fdisk::PortionImpl::Impl::Locker::Real*>(portion.GetImpl().locker.get());
  if (real == nullptr) throw std::logic_error("the portion has no real locker");
  return *real;
}

}  // namespace PortionTesting
