// The devices' order numbers an opening leaves: replaced whatever they held,
// kept when read-only, dropped for devices the record lacks, and a device
// gone from the table stopping the numbering where it stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/base/handle_registry.h"
#include "engine/model/device_kinds.h"
#include "engine/operations/device_order_numbers.h"
#include "engine/operations/opened_objects.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_computer.h"

namespace {

namespace Ops = Fdisk::Operations;
using Fdisk::WiseObject;
using Fdisk::NamedVars::VarContainer;
using OperationsTesting::DeviceNumbers;
using OperationsTesting::StubOpen;

// The key as the numbering itself uses it. Some tests spell the name out instead, because they
// need the same variable with another type or mode.
const Fdisk::NamedVars::VarKey<int32_t>& Number() { return Fdisk::ComputerOpenKeys::kDeviceOrderNumber; }


class NumbersOnImages : public OperationsTesting::ImageComputerTest {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    OpenOver({"start=2048, size=8192, type=83\n", "start=2048, size=8192, type=7\n", "start=4096, size=4096, type=83\n"});
    // Strong references in the order of the device table, so that an index means the same device
    // throughout a test.
    for (const auto& entry : local_->GetDevices()) devices_.push_back(entry.second.Lock());
    ASSERT_EQ(devices_.size(), 3u);
  }
  std::vector<WiseObject<Fdisk::DeviceImpl>> devices_;
};

TEST_F(NumbersOnImages, AnyOldValueIsReplacedUnlessItIsReadOnly) {
  (void)devices_[0]->GetProperties().Set(Fdisk::NamedVars::VarKey<std::string>("DeviceOrderNumber"), "old");
  (void)devices_[1]->GetProperties().Set(Fdisk::NamedVars::VarKey<int32_t>("DeviceOrderNumber",
                                                                            Fdisk::NamedVars::kReadOnly),
                                         99);
  // The operation stands for an opening. The whole computer is registered in its record first,
  // because only devices found in the record get a number.
  StubOpen operation(real_);
  operation.GetOpenState().RegisterComputer(local_);
  EXPECT_EQ(Ops::NumberDevices(operation, local_).Code(), 0u);

  const std::vector<OperationsTesting::DeviceNumber> numbers = DeviceNumbers(*local_);
  // The string "old" gave way to a fresh int32 value, and the variable can be written again, so
  // neither the old type nor the old content matters.
  ASSERT_TRUE(devices_[0]->GetProperties().Find("DeviceOrderNumber")->Holds<int32_t>());
  EXPECT_EQ(devices_[0]->GetProperties().Find("DeviceOrderNumber")->GetMode(), Fdisk::NamedVars::kReadWrite);
  EXPECT_NE(numbers[0].number, 99);
  // Device 1 was given 99 as read-only, and the numbering goes on past it without failing.
  EXPECT_EQ(numbers[1].number, 99);
  EXPECT_TRUE(numbers[2].numbered);
  EXPECT_NE(numbers[0].number, numbers[2].number);
}

TEST_F(NumbersOnImages, DevicesTheRecordLacksLoseTheirNumber) {
  // This first pass gives the devices numbers, so that the second has something to take away.
  StubOpen everything(real_);
  everything.GetOpenState().RegisterComputer(local_);
  ASSERT_EQ(Ops::NumberDevices(everything, local_).Code(), 0u);
  // A record of the computer and one device only.
  StubOpen some(real_);
  some.GetOpenState().Register(WiseObject<Fdisk::Object>(local_));
  some.GetOpenState().Register(WiseObject<Fdisk::Object>(devices_[1]));
  (void)devices_[2]->GetProperties().Set(Fdisk::NamedVars::VarKey<int32_t>("DeviceOrderNumber",
                                                                            Fdisk::NamedVars::kReadOnly),
                                         5);
  ASSERT_EQ(Ops::NumberDevices(some, local_).Code(), 0u);
  const std::vector<OperationsTesting::DeviceNumber> numbers = DeviceNumbers(*local_);
  EXPECT_FALSE(numbers[0].numbered);
  ASSERT_TRUE(numbers[1].numbered);
  // The number is the device's place in the record. With the computer's handle in front it is 1,
  // otherwise 0.
  EXPECT_EQ(numbers[1].number, some.GetOpenedHandles().front() == local_->GetHandle() ? 1 : 0);
  // Read-only guards a number against being replaced, but not against being dropped: the 5 set
  // above is gone, since the record lacks this device.
  EXPECT_FALSE(numbers[2].numbered);
}

// A device table with an entry whose device is gone, between two live ones.
class ComputerWithAGap : public Fakes::FakeComputer {
 public:
  using FakeComputer::FakeComputer;
  // Adds the entry to a copy of the table on every call. The empty weak reference can't be locked,
  // just like that of a device that has been destroyed.
  DeviceIdMap GetDevices() const override {
    DeviceIdMap devices = FakeComputer::GetDevices();
    devices.emplace(gap, Fdisk::WeakObject<Fdisk::DeviceImpl>());
    return devices;
  }
  // Has to be set before the table is read. Its value decides where the dead entry stands, as the
  // table is keyed by id.
  Fdisk::InternalID gap;
};

// The id is given before the device is added, since the table is keyed by it. The number set here
// is an old one, which shows later whether the numbering reached this device.
WiseObject<Fdisk::DeviceImpl> NumberedDevice(Fakes::FakeComputer& computer, int32_t number) {
  WiseObject<Fdisk::DeviceImpl> device(new Fdisk::DiskDeviceImpl(&computer));
  device->SetId(Fdisk::NewInternalID());
  computer.AddDevice(device);
  (void)device->GetProperties().Set(Number(), number);
  return device;
}

TEST(DeviceOrderNumbers, AGoneDeviceStopsTheNumberingWhereItStands) {
  const WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  const WiseObject<ComputerWithAGap> computer(new ComputerWithAGap(stage.get()));
  const WiseObject<Fdisk::DeviceImpl> before = NumberedDevice(*computer, 4);
  // Taken between the two devices' ids, so that the gap falls between them in the table.
  computer->gap = Fdisk::NewInternalID();
  const WiseObject<Fdisk::DeviceImpl> after = NumberedDevice(*computer, 6);
  StubOpen operation(stage);

  const Common::Error result = Ops::NumberDevices(operation, computer);
  EXPECT_EQ(result.Code(), 0x101C07u);
  EXPECT_EQ(result.Text(), u"Object 'Device' cannot be found.");
  // The device visited first is done (not in the record: no number), the
  // one after the gap is as it was.
  EXPECT_FALSE(before->GetProperties().Has(Number()));
  // The numbering does not skip the gap and go on: it ends there with the error, and this device
  // keeps its old 6, although the record lacks it too.
  EXPECT_EQ(after->GetProperties().Get(Number()), 6);
}

// An empty table is a success and not an error, even with nothing registered in the operation's
// record.
TEST(DeviceOrderNumbers, AComputerWithoutDevicesIsNumberedAtOnce) {
  const WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  const WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(stage.get()));
  StubOpen operation(stage);
  EXPECT_EQ(Ops::NumberDevices(operation, computer).Code(), 0u);
}

}  // namespace
