// Where a portion's sectors come from (its own scheme record, or the portion
// its disk-source record names), the devices under its extents and its
// guards.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/base/error.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/device.h"
#include "engine/model/device_kinds.h"
#include "engine/model/portion.h"
#include "engine/model/portion_lock.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/model/portion_testing.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_lockable_disk.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::PortionImpl;
using Fdisk::SimpleDisk;
using Fdisk::WiseObject;
using PortionTesting::MbrImage;
using PortionTesting::PortionOver;
using PortionTesting::CountingHolder;
using TestSupport::CodeOf;

// Checks which disk a portion's sectors come from, which devices lie under its extents, and how
// its locks and guards are taken and given back. Each test builds a rig that lays two portions
// over one MBR image file and registers them with a fake computer, which the stage holds as its
// local one. A test then changes a portion's source, lock or file-system holder and compares
// bytes, counters or error codes. The members initialise in declaration order and lean on earlier
// ones: the computer needs the stage, the disk needs the image path, and the portions need both
// computer and disk.
struct SourceRig {
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  WiseObject<Fakes::FakeComputer> computer{new Fakes::FakeComputer(stage.get(), u"local")};
  MbrImage image;
  WiseObject<SimpleDisk> disk{new TestSupport::FileSimpleDisk(image.path)};
  WiseObject<PortionImpl> first = Add(MbrImage::kFirstStart, MbrImage::kFirstCount);
  WiseObject<PortionImpl> second = Add(MbrImage::kSecondStart, MbrImage::kSecondCount);

  // A disk source names its computer by handle, so the stage has to know this computer before a
  // source can be followed.
  SourceRig() { stage->local = computer; }

  // Registering matters as much as building: a source that names a portion missing from the
  // computer ends in 0x101C09.
  WiseObject<PortionImpl> Add(uint64_t start, uint64_t count) {
    WiseObject<PortionImpl> portion = PortionOver(computer.get(), disk, start, count);
    computer->AddPortion(portion);
    return portion;
  }

  // Both flags default to 1 because a source with just one of them set is not followed. The record
  // holds handles, so a portion can be made to name itself or a portion that names it back.
  Fdisk::Portion::DiskSource On(const PortionImpl& target, uint8_t first = 1, uint8_t second = 1) {
    Fdisk::Portion::DiskSource source;
    source.first = first;
    source.second = second;
    source.computer = computer->GetHandle();
    source.portion = target.GetHandle();
    return source;
  }

  // Sector 0 counts from the start of the portion, so for the first portion without a source it is
  // image sector kFirstStart. The weak reference is locked into a local that keeps the disk alive
  // during the read.
  std::string FirstSector(PortionImpl& portion) {
    const WiseObject<SimpleDisk> device = portion.GetSimpleDisk().Lock();
    std::string bytes(512, '\0');
    EXPECT_EQ(device->IoOp(DiskOp::Read, 0, &bytes[0], 1).Code(), 0u);
    return bytes;
  }
};

TEST(PortionSources, BothFlagsTakeTheSectorsOfTheNamedPortion) {
  SourceRig rig;
  // Read straight from the image, past the portion code. The checks below can tell the two
  // portions apart only while these two sectors differ.
  const std::string own = rig.image.DdRead(MbrImage::kFirstStart, 1);
  const std::string other = rig.image.DdRead(MbrImage::kSecondStart, 1);
  EXPECT_TRUE(rig.FirstSector(*rig.first) == own);

  rig.first->SetDiskSource(rig.On(*rig.second, 1, 0));
  EXPECT_TRUE(rig.FirstSector(*rig.first) == own);
  rig.first->SetDiskSource(rig.On(*rig.second, 0, 1));
  EXPECT_TRUE(rig.FirstSector(*rig.first) == own);
  rig.first->SetDiskSource(rig.On(*rig.second));
  EXPECT_TRUE(rig.FirstSector(*rig.first) == other);
  EXPECT_EQ(rig.first->GetSectorSize(), 512u);
  // What the portion opens comes from there too.
  std::string bytes(512, '\0');
  EXPECT_EQ(rig.first->Open(false)->IoOp(DiskOp::Read, 0, &bytes[0], 1).Code(), 0u);
  EXPECT_TRUE(bytes == other);
}

TEST(PortionSources, SourcesThatLeadNowhere) {
  SourceRig rig;
  // A portion the computer lacks.
  WiseObject<PortionImpl> stranger = PortionOver(rig.computer.get(), rig.disk, 0, 10);
  // The stranger was built without Add, so its handle is real but the computer does not list it.
  // Setting the source succeeds; the error comes when GetSimpleDisk follows it.
  rig.first->SetDiskSource(rig.On(*stranger));
  EXPECT_EQ(CodeOf([&] { rig.first->GetSimpleDisk(); }), 0x101C09u);
  // A computer the stage lacks.
  Fdisk::Portion::DiskSource lost = rig.On(*rig.second);
  // The portion handle stays right and only the computer field is spoiled, with a portion's handle
  // that matches no computer on the stage.
  lost.computer = rig.second->GetHandle();
  rig.first->SetDiskSource(lost);
  EXPECT_EQ(CodeOf([&] { rig.first->GetSimpleDisk(); }), 0x101C05u);
  // Two portions naming each other would never end.
  rig.first->SetDiskSource(rig.On(*rig.second));
  rig.second->SetDiskSource(rig.On(*rig.first));
  EXPECT_EQ(CodeOf([&] { rig.first->GetSimpleDisk(); }), 0x10047Fu);
  // The shortest loop, a portion naming itself, gives the same code as the loop of two.
  rig.first->SetDiskSource(rig.On(*rig.first));
  EXPECT_EQ(CodeOf([&] { rig.first->GetSimpleDisk(); }), 0x10047Fu);
}

TEST(PortionSources, TheDevicesUnderTheExtentsInExtentOrder) {
  SourceRig rig;
  WiseObject<Fdisk::DeviceImpl> device(new Fdisk::DeviceImpl(rig.computer.get()));
  // The id has to equal the disk number in the extents, since that number is what leads from an
  // extent to its device.
  device->SetId(Fdisk::InternalID(PortionTesting::kDiskId));
  rig.computer->AddDevice(device);
  // Two separate runs of ten sectors on one disk, at 0 and at 20.
  WiseObject<PortionImpl> twice(new PortionImpl(
      rig.computer.get(), PortionTesting::ModelLocation(0, 20),
      Fdisk::PS::Portion(0, {Fdisk::Platform::DiskRange(PortionTesting::kDiskId, 0, 10),
                             Fdisk::Platform::DiskRange(PortionTesting::kDiskId, 20, 10)})));
  const std::vector<WiseObject<Fdisk::DeviceImpl>> devices = twice->EnumerateDevices();
  // One entry per extent, with repeats kept: two extents on the same disk give the same device
  // twice.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], device);
  EXPECT_EQ(devices[1], device);

  // No device has this disk number, and the call throws instead of leaving the extent out.
  WiseObject<PortionImpl> elsewhere(new PortionImpl(
      rig.computer.get(), PortionTesting::ModelLocation(0, 20),
      Fdisk::PS::Portion(0, {Fdisk::Platform::DiskRange(PortionTesting::kDiskId + 1, 0, 10)})));
  EXPECT_EQ(CodeOf([&] { elsewhere->EnumerateDevices(); }), 0x100C01u);
}

TEST(PortionDeviceLock, ExclusiveHoldsWithoutAVolumeLockTheDisksUnderThePortion) {
  SourceRig rig;
  WiseObject<Fakes::FakeLockableDisk> lock(new Fakes::FakeLockableDisk());
  WiseObject<Fdisk::DiskDeviceImpl> device(new Fdisk::DiskDeviceImpl(rig.computer.get()));
  device->SetId(Fdisk::InternalID(PortionTesting::kDiskId));
  // The device gets weak references, so the local lock and the rig's disk must stay alive for the
  // whole test.
  device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(lock), Fdisk::WeakObject<SimpleDisk>(rig.disk), nullptr,
                     0);
  rig.computer->AddDevice(device);

  // The disk is held for the exclusive lock alone. Its holds go 1 after exclusive, still 1 with
  // write on top, 1 after write is dropped, and 0 once exclusive is dropped, with a single unlock.
  rig.first->Lock(Fdisk::PortionAccessType::kExclusive, true);
  rig.first->Lock(Fdisk::PortionAccessType::kWrite, true);
  EXPECT_EQ(lock->holds, 1);
  rig.first->Lock(Fdisk::PortionAccessType::kWrite, false);
  EXPECT_EQ(lock->holds, 1);
  rig.first->Lock(Fdisk::PortionAccessType::kExclusive, false);
  EXPECT_EQ(lock->holds, 0);
  EXPECT_EQ(lock->unlockCalls, 1);

  // A disk that cannot be locked does not fail the hold.
  lock->lockFailures = -1;
  // The disk's refusal is swallowed: the portion still counts one exclusive lock while the disk
  // holds none.
  EXPECT_EQ(CodeOf([&] { rig.first->Lock(Fdisk::PortionAccessType::kExclusive, true); }), 0u);
  EXPECT_EQ(PortionTesting::RealLocker(*rig.first).GetExclusiveCount(), 1);
  EXPECT_EQ(lock->holds, 0);
  rig.first->Lock(Fdisk::PortionAccessType::kExclusive, false);
  // Still 1 from the first round: a disk whose lock failed must not be unlocked on release, or
  // locks and unlocks would no longer pair up.
  EXPECT_EQ(lock->unlockCalls, 1);
}

TEST(PortionGuards, TheLockGuardAndTheFileSystemGuard) {
  SourceRig rig;
  WiseObject<CountingHolder> holder(new CountingHolder());
  rig.first->SetFsHolder(holder);
  auto& locker = PortionTesting::RealLocker(*rig.first);
  {
    PortionImpl::ScopedLockGuard guard(rig.first, Fdisk::PortionAccessType::kExclusive);
    EXPECT_EQ(locker.GetExclusiveCount(), 1);
    // A guard over an empty portion has nothing to lock, and must be built and destroyed without
    // failing.
    PortionImpl::ScopedLockGuard nothing(WiseObject<PortionImpl>(), Fdisk::PortionAccessType::kExclusive);
  }
  EXPECT_EQ(locker.GetExclusiveCount(), 0);
  // A refused lock leaves no guard and nothing locked.
  EXPECT_EQ(CodeOf([&] { PortionImpl::ScopedLockGuard bad(rig.first, 9); }), 0x10047Fu);
  // A constructor that throws gets no destructor call, so nothing would later undo a hold left
  // behind.
  EXPECT_EQ(locker.GetExclusiveCount(), 0);

  // The count is compared as a difference, so invalidations made earlier do not matter.
  const int before = holder->policy->invalidates;
  {
    std::shared_ptr<PortionImpl::ScopedFSGuard> guard = rig.first->CreateFSGuard();
    std::shared_ptr<PortionImpl::ScopedFSGuard> copy = guard;
    // Creating and copying the guard invalidate nothing. Both pointers share one guard, so leaving
    // the block invalidates once, not twice.
    EXPECT_EQ(holder->policy->invalidates, before);
  }
  EXPECT_EQ(holder->policy->invalidates, before + 1);
  // No file system: the whole portion counts as used.
  EXPECT_EQ(rig.first->GetUsedSize(), MbrImage::kFirstCount);
  EXPECT_FALSE(rig.first->VolumeSupportsFileSystem());
  // An empty holder given stands for a new empty one.
  rig.first->SetFsHolder(WiseObject<Fdisk::FS::Holder>());
  // The location still answers with the portion's full sector count, so the empty holder was not
  // kept as the one to ask.
  EXPECT_EQ(rig.first->GetFileSystemLocation().end, MbrImage::kFirstCount);
}

}  // namespace
