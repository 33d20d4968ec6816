// The model's restricted and protected sector devices.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/locking.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/platform/sector_io_codes.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::SimpleDisk;
using Fdisk::SimpleDiskProtected;
using Fdisk::SimpleDiskRestricted;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using TestSupport::FileSimpleDisk;
namespace Codes = Fdisk::SectorIo::Codes;

// Gives each test a disk of 16 sectors of 4096 bytes, numbered 0 to 15 and filled with 0x5C. The
// fixture holds the strong pointer and hands out weak ones, so a test can make the disk go away by
// resetting disk_.
class Restricted : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir_ / "disk.img";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<uint8_t> bytes(4096 * 16, 0x5C);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    disk_ = WiseObject<FileSimpleDisk>(new FileSimpleDisk(path, TestSupport::ScratchDisk(4096)));
  }
  WeakObject<SimpleDisk> Weak() const { return WiseObject<SimpleDisk>(disk_); }

  // Declared before the disk, so the disk is destroyed first and its directory after it.
  TestSupport::TempDir dir_;
  WiseObject<FileSimpleDisk> disk_;
};

// Kind 0 forwards what is tried here, kind 1 refuses writes, and kind 2 refuses everything. Kinds
// 3 and 77 answer that they are not implemented, whatever the operation.
TEST_F(Restricted, KindsDecideWhatPasses) {
  struct Case {
    uint32_t kind;
    DiskOp op;
    uint32_t code;  // 0: forwarded
  } cases[] = {
      {0, DiskOp::Read, 0},
      {0, DiskOp::Write, 0},
      {0, DiskOp::Release, 0},
      {1, DiskOp::Read, 0},
      {1, DiskOp::Write, Codes::kReadOnly},
      {1, DiskOp::Release, 0},
      {1, DiskOp::Flush, 0},
      {2, DiskOp::Read, Codes::kOffline},
      {2, DiskOp::Write, Codes::kOffline},
      {2, DiskOp::Release, Codes::kOffline},
      {3, DiskOp::Read, Codes::kNotImplemented},
      {77, DiskOp::Write, Codes::kNotImplemented},
  };
  std::vector<uint8_t> buffer(4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " op " << static_cast<int>(c.op));
    std::unique_ptr<SimpleDiskRestricted> device = SimpleDiskRestricted::Create(Weak(), c.kind);
    EXPECT_EQ(device->GetRestrictionKind(), c.kind);
    // Only reads and writes carry a sector, a buffer and a count. The other operations go with
    // zeros and a null pointer.
    const bool data = c.op == DiskOp::Read || c.op == DiskOp::Write;
    // Cleared after the device is made, so that the count below covers this one operation.
    disk_->ClearRequests();
    const Common::Error result =
        device->IoOp(c.op, data ? 3 : 0, data ? buffer.data() : nullptr, data ? 1 : 0);
    EXPECT_EQ(result.Code(), c.code);
    // A refusal has to come from the device itself: the disk must see one request if it was
    // forwarded and none if it was refused.
    EXPECT_EQ(disk_->Requests().size(), c.code == 0 ? 1u : 0u);
  }
}

TEST_F(Restricted, GeometryIsASnapshotAndTheDeviceIsHeldWeakly) {
  std::unique_ptr<SimpleDiskRestricted> device = SimpleDiskRestricted::Create(Weak(), 0);
  EXPECT_EQ(device->GetSectorSize(), 4096u);
  EXPECT_EQ(device->GetMaxAbsSector(), 15u);
  EXPECT_EQ(*device->GetMaxLocus(), *disk_->GetMaxLocus());
  EXPECT_EQ(device->IoOpAsync(DiskOp::Read, 0, nullptr, 0), 0u);
  // Drops the last strong pointer. The calls below then fail for I/O but still answer the
  // geometry, which shows it was copied when the device was made.
  disk_.reset();
  uint8_t buffer[4096];
  EXPECT_EQ(device->IoOp(DiskOp::Read, 0, buffer, 1).Code(), Codes::kDiskGone);
  EXPECT_EQ(device->GetSectorSize(), 4096u);
  EXPECT_EQ(device->GetMaxAbsSector(), 15u);
  // Made over a device that has gone: nothing is made.
  try {
    // An expired disk is reported in two ways: Create throws kWeakPtrExpired, while IoOp on an
    // existing device returns kDiskGone.
    SimpleDiskRestricted::Create(WeakObject<SimpleDisk>(), 0);
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Codes::kWeakPtrExpired);
  }
}

TEST_F(Restricted, InnerFailuresComeBackUnchanged) {
  std::unique_ptr<SimpleDiskRestricted> device = SimpleDiskRestricted::Create(Weak(), 1);
  disk_->FailSector(4);
  uint8_t buffer[4096 * 2];
  // The read covers sectors 3 and 4, so it meets the failing one. Kind 1 lets reads through, and
  // the disk's own code must come back.
  EXPECT_EQ(device->IoOp(DiskOp::Read, 3, buffer, 2).Code(), FileSimpleDisk::kInjectedFailure);
}

// A device made without a disk reports kind 2, yet its operations succeed, unlike kind 2 over a
// real disk, which answers kOffline.
TEST(RestrictedEmpty, SucceedsWithoutTouchingTheBuffer) {
  std::unique_ptr<SimpleDiskRestricted> device = SimpleDiskRestricted::Create();
  EXPECT_EQ(device->GetSectorSize(), 0u);
  EXPECT_EQ(device->GetMaxAbsSector(), 0u);
  EXPECT_EQ(*device->GetMaxLocus(), (Fdisk::Locus{63, 15, 0}));
  EXPECT_EQ(device->GetRestrictionKind(), 2u);
  uint8_t buffer[16];
  // The pattern would show any write to the buffer, since success here does not mean that data was
  // delivered.
  std::memset(buffer, 0x3E, sizeof buffer);
  for (DiskOp op : {DiskOp::Read, DiskOp::Write, DiskOp::Release}) {
    EXPECT_FALSE(device->IoOp(op, 0, buffer, 1).Failed());
  }
  for (uint8_t b : buffer) EXPECT_EQ(b, 0x3E);
}

// A lock target that records its holds and whether the restricted device
// still lived when the lock was given back.
class RecordingTarget : public Fdisk::Locking::Target<Fdisk::Locking::ExclusiveOnly> {
 public:
  // Called for both taking and giving back. Whether the device is alive has to be noted at the
  // moment of release, because afterwards it is gone in either order.
  void Lock(Fdisk::Locking::ExclusiveOnly, bool acquire) override {
    if (acquire) {
      ++held;
    } else {
      --held;
      restrictedAliveAtRelease = !watch.expired();
    }
  }
  int held = 0;
  bool restrictedAliveAtRelease = false;
  // Weak, so that watching the device does not itself keep it alive.
  WeakObject<SimpleDiskRestricted> watch;
};

TEST_F(Restricted, ProtectedHoldsTheLockAsLongAsItLives) {
  RecordingTarget target;
  {
    WiseObject<SimpleDiskRestricted> restricted(SimpleDiskRestricted::Create(Weak(), 1).release());
    target.watch = restricted;
    WiseObject<Fdisk::Locking::AbstractScopedGuard> guard(
        new Fdisk::Locking::ScopedGuard<Fdisk::Locking::ExclusiveOnly>(&target));
    WiseObject<SimpleDisk> device(new SimpleDiskProtected(restricted, guard));
    // From here the protected device alone keeps the restricted device and the guard alive, so the
    // lock still being held shows that it owns both.
    restricted.reset();
    guard.reset();
    EXPECT_EQ(target.held, 1);

    auto* protectedDevice = static_cast<SimpleDiskProtected*>(device.get());
    EXPECT_EQ(protectedDevice->GetRestrictionKind(), 1u);
    EXPECT_EQ(device->GetSectorSize(), 4096u);
    EXPECT_EQ(device->GetMaxAbsSector(), 15u);
    std::vector<uint8_t> buffer(4096 * 2);
    EXPECT_FALSE(device->IoOp(DiskOp::Read, 0, buffer.data(), 2).Failed());
    // Byte 4097 lies in the second sector, so this also shows that the read went past the first.
    EXPECT_EQ(buffer[4097], 0x5C);
    // Sector 2048 is far beyond the last one, 15, yet the answer is kReadOnly: the kind is judged
    // before the range.
    EXPECT_EQ(device->IoOp(DiskOp::Write, 2048, buffer.data(), 8).Code(), Codes::kReadOnly);
  }
  EXPECT_EQ(target.held, 0);
  EXPECT_TRUE(target.restrictedAliveAtRelease) << "the lock goes back before the device";
  EXPECT_TRUE(target.watch.expired());
}

// The operation appears as its number, 3 for a write and 2 for a read. A start of 0x100000000 does
// not fit 32 bits and must still be printed in full.
TEST(ProtectedDevice, FailureLineNamesTheRequest) {
  EXPECT_EQ(Fdisk::Detail::ProtectedIoFailureText(DiskOp::Write, 2048, 8),
            "Fdisk::SimpleDiskProtected::IoOp(op=3, begin=2048, size=8) failed");
  EXPECT_EQ(Fdisk::Detail::ProtectedIoFailureText(DiskOp::Read, 0x100000000ull, 0),
            "Fdisk::SimpleDiskProtected::IoOp(op=2, begin=4294967296, size=0) failed");
}

TEST(ProtectedDevice, NeedsARestrictedDevice) {
  EXPECT_THROW(SimpleDiskProtected(WiseObject<SimpleDiskRestricted>(),
                                   WiseObject<Fdisk::Locking::AbstractScopedGuard>()),
               Fdisk::Error);
}

}  // namespace
