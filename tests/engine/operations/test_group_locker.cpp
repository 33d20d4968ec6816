// Group lockers over the groups of the local computer of two MBR images:
// exclusive passes of every group, none kept when one is busy.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/locker.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/simple_operation.h"
#include "engine/core/bind_operation_vars.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/support/process.h"

namespace {

namespace Ops = Fdisk::Operations;
using Fdisk::WiseObject;

class GroupLockerOnImages : public OperationsTesting::ImageComputerTest {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    OpenOver({"start=2048, size=8192, type=83\n", "start=2048, size=8192, type=83\n"});
    for (const auto& entry : local_->GetPortionGroups()) groups_.push_back(entry.second.Lock());
    ASSERT_GE(groups_.size(), 2u);
  }
  std::unique_ptr<Ops::GroupLockerImpl> Over(const std::list<Fdisk::ObjectHandle>& handles) {
    return std::unique_ptr<Ops::GroupLockerImpl>(
        new Ops::GroupLockerImpl(real_->GetId().GetNumber(), local_->GetId().GetNumber(), handles));
  }
  uint32_t State(size_t i) { return groups_[i]->GetOwnLocker().GetState(); }

  std::vector<WiseObject<Fdisk::PortionGroupImpl>> groups_;
};

TEST_F(GroupLockerOnImages, TakesAnExclusivePassOfEveryGroupOrNone) {
  std::unique_ptr<Ops::GroupLockerImpl> locker = Over({groups_[0]->GetHandle(), groups_[1]->GetHandle()});
  {
    Fdisk::Locker::Result busy = groups_[1]->GetOwnLocker().LockShared();
    ASSERT_EQ(busy.first.Code(), 0u);
    EXPECT_EQ(locker->Lock().Code(), Fdisk::Locker::kErrLockFailed);
    EXPECT_EQ(State(0), Fdisk::Locker::kUnlocked);
  }
  ASSERT_EQ(locker->Lock().Code(), 0u);
  EXPECT_EQ(State(0), Fdisk::Locker::kExclusiveState);
  EXPECT_EQ(State(1), Fdisk::Locker::kExclusiveState);
  EXPECT_EQ(locker->Unlock().Code(), 0u);
  EXPECT_EQ(State(0), Fdisk::Locker::kUnlocked);
  // Destroying a locker that holds its passes gives them back.
  ASSERT_EQ(locker->Lock().Code(), 0u);
  locker.reset();
  EXPECT_EQ(State(1), Fdisk::Locker::kUnlocked);

  EXPECT_EQ(Over({})->Lock().Code(), 0u);
  // A group the computer does not hold is thrown before any pass is taken.
  std::unique_ptr<Ops::GroupLockerImpl> unknown =
      Over({groups_[0]->GetHandle(), Fdisk::Registry::ToObjectHandle(Fdisk::NewInternalID())});
  EXPECT_THROW(unknown->Lock(), Fdisk::Error);
  EXPECT_EQ(State(0), Fdisk::Locker::kUnlocked);
}

TEST_F(GroupLockerOnImages, TheSimpleOperationsLockerCoversTheGroupOfItsPortion) {
  WiseObject<Fdisk::PortionImpl> partition;
  for (const auto& entry : local_->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (portion && !portion->IsFree() && !portion->GetExtents().empty()) partition = portion;
  }
  ASSERT_TRUE(partition);
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Fdisk::OperationVars::ComputerHandle, local_->GetHandle());
  (void)bag.Set(Fdisk::OperationVars::PortionHandle, partition->GetHandle());
  Ops::SimpleOperation op(*real_, bag, nullptr);
  ASSERT_EQ(op.GetGroupLocker()->Lock().Code(), 0u);
  int exclusive = 0;
  for (size_t i = 0; i < groups_.size(); ++i) exclusive += State(i) == Fdisk::Locker::kExclusiveState ? 1 : 0;
  EXPECT_EQ(exclusive, 1);
}

}  // namespace
