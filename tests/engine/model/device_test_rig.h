/*
 * Sector I/O ends in a plain byte vector that a test can fill or inspect directly, and one sector
 * can be made unreadable. The rig stacks its layers bottom up, so a test can act on the model disk
 * and check the result in the bytes.
 */
#pragma once
// What the device tests share: a small disk in memory, and a model disk
// over it behind a platform disk whose hooks count their calls.
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/disk.h"
#include "engine/platform/simple_disk.h"
#include "tests/fakes/fake_platform_disk.h"

namespace DeviceTests {

constexpr uint32_t kMediaError = 0x120017;

// `count` 512-byte sectors; reading `badSector` fails with kMediaError.
class MemoryDisk : public Fdisk::SimpleDisk {
 public:
  explicit MemoryDisk(uint32_t count = 16) : bytes(count * 512u, 0), count_(count) {
    SetGeometry(512, count - 1, Fdisk::Locus{63, 15, 0});
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    // Subtracting avoids the wrap that first + count could have: with 16 sectors, first 10 and
    // count 7 fail because 7 > 6.
    if (first > count_ || count > count_ - first) return Common::Error(COMMON_LINE_TAG, 0x100405, u"Out of range.");
    // With badSector 5, a read of 2 sectors from 4 fails (1 < 2) and a read of 1 passes; writes
    // are not affected.
    if (op == Fdisk::DiskOp::Read && first <= badSector && badSector - first < count)
      return Common::Error(COMMON_LINE_TAG, kMediaError, u"Media error.");
    if (op == Fdisk::DiskOp::Read) std::memcpy(buffer, &bytes[first * 512], count * 512);
    if (op == Fdisk::DiskOp::Write) {
      std::memcpy(&bytes[first * 512], buffer, count * 512);
      ++writes;
    }
    return Common::Error();
  }

  std::vector<uint8_t> bytes;
  int writes = 0;
  uint64_t badSector = std::numeric_limits<uint64_t>::max();

 private:
  uint64_t count_;
};

// Members initialize in declaration order, and each initializer uses the member above it, so the
// order must stay.
struct DiskRig {
  Fdisk::WiseObject<MemoryDisk> sectors{new MemoryDisk()};
  Fdisk::WiseObject<Fakes::FakePlatformDisk> platform{
      new Fakes::FakePlatformDisk(Fdisk::WiseObject<Fdisk::SimpleDisk>(sectors))};
  Fdisk::WiseObject<Fdisk::DiskImpl> disk{
      new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(platform))};
  DiskRig() { disk->SetId(Fdisk::NewInternalID()); }
};

}  // namespace DeviceTests
