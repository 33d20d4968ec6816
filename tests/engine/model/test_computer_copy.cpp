// The virtual copy of a computer read from an MBR image: every model object
// keeps its id and handle, the copy belongs to the target stage, and a copy
// of a copy is made the same way.
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core/property_keys.h"
#include "engine/model/computer_virtual.h"
#include "tests/engine/model/directed_computer.h"

namespace ComputerTests {
namespace {

using Fdisk::WiseObject;

const Fdisk::NamedVars::VarKey<Fdisk::InternalID> kStageID("StageID");

class CopyTest : public DirectedFixture {
 protected:
  void SetUp() override {
    AddMbrImage("a", "label: dos\n2048,8192,83\n10240,4096,7\n");
    ReadLayout();
  }
  // Every table entry of `source` has an object of the same id and handle
  // in `copy`, and it is the copy's own.
  static void ExpectSameIds(const Fdisk::ComputerImpl& source, const Fdisk::ComputerImpl& copy) {
    EXPECT_EQ(copy.GetId(), source.GetId());
    EXPECT_EQ(copy.GetHandle(), source.GetHandle());
    for (const auto& entry : source.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> mine = copy.FindPortionById(entry.first).Lock();
      ASSERT_TRUE(mine);
      EXPECT_NE(mine.get(), entry.second.Lock().get());
      EXPECT_EQ(mine->GetHandle(), entry.second.Lock()->GetHandle());
    }
    for (const auto& entry : source.GetDevices()) {
      const WiseObject<Fdisk::DeviceImpl> mine = copy.FindDeviceById(entry.first).Lock();
      ASSERT_TRUE(mine);
      EXPECT_NE(mine.get(), entry.second.Lock().get());
    }
    for (const auto& entry : source.GetPortionGroups()) {
      EXPECT_TRUE(copy.FindPortionGroupById(entry.first).Lock());
    }
    EXPECT_EQ(copy.GetDisks().size(), source.GetDisks().size());
    for (const auto& entry : source.GetDisks()) EXPECT_EQ(copy.GetDisks().count(entry.first), 1u);
  }
};

TEST_F(CopyTest, TheCopyKeepsEveryIdAndBelongsToTheTargetStage) {
  ASSERT_GE(computer->GetPortions().size(), 2u);
  const WiseObject<StageTests::TestStage> target = StageTests::MakeTestStage();
  const WiseObject<Fdisk::ComputerImpl> copy(new Fdisk::ComputerImplVirtual(*computer, *target));
  ExpectSameIds(*computer, *copy);
  EXPECT_EQ(copy->GetProperties().Get(Fdisk::ObjectKeys::kComputerID), computer->GetId());
  EXPECT_EQ(copy->GetProperties().Get(kStageID), target->GetId());
  EXPECT_FALSE(copy->IsRebootRequired());

  const WiseObject<StageTests::TestStage> further = StageTests::MakeTestStage();
  const WiseObject<Fdisk::ComputerImpl> second(copy->CreateVirtual(*further).release());
  ExpectSameIds(*copy, *second);
  EXPECT_EQ(second->GetProperties().Get(kStageID), further->GetId());
}

TEST_F(CopyTest, ASourceWithoutAnOsManagerCannotBeCopied) {
  computer->SetOSManager(nullptr);
  EXPECT_EQ(ThrownCode([&] { Fdisk::ComputerImplVirtual copy(*computer, *stage); }), 0x10047Fu);
}

TEST_F(CopyTest, TheCopyStartsWithoutTheSourcesRebootRequirement) {
  computer->SetRebootRequired(true);
  const WiseObject<Fdisk::ComputerImpl> copy(new Fdisk::ComputerImplVirtual(*computer, *stage));
  EXPECT_FALSE(copy->IsRebootRequired());
  EXPECT_TRUE(computer->IsRebootRequired());
}

// The copy holds the source's lock exclusively: a reader of the source on
// another thread keeps it waiting, so it never copies a half-refreshed model.
TEST_F(CopyTest, TheCopyWaitsUntilNoOtherThreadReadsTheSource) {
  std::promise<void> reading;
  std::promise<void> finish;
  std::thread reader([&] {
    Fdisk::ComputerImpl::LockHolder* lock = computer->LockShared();
    reading.set_value();
    finish.get_future().wait();
    Fdisk::ComputerImpl::UnlockShared(lock);
  });
  reading.get_future().wait();
  std::future<Fdisk::ComputerImpl*> copied = std::async(std::launch::async, [&]() -> Fdisk::ComputerImpl* {
    return new Fdisk::ComputerImplVirtual(*computer, *stage);
  });
  const bool waited = copied.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
  finish.set_value();
  reader.join();
  ASSERT_EQ(copied.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
  const WiseObject<Fdisk::ComputerImpl> copy(copied.get());
  EXPECT_TRUE(waited);
  ExpectSameIds(*computer, *copy);
}

}  // namespace
}  // namespace ComputerTests
