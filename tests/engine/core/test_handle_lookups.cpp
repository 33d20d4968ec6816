// Handle lookups: the computer of a stage, the disk, device or portion of a
// computer, by handle.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "engine/core/base/error.h"
#include "engine/core/handle_lookups.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/layout.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"

namespace {

using namespace Fdisk;

uint32_t FdiskCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const Fdisk::Error& error) {
    return error.Code();
  }
  return 0;
}

TEST(HandleMapLookup, FindsOnlyTheExactHandle) {
  WiseObject<DiskImpl> first(new DiskImpl(nullptr));
  WiseObject<DiskImpl> between(new DiskImpl(nullptr));
  WiseObject<DiskImpl> second(new DiskImpl(nullptr));
  WiseObject<DiskImpl> gone(new DiskImpl(nullptr));
  // Numbers are drawn on first request, in this order.
  for (const WiseObject<DiskImpl>& d : {first, between, second, gone}) d->GetHandle();
  std::map<ObjectHandle, WeakObject<Disk>> map;
  map.emplace(first->GetHandle(), WeakObject<Disk>(first));
  map.emplace(second->GetHandle(), WeakObject<Disk>(second));
  const ObjectHandle betweenHandle = between->GetHandle();
  const ObjectHandle goneHandle = gone->GetHandle();
  map.emplace(goneHandle, WeakObject<Disk>(gone));
  gone.reset();  // its handle lives on in the map key

  WeakObject<Disk> found = Detail::FindInHandleMap(map, second->GetHandle());
  EXPECT_EQ(found.Lock().get(), static_cast<Disk*>(second.get()));

  // Still in the map, but expired: the count block without an object.
  WeakObject<Disk> expired = Detail::FindInHandleMap(map, goneHandle);
  EXPECT_NE(expired.Block(), nullptr);
  EXPECT_EQ(expired.UnsafeGet(), nullptr);
  EXPECT_FALSE(expired.Lock());

  // No object has handle number 0, and a number between or past the
  // entries is no entry.
  ASSERT_TRUE(first->GetHandle() < betweenHandle && betweenHandle < second->GetHandle());
  for (const ObjectHandle& missing :
       {ObjectHandle(), betweenHandle, WiseObject<DiskImpl>(new DiskImpl(nullptr))->GetHandle()}) {
    WeakObject<Disk> none = Detail::FindInHandleMap(map, missing);
    EXPECT_EQ(none.Block(), nullptr);
    EXPECT_EQ(none.UnsafeGet(), nullptr);
  }
  EXPECT_EQ(Detail::FindInHandleMap(std::map<ObjectHandle, WeakObject<Disk>>(), first->GetHandle()).Block(), nullptr);
}

class HandleLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    stage = StageTests::MakeTestStage();
    computer = WiseObject<Fakes::FakeComputer>(new Fakes::FakeComputer(stage.get()));
    stage->local = computer;
    disk = WiseObject<DiskImpl>(new DiskImpl(computer.get()));
    device = WiseObject<DeviceImpl>(new DeviceImpl(computer.get()));
    portion = WiseObject<PortionImpl>(new PortionImpl(computer.get()));
    computer->AddDisk(disk);
    computer->AddDevice(device);
    computer->AddPortion(portion);
  }

  WiseObject<StageTests::TestStage> stage;
  WiseObject<Fakes::FakeComputer> computer;
  WiseObject<DiskImpl> disk;
  WiseObject<DeviceImpl> device;
  WiseObject<PortionImpl> portion;
};

TEST_F(HandleLookups, EachContainerFindsItsOwnKind) {
  EXPECT_EQ(FindComputerByHandle(*stage, computer->GetHandle()).Lock().get(),
            static_cast<Computer*>(computer.get()));
  EXPECT_EQ(FindDiskByHandle(*computer, disk->GetHandle()).Lock().get(), static_cast<Disk*>(disk.get()));
  EXPECT_EQ(FindDeviceByHandle(*computer, device->GetHandle()).Lock().get(),
            static_cast<Device*>(device.get()));
  EXPECT_EQ(FindPortionByHandle(*computer, portion->GetHandle()).Lock().get(),
            static_cast<Portion*>(portion.get()));

  // A handle of another kind is not found in a container of this kind.
  EXPECT_FALSE(FindDiskByHandle(*computer, portion->GetHandle()).Lock());
  EXPECT_FALSE(FindPortionByHandle(*computer, disk->GetHandle()).Lock());
  EXPECT_FALSE(FindComputerByHandle(*stage, disk->GetHandle()).Lock());
  EXPECT_EQ(FindDeviceByHandle(*computer, ObjectHandle()).Block(), nullptr);
  EXPECT_EQ(FindComputerByHandle(*stage, ObjectHandle()).Block(), nullptr);
}

TEST_F(HandleLookups, RemovedPortionIsNotFound) {
  const ObjectHandle handle = portion->GetHandle();
  computer->ClearLayout();
  portion.reset();
  WeakObject<Portion> found = FindPortionByHandle(*computer, handle);
  EXPECT_EQ(found.Block(), nullptr);
  EXPECT_FALSE(found.Lock());
}

TEST_F(HandleLookups, WeakComputerFormsCheckTheComputerFirst) {
  const WeakObject<ComputerImpl> weak{WiseObject<ComputerImpl>(computer)};
  EXPECT_EQ(FindDiskByHandle(weak, disk->GetHandle()).Lock().get(), static_cast<Disk*>(disk.get()));
  EXPECT_EQ(FindDeviceByHandle(weak, device->GetHandle()).Lock().get(), static_cast<Device*>(device.get()));
  EXPECT_EQ(FindPortionByHandle(weak, portion->GetHandle()).Lock().get(),
            static_cast<Portion*>(portion.get()));
  EXPECT_EQ(FindPortionByHandle(weak, ObjectHandle()).Block(), nullptr);

  const ObjectHandle diskHandle = disk->GetHandle();
  stage->local.reset();
  computer.reset();
  ASSERT_TRUE(weak.expired());
  // Expired: not found, even for a handle that would not have been found.
  EXPECT_EQ(FdiskCode([&] { FindDiskByHandle(weak, diskHandle); }), Codes::kComputerNotFound);
  EXPECT_EQ(FdiskCode([&] { FindDeviceByHandle(weak, ObjectHandle()); }), Codes::kComputerNotFound);
  EXPECT_EQ(FdiskCode([&] { FindPortionByHandle(weak, ObjectHandle()); }), Codes::kComputerNotFound);
  EXPECT_EQ(FdiskCode([&] { FindPortionByHandle(WeakObject<ComputerImpl>(), ObjectHandle()); }),
            Codes::kComputerNotFound);
}

}  // namespace
