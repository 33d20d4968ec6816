// A disk device made over a model disk: identity, BIOS number, locks that
// reach the platform disk once, and the host's handlers.
#include <gtest/gtest.h>

#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/model/device.h"
#include "engine/model/device_kinds.h"
#include "tests/engine/model/device_test_rig.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using Fdisk::IOAccessMode::ID;

// Settles a device lock error by answering 1 and returning true, and keeps the BIOS number it was
// asked with. The other two events are declined.
class RecordingHost : public Fdisk::CallbacksBundle {
 public:
  bool OnDeviceLockError(const Fdisk::Callback::DeviceLockErrorInfo& info) override {
    lockBios.push_back(*info.biosNumber);
    *info.answer = 1;
    return true;
  }
  bool OnVolumeLockError(const Fdisk::Callback::VolumeLockErrorInfo&) override { return false; }
  bool OnDeviceIOError(const Fdisk::Callback::DeviceIOErrorInfo&) override { return false; }
  std::vector<int> lockBios;
};

using DeviceTests::DiskRig;

TEST(DiskDevice, TakesTheDisksIdAndLocksItUnderTheDisksCount) {
  DiskRig rig;
  // Declared before the device, which is given a reference to it, so that it is destroyed after
  // the device.
  RecordingHost host;
  rig.disk->GetProperties().Set(Fdisk::NamedVars::VarKey<int>("BIOS_NUMBER"), 0x80);
  WiseObject<Fdisk::DiskDeviceImpl> device(
      new Fdisk::DiskDeviceImpl(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk), host));
  EXPECT_EQ(device->GetId(), rig.disk->GetId());
  EXPECT_EQ(device->GetDisk().get(), rig.disk.get());
  {
    // The view's lifetime bounds the lock: the platform has seen one lock while the view exists
    // and one unlock after the block ends.
    const WiseObject<Fdisk::SimpleDisk> view = device->GetSimpleDisk(ID::Locked);
    std::vector<uint8_t> buffer(512, 0x3C);
    EXPECT_EQ(view->IoOp(DiskOp::Write, 4, buffer.data(), 1).Code(), 0u);
    // Sector 4 begins at byte 4 * 512 = 2048.
    EXPECT_EQ(rig.sectors->bytes[4 * 512], 0x3C);
    EXPECT_EQ(rig.platform->lockCalls, 1);
  }
  EXPECT_EQ(rig.platform->unlockCalls, 1);

  // A failing platform lock asks the host with the disk's BIOS number.
  rig.platform->lockError = 0x120005;
  // The host's answer does not hide the failure: LockDevice still returns the platform's own code.
  const Common::Error failed = device->LockDevice();
  EXPECT_EQ(failed.Code(), 0x120005u);
  EXPECT_EQ(host.lockBios, std::vector<int>{0x80});

  // The copy keeps the disk but its own view writes nothing.
  const WiseObject<Fdisk::DeviceImpl> copy = device->CopyFor(nullptr);
  auto& virtualDevice = dynamic_cast<Fdisk::DiskDeviceImpl&>(*copy);
  EXPECT_EQ(virtualDevice.GetDisk().get(), rig.disk.get());
  EXPECT_EQ(virtualDevice.GetId(), rig.disk->GetId());
  // With locking working again, the refused write below can only come from the copy's view, and
  // its code differs from the lock error's.
  rig.platform->lockError = 0;
  std::vector<uint8_t> buffer(512, 0x99);
  EXPECT_EQ(virtualDevice.GetSimpleDisk(ID::Locked)->IoOp(DiskOp::Write, 4, buffer.data(), 1).Code(), 0x100402u);
  EXPECT_EQ(rig.sectors->bytes[4 * 512], 0x3C);
}

TEST(DiskDevice, GoneDiskOrBadBiosNumberFailConstruction) {
  RecordingHost host;
  WeakObject<Fdisk::DiskImpl> gone;
  {
    DiskRig rig;
    // The rig and its disk go at the end of this block, leaving a reference that has expired but
    // was once valid.
    gone = WeakObject<Fdisk::DiskImpl>(rig.disk);
  }
  try {
    Fdisk::DiskDeviceImpl device(nullptr, gone, host);
    FAIL() << "made a device over a gone disk";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), 0x101C06u);
  }

  DiskRig rig;
  // The device reads this property as an int, so a bool under the same name must stop the
  // construction instead of being taken as 1.
  rig.disk->GetProperties().Set(Fdisk::NamedVars::VarKey<bool>("BIOS_NUMBER"), true);
  try {
    Fdisk::DiskDeviceImpl device(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk), host);
    FAIL() << "took a BIOS number that is not an int";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x100802u);
  }
}

}  // namespace
