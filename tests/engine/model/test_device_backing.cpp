// Where a device's sectors come from: its own sector device, a backing
// device of the same stage, and the empty sector device of the kinds that
// have no disk.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/model/device.h"
#include "engine/model/device_kinds.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_lockable_disk.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::WiseObject;
using Fdisk::IOAccessMode::ID;

// The code expected from a write through the unlocked empty sector device, even one with a null
// buffer and a count of zero.
constexpr uint32_t kReadOnly = 0x100402;

// A sector device whose every sector holds one byte value.
class FilledDisk : public Fdisk::SimpleDisk {
 public:
  // The sector size of 512 given here must match the 512 that IoOp multiplies by and the
  // one-sector buffer in FirstByte.
  explicit FilledDisk(uint8_t fill) : fill_(fill) { SetGeometry(512, 99, Fdisk::Locus{63, 15, 0}); }
  // The sector number is ignored, so a read gives the fill byte wherever it starts. Other
  // operations succeed and change nothing.
  Common::Error IoOp(DiskOp op, uint64_t, void* buffer, uint64_t count) override {
    if (op == DiskOp::Read) std::memset(buffer, fill_, count * 512);
    return Common::Error();
  }

 private:
  uint8_t fill_;
};

// The inherited constructors let a test build this device from a computer alone, or copy one by
// passing the source and the computer for the copy.
class NoDiskDevice : public Fdisk::MissingDeviceImpl {
 public:
  using MissingDeviceImpl::MissingDeviceImpl;
  uint32_t GetSchemeType() const override { return 1; }
  Common::Guid GetMemberGuid() const override { return Common::Guid(); }
};

// Member order matters: the computer is built from the stage pointer, so the stage must come
// first. The devices share one lock but get separate FilledDisks, so the byte read tells whose
// sectors answered.
struct BackingRig {
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  WiseObject<Fakes::FakeComputer> computer{new Fakes::FakeComputer(stage.get(), u"local")};
  WiseObject<Fakes::FakeLockableDisk> lock{new Fakes::FakeLockableDisk()};
  // Holds the strong references. AttachDisk is handed weak ones, so without this list a disk would
  // be gone as soon as AddDiskDevice returned.
  std::vector<WiseObject<FilledDisk>> sectors;

  BackingRig() { stage->local = computer; }

  WiseObject<Fdisk::DiskDeviceImpl> AddDiskDevice(uint8_t fill) {
    sectors.emplace_back(new FilledDisk(fill));
    WiseObject<Fdisk::DiskDeviceImpl> device(new Fdisk::DiskDeviceImpl(computer.get()));
    device->SetId(Fdisk::NewInternalID());
    device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(lock),
                       Fdisk::WeakObject<Fdisk::SimpleDisk>(sectors.back()), nullptr, 0);
    computer->AddDevice(device);
    return device;
  }

  // Names the computer and the device by handle and does not check that they belong together,
  // which lets a test describe a device the computer does not have.
  Fdisk::DeviceImpl::Backing BackingOn(const Fdisk::DeviceImpl& device, bool enabled = true, bool valid = true) {
    Fdisk::DeviceImpl::Backing backing;
    backing.enabled = enabled;
    backing.valid = valid;
    backing.computer = computer->GetHandle();
    backing.device = device.GetHandle();
    return backing;
  }
};

uint8_t FirstByte(Fdisk::DeviceImpl& device) {
  const WiseObject<Fdisk::SimpleDisk> view = device.GetSimpleDisk(ID::Unlocked);
  // Starts at zero, so a result of 0xAA, 0xBB or 0xCC must have come from a FilledDisk and not
  // from a read that did nothing.
  std::vector<uint8_t> buffer(512, 0);
  EXPECT_EQ(view->IoOp(DiskOp::Read, 0, buffer.data(), 1).Code(), 0u);
  return buffer[0];
}

TEST(DeviceBacking, OnlyBothFlagsRedirectAndBackingsChain) {
  BackingRig rig;
  const auto a = rig.AddDiskDevice(0xAA);
  const auto b = rig.AddDiskDevice(0xBB);
  const auto c = rig.AddDiskDevice(0xCC);
  EXPECT_EQ(FirstByte(*a), 0xAA);

  // With one of the two flags missing, the device must still read its own 0xAA, whichever flag it
  // is.
  a->SetBacking(rig.BackingOn(*b, true, false));
  EXPECT_EQ(FirstByte(*a), 0xAA);
  a->SetBacking(rig.BackingOn(*b, false, true));
  EXPECT_EQ(FirstByte(*a), 0xAA);

  a->SetBacking(rig.BackingOn(*b));
  EXPECT_EQ(FirstByte(*a), 0xBB);
  // Now a leads to b and b to c, so reading a follows both steps and gives 0xCC.
  b->SetBacking(rig.BackingOn(*c));
  EXPECT_EQ(FirstByte(*a), 0xCC);
  // The direct device of a disk device ignores the backing.
  EXPECT_EQ(a->GetDirectSimpleDisk().Lock().get(), a->GetOwnSimpleDisk().Lock().get());

  const Fdisk::DeviceImpl::Backing stored = a->GetBacking();
  EXPECT_TRUE(stored.enabled && stored.valid);
  // The stored record still names b, although reads end at c: following the chain does not rewrite
  // it.
  EXPECT_EQ(stored.device, b->GetHandle());
  // A copy never carries the backing.
  EXPECT_FALSE(a->CopyFor(rig.computer.get())->GetBacking().enabled);
}

TEST(DeviceBacking, CircularBackingsFailInsteadOfRecursing) {
  BackingRig rig;
  const auto a = rig.AddDiskDevice(0xAA);
  const auto b = rig.AddDiskDevice(0xBB);
  // The shortest circle, a device backed by itself. The next pair makes a two-step circle, a to b
  // and back to a, and enters it through GetSimpleDisk instead.
  a->SetBacking(rig.BackingOn(*a));
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { a->GetRawSimpleDisk(); }), 0x10047Fu);
  a->SetBacking(rig.BackingOn(*b));
  b->SetBacking(rig.BackingOn(*a));
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { a->GetSimpleDisk(ID::Unlocked); }), 0x10047Fu);
}

TEST(DeviceBacking, UnknownBackingComputerOrDeviceFails) {
  BackingRig rig;
  const auto a = rig.AddDiskDevice(0xAA);
  // Has no computer and is never passed to AddDevice, so a backing that names it gives a known
  // computer and an unknown device.
  WiseObject<Fdisk::DiskDeviceImpl> stray(new Fdisk::DiskDeviceImpl(nullptr));

  a->SetBacking(rig.BackingOn(*stray));
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { a->GetRawSimpleDisk(); }), 0x101C07u);

  Fdisk::DeviceImpl::Backing foreign = rig.BackingOn(*rig.AddDiskDevice(0xBB));
  // Here the device is known, but the computer field holds a device's handle. The different code
  // shows that the computer lookup is what failed.
  foreign.computer = stray->GetHandle();
  a->SetBacking(foreign);
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { a->GetRawSimpleDisk(); }), 0x101C05u);
}

TEST(DeviceBacking, DevicesWithoutDiskHaveAnEmptyUnlockedSectorDevice) {
  BackingRig rig;
  WiseObject<NoDiskDevice> missing(new NoDiskDevice(rig.computer.get()));
  for (const ID mode : {ID::Unlocked, ID::Locked}) {
    const WiseObject<Fdisk::SimpleDisk> view = missing->GetSimpleDisk(mode);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->GetSectorSize(), 0u);
    EXPECT_EQ(view->GetMaxAbsSector(), 0u);
    // Sixteen bytes are enough for a one-sector read because the sector size is 0. The read
    // reports success and the pattern stays.
    std::vector<uint8_t> buffer(16, 0x77);
    EXPECT_EQ(view->IoOp(DiskOp::Read, 0, buffer.data(), 1).Code(), 0u);
    EXPECT_EQ(buffer[0], 0x77) << "nothing reached the buffer";
  }
  // The refusal depends on the operation, not the amount: zero sectors are still turned down.
  EXPECT_EQ(missing->GetSimpleDisk(ID::Unlocked)->IoOp(DiskOp::Write, 0, nullptr, 0).Code(), kReadOnly);
  // A mode value the device does not know gives an empty reference, not an exception.
  EXPECT_FALSE(missing->GetSimpleDisk(static_cast<ID>(7)));
  EXPECT_EQ(rig.lock->lockCalls, 0);

  // A copy gets a sector device of its own.
  const WiseObject<Fdisk::DeviceImpl> copy(new NoDiskDevice(*missing, rig.computer.get()));
  EXPECT_NE(copy->GetOwnSimpleDisk().Lock().get(), missing->GetOwnSimpleDisk().Lock().get());
}

}  // namespace
