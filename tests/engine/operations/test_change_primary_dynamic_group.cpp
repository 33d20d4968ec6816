// Change of the primary dynamic group over a generated dynamic group on the
// local computer, with recording operating systems: which systems only
// record the group, when the group is cleared instead, and the import the
// active Windows system's change makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/operations/disk_operation_support.h"
#include "engine/operations/disk_operations.h"
#include "tests/engine/model/ldm_local_images.h"
#include "tests/engine/operations/disk_scheme_rig.h"
#include "tests/fakes/fake_online_os.h"

namespace {

using namespace DiskSchemeTesting;
namespace Ops = Fdisk::Operations;
using OperationsTesting::RecordingObserver;

// Runs the change of the primary dynamic group on the real stage and reads the outcome from
// systems that record what they are told. The fixture generates disks, opens the local computer
// over them and keeps the dynamic group's handle. A test registers a recording system, puts its id
// and a group into a bag, executes the operation and compares the recorded ids with the model. The
// last test runs no operation: it feeds hand-made handle maps to the function that picks the
// replacing group.
constexpr uint32_t kWindows = 20;

class PrimaryGroup : public PlatformTest::LdmImagesComputerTest {
 protected:
  // The images have to exist before the computer is opened, as the group is looked up in the
  // opened model. A failed assertion here makes gtest skip the test body, so tests may use group_
  // without checking it.
  void SetUp() override {
    PlatformTest::LdmImagesComputerTest::SetUp();
    scenario_ = Make("mbr512");
    OpenLocalComputer();
    group_ = GroupOfKind(*local_, Fdisk::GroupKinds::kLdm);
    ASSERT_TRUE(group_.IsValid());
  }
  // Names the system by id, not by object, so it must already be registered on local_ for the
  // operation to find it. The group is left for the caller to set.
  Bag BagFor(const Fdisk::OperatingSystemImpl& system) const {
    Bag bag;
    Fdisk::SetComputerVars(bag, *local_);
    (void)bag.Set(Fdisk::OperationVars::OperatingSystemID, system.GetId());
    return bag;
  }
  WiseObject<Fakes::RecordingActiveOs> Active(uint32_t kind) {
    const WiseObject<Fakes::RecordingActiveOs> system(new Fakes::RecordingActiveOs(local_.get()));
    system->kind = kind;
    local_->GetOSManagerImpl().AddOperatingSystem(system);
    local_->GetOSManagerImpl().SetDesignatedOperatingSystem(system);
    return system;
  }
  std::vector<std::string> Hashes() const {
    std::vector<std::string> hashes;
    for (const auto& d : scenario_.disks) hashes.push_back(OperationsTesting::Sha256(d.image));
    return hashes;
  }

  LdmTest::Scenario scenario_;
  // The handle from before any change; an import may replace the group, so a test looks the
  // current one up again.
  ObjectHandle group_;
};

TEST_F(PrimaryGroup, SystemsOtherThanTheActiveWindowsOneOnlyRecordAndNoGroupClearsIt) {
  const uint32_t groupId = Fdisk::Registry::ToInternalID(group_).GetNumber();
  const std::vector<std::string> before = Hashes();
  struct Case {
    const char* name;
    uint32_t kind;
    bool active;
    int group;  // 0 none, 1 the dynamic group, 2 an id of no group
    uint32_t recorded;
  };
  const std::vector<Case> cases = {
      {"an installation that does not run", kWindows, false, 1, groupId},
      {"an active system of another kind", 0, true, 1, groupId},
      {"no group", kWindows, true, 0, 0},
      {"a group that is not there", kWindows, true, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WiseObject<Fdisk::OperatingSystemImpl> system;
    std::vector<uint32_t>* recorded = nullptr;
    if (c.active) {
      const WiseObject<Fakes::RecordingActiveOs> active = Active(c.kind);
      system = active;
      recorded = &active->primaryGroups;
    } else {
      const WiseObject<Fakes::RecordingOfflineOs> offline(new Fakes::RecordingOfflineOs(local_.get()));
      offline->kind = c.kind;
      local_->GetOSManagerImpl().AddOperatingSystem(offline);
      system = offline;
      recorded = &offline->primaryGroups;
    }
    Bag bag = BagFor(*system);
    if (c.group == 1) (void)bag.Set(Fdisk::EngineKeys::GroupHandle, group_);
    // An id that matches no group has to end like the case that sets no group key, with 0
    // recorded.
    if (c.group == 2) (void)bag.Set(Fdisk::OperationVars::GroupID, Fdisk::InternalID(987654));
    RecordingObserver observer;
    const std::unique_ptr<Ops::ChangePrimaryDynamicGroup> change = real_->MakeChangePrimaryDynamicGroup(bag, &observer);
    auto* impl = dynamic_cast<Ops::ChangePrimaryDynamicGroupImpl*>(change.get());
    ASSERT_NE(impl, nullptr);
    const Common::Error done = change->Execute();
    ASSERT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
    // The braces make a vector of one element, so this also proves a single call. In the clearing
    // cases it expects {0}, a recorded 0 and not an empty list.
    EXPECT_EQ(*recorded, std::vector<uint32_t>{c.recorded});
    EXPECT_EQ(system->GetPrimaryDynamicGroupId().GetNumber(), c.recorded);
    // Pairs of old and new handles would stand here after a replacement; the empty map shows that
    // the group was merely recorded or cleared.
    EXPECT_TRUE(impl->GetReplacedHandles().empty());
    ASSERT_EQ(observer.events.size(), 1u);
    EXPECT_EQ(observer.events[0].first, 33u);
    EXPECT_TRUE(observer.progress.empty());
    // No request reached the driver: the group is the one it was.
    EXPECT_EQ(GroupOfKind(*local_, Fdisk::GroupKinds::kLdm), group_);
    EXPECT_EQ(impl->GetStartedText(), u"The change primary dynamic group operation started");
  }
  EXPECT_EQ(Hashes(), before);
}

TEST_F(PrimaryGroup, AnUnknownSystemIsRefusedBeforeTheRun) {
  const WiseObject<Fakes::RecordingActiveOs> system = Active(kWindows);
  Bag bag = BagFor(*system);
  (void)bag.Set(Fdisk::OperationVars::OperatingSystemID, Fdisk::InternalID(987655));
  (void)bag.Set(Fdisk::EngineKeys::GroupHandle, group_);
  // The refusal may come back from Execute or be thrown while the operation is made, so both ways
  // are accepted; the code 0x101C0F is common to them.
  try {
    const Common::Error refused = real_->MakeChangePrimaryDynamicGroup(bag, nullptr)->Execute();
    EXPECT_EQ(refused.Code(), 0x103032u);
    EXPECT_EQ(refused.Text(), u"Cannot change the primary dynamic group.");
    EXPECT_TRUE(ChainHas(refused, 0x101C0Fu)) << Fdisk::Log::ErrorToString(refused);
  } catch (const Common::Error& error) {
    // The stage's binding already knows no such system.
    EXPECT_EQ(error.Code(), 0x101C0Fu);
  }
  EXPECT_TRUE(system->primaryGroups.empty());
}

TEST_F(PrimaryGroup, TheActiveWindowsSystemImportsTheGroupAndKeepsItsVolumes) {
  const LdmTest::LdmtoolView reader(scenario_);
  const size_t volumes = reader.Group(scenario_.groups[0].guid).volumes.size();
  const WiseObject<Fakes::RecordingActiveOs> system = Active(kWindows);
  Bag bag = BagFor(*system);
  (void)bag.Set(Fdisk::EngineKeys::GroupHandle, group_);
  const std::unique_ptr<Ops::ChangePrimaryDynamicGroup> change = real_->MakeChangePrimaryDynamicGroup(bag, nullptr);
  const Common::Error done = change->Execute();
  ASSERT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
  // The id comes from the old handle: the system records the group it was asked for, even if the
  // import gives that group a new handle.
  EXPECT_EQ(system->primaryGroups, std::vector<uint32_t>{Fdisk::Registry::ToInternalID(group_).GetNumber()});
  const ObjectHandle now = GroupOfKind(*local_, Fdisk::GroupKinds::kLdm);
  ASSERT_TRUE(now.IsValid());
  auto* impl = dynamic_cast<Ops::ChangePrimaryDynamicGroupImpl*>(change.get());
  ASSERT_NE(impl, nullptr);
  // Goes from the old handle to the current one. Without an entry for the group the function
  // returns the handle it was given, so this holds whether or not the handle changed.
  EXPECT_EQ(Ops::SelectReplacingGroup(impl->GetReplacedHandles(), group_), now);
  EXPECT_EQ(reader.Group(scenario_.groups[0].guid).volumes.size(), volumes);
}

TEST_F(PrimaryGroup, TheReplacingGroupIsTheGroupsOwnEntryWhereverItLies) {
  // The map holds the portions' entries beside the group's; one of them may
  // come first.
  std::vector<ObjectHandle> handles{local_->GetHandle()};
  for (const auto& entry : local_->GetDevices()) handles.push_back(entry.second.LockOrThrow(COMMON_LINE_TAG)->GetHandle());
  for (const auto& entry : local_->GetPortions()) handles.push_back(entry.second.LockOrThrow(COMMON_LINE_TAG)->GetHandle());
  std::sort(handles.begin(), handles.end());
  // Three handles keep the picks apart: with exactly three they are elements 0, 1 and 2.
  ASSERT_GE(handles.size(), 3u);
  // An entry before the group's, and two objects to stand for them.
  const ObjectHandle oldPortion = handles.front(), newPortion = handles[handles.size() - 2], newGroup = handles.back();
  // std::map iterates in key order, so this puts the portion's entry first; a function that took
  // the first entry would return newPortion and fail the next check.
  ASSERT_LT(oldPortion, group_);
  const std::map<ObjectHandle, ObjectHandle> replaced = {{oldPortion, newPortion}, {group_, newGroup}};
  EXPECT_EQ(Ops::SelectReplacingGroup(replaced, group_), newGroup);
  // Kept as it was: no entry of its own.
  EXPECT_EQ(Ops::SelectReplacingGroup({{oldPortion, newPortion}}, group_), group_);
}

}  // namespace
