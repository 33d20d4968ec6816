// The common stage: reboot state, ordinals, the public factories and the
// forwarding of computer notifications.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/base/handle_registry.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/operations/operations.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/fakes/fake_computer.h"

namespace {

using Fakes::FakeComputer;
using Fakes::FakeGroupDriver;
using Fdisk::WiseObject;
using StageTests::MakeTestStage;
using StageTests::TestStage;

// Puts the computer straight into the stage's map under its own id, without opening or observing
// it. Its changes therefore don't reach the stage unless a test calls Observe itself.
WiseObject<FakeComputer> AddForeign(TestStage& stage) {
  WiseObject<FakeComputer> computer(new FakeComputer(&stage, u"foreign"));
  stage.Foreign().emplace(computer->GetId(), WiseObject<Fdisk::ComputerImpl>(computer));
  return computer;
}

// One row of the reboot table: the inputs, the state they must give, and whether the platform may
// be consulted on the way.
struct RebootCase {
  const char* name;
  uint32_t mode;
  bool powerOff;
  bool groupChanged;
  bool platformReboot;
  bool computerReboot;
  uint32_t expected;
  bool platformAsked;
};

class RebootState : public ::testing::TestWithParam<RebootCase> {};

TEST_P(RebootState, FollowsTheTable) {
  const RebootCase& c = GetParam();
  auto stage = MakeTestStage(c.mode);
  ASSERT_EQ(stage->OpenLocalComputer(nullptr).Code(), 0u);
  auto foreign = AddForeign(*stage);
  // The dynamic-disk driver sits on the foreign computer, behind a plain one.
  Fdisk::GetDirector(*foreign).AddDriver(1, std::unique_ptr<Fdisk::PS::Driver>(new FakeGroupDriver(false)));
  // The group change is reported only by the second driver of a foreign computer, so the stage has
  // to look through all its computers and past the first driver.
  Fdisk::GetDirector(*foreign).AddDriver(5, std::unique_ptr<Fdisk::PS::Driver>(new FakeGroupDriver(c.groupChanged)));
  stage->local->SetRebootRequired(c.computerReboot);
  stage->platformReboot = c.platformReboot;
  if (c.powerOff) stage->RequestPowerOff();

  EXPECT_EQ(stage->GetRebootState(), c.expected);
  // Asking the platform is a last step: when an earlier rule has settled the state, the counter
  // must still be 0.
  EXPECT_EQ(stage->platformAsks > 0, c.platformAsked);
  // Computed afresh each time: the same answer again.
  EXPECT_EQ(stage->GetRebootState(), c.expected);
}

// The rows fix an order of precedence. A requested power-off gives 4; otherwise a changed group
// gives 1; otherwise a mode other than 0 gives 3; only then does a restart wanted by the platform
// or a computer give 0, and nothing at all gives 2. GroupChangedBeatsRestart sets both restart
// flags and still expects 1.
INSTANTIATE_TEST_SUITE_P(
    Stage, RebootState,
    ::testing::Values(
        RebootCase{"NothingToDo", 0, false, false, false, false, 2, true},
        RebootCase{"PlatformRestart", 0, false, false, true, false, 0, true},
        RebootCase{"ComputerRestart", 0, false, false, false, true, 0, true},
        RebootCase{"GroupChangedBeatsRestart", 0, false, true, true, true, 1, false},
        RebootCase{"PowerOffBeatsAll", 0, true, true, true, true, 4, false},
        RebootCase{"PlanningStage", 1, false, false, true, true, 3, false},
        RebootCase{"PlanningStageGroupChanged", 1, false, true, false, false, 1, false},
        RebootCase{"PlanningStagePowerOff", 1, true, false, false, false, 4, false},
        RebootCase{"OtherModeIsPlanning", 7, false, false, true, false, 3, false}),
    [](const ::testing::TestParamInfo<RebootCase>& info) { return std::string(info.param.name); });

// With no computer opened, the platform's answer and the mode alone decide the state.
TEST(Stage, RebootStateOfAnEmptyStage) {
  auto stage = MakeTestStage(0);
  EXPECT_EQ(stage->GetRebootState(), 2u);
  stage->platformReboot = true;
  EXPECT_EQ(stage->GetRebootState(), 0u);
  auto planning = MakeTestStage(1);
  EXPECT_EQ(planning->GetRebootState(), 3u);
}

TEST(Stage, ArchiveComputersCountForTheRebootState) {
  // A group changed on a computer stored in an archive is a change of the
  // stage as well.
  auto stage = MakeTestStage(1);
  Fakes::FakeBackupImageReader reader({0x11});
  auto opened = stage->OpenArchive(Fakes::ArchiveBag(&reader));
  ASSERT_EQ(opened.error.Code(), 0u);
  auto archive = stage->archives.begin()->second;
  auto computer = archive->GetComputers().begin()->second.Lock();
  // Mode 1 gives 3 as long as nothing has changed, so the later 1 can only come from the driver
  // added to the archived computer.
  EXPECT_EQ(stage->GetRebootState(), 3u);
  Fdisk::GetDirector(*computer).AddDriver(5, std::unique_ptr<Fdisk::PS::Driver>(new FakeGroupDriver(true)));
  EXPECT_EQ(stage->GetRebootState(), 1u);
}

TEST(Stage, ConstructionState) {
  auto stage = MakeTestStage(1);
  EXPECT_EQ(stage->GetMode(), 1u);
  EXPECT_EQ(stage->GetMaster(), nullptr);
  EXPECT_TRUE(stage->GetOrdinalTable().GetGroups().empty());
  EXPECT_TRUE(stage->GetForeignComputerImpls().empty());
  // The qualified name bypasses virtual dispatch, so this asks the base class itself and not the
  // test stage, whose answer is set through platformReboot.
  EXPECT_FALSE(stage->StageImpl::IsPlatformRebootRequired());
  EXPECT_EQ(stage->WiseFromThis().get(), stage.get());
  EXPECT_TRUE(stage->GetHandle().IsValid());
  EXPECT_EQ(Fdisk::Registry::ToInternalID(stage->GetHandle()), stage->GetId());
}

// A member's ordinal depends on when it was first asked for, not on its value: 100 gets 1 and 50
// gets 2. Asking again returns the same number and uses up none.
TEST(Stage, OrdinalsStartAtOneAndFollowFirstRequest) {
  auto stage = MakeTestStage();
  auto& table = stage->GetOrdinalTable();
  EXPECT_EQ(table.GetOrAssign(7, 100), 1u);
  EXPECT_EQ(table.GetOrAssign(7, 50), 2u);
  EXPECT_EQ(table.GetOrAssign(7, 100), 1u);
  // The same member in another group is numbered on its own.
  EXPECT_EQ(table.GetOrAssign(8, 50), 1u);
  EXPECT_EQ(table.GetOrAssign(7, 9), 3u);
  // Group keys are unsigned 64-bit numbers.
  EXPECT_EQ(table.GetOrAssign(0xFFFFFFFFFFFFFFFFull, 0), 1u);
  // With signed keys the group of all ones would be -1 and sort ahead of 7, so finding 7 first
  // proves that they are compared as unsigned.
  EXPECT_EQ(table.GetGroups().begin()->first, 7u);
  EXPECT_EQ(table.GetGroups().at(7).last, 3u);

  stage->ResetOrdinals();
  EXPECT_TRUE(table.GetGroups().empty());
  // After the reset the order of requests counts anew: 50 now comes first and gets 1, where it had
  // 2 before. The table reference taken earlier stays usable.
  EXPECT_EQ(table.GetOrAssign(7, 50), 1u);
  EXPECT_EQ(table.GetOrAssign(7, 100), 2u);
}

// One call per public factory, each with the name of its protected one.
struct FactoryCall {
  const char* name;
  // Returns true when the factory gives back null, which is what the test stage's recording
  // factories are expected to do.
  std::function<bool(Fdisk::Stage&, const Fdisk::NamedVars::VarContainer&, Fdisk::Operations::Observer*)> call;
};

std::vector<FactoryCall> AllFactories() {
  std::vector<FactoryCall> calls;
// Expanded once for each name in STAGE_TESTS_FACTORIES. The name is used twice, as text for the
// trace and pasted after Make to form the call, so the two can't drift apart.
#define STAGE_TESTS_CALL(Name)                                                             \
  calls.push_back({#Name, [](Fdisk::Stage& stage, const Fdisk::NamedVars::VarContainer& vars, \
                             Fdisk::Operations::Observer* observer) {                      \
                     return stage.Make##Name(vars, observer) == nullptr;                   \
                   }});
  STAGE_TESTS_FACTORIES(STAGE_TESTS_CALL)
#undef STAGE_TESTS_CALL
  return calls;
}

TEST(StageFactories, EachPublicFactoryForwardsItsArgumentsUntouched) {
  auto stage = MakeTestStage();
  Fdisk::NamedVars::VarContainer vars;
  vars.Set(Fdisk::NamedVars::VarKey<int>("Count"), 3);
  // A made-up address that is only compared, never dereferenced. It shows that the pointer is
  // handed on as it is.
  auto* observer = reinterpret_cast<Fdisk::Operations::Observer*>(0x1234);
  const auto calls = AllFactories();
  // Guards the loop against a list that has lost entries, which would otherwise pass while testing
  // less. A new factory means changing this number as well.
  ASSERT_EQ(calls.size(), 40u);
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // Cleared on each round so that a factory that forwards nothing can't pass on the value left
    // by the one before.
    stage->lastVars = nullptr;
    EXPECT_TRUE(c.call(*stage, vars, observer));
    // The protected factory records its own name, which catches a public one that forwards to the
    // wrong partner.
    EXPECT_EQ(stage->lastFactory, c.name);
    EXPECT_EQ(stage->lastVars, &vars);
    EXPECT_EQ(stage->lastObserver, observer);
    // A null observer reaches the protected factory as null.
    EXPECT_TRUE(c.call(*stage, vars, nullptr));
    EXPECT_EQ(stage->lastObserver, nullptr);
  }
  // All the factories shared this one bag, so any that added or changed a variable would show up
  // here.
  ASSERT_EQ(vars.Size(), 1u);
  EXPECT_EQ(vars.Get(Fdisk::NamedVars::VarKey<int>("Count")), 3);
}

TEST(StageFactories, AFailureOfTheProtectedFactoryPassesThrough) {
  auto stage = MakeTestStage();
  stage->factoryError = Common::Error(COMMON_LINE_TAG, 0x10047F, u"broken");
  Fdisk::NamedVars::VarContainer vars;
  for (const auto& c : AllFactories()) {
    SCOPED_TRACE(c.name);
    try {
      c.call(*stage, vars, nullptr);
      // Not fatal, so the loop goes on and names every factory that swallowed the error.
      ADD_FAILURE() << "no error";
    } catch (const Fdisk::Error& error) {
      // Comparing the records shows that the same error arrives, neither wrapped nor replaced by
      // another code.
      EXPECT_EQ(error.Record(), stage->factoryError.Record());
    }
  }
}

// Keeps every handle it is given, so that tests can check both how often it was called and for
// whom.
class CountingStageObserver : public Fdisk::StageObserver {
 public:
  void OnChanged(const Fdisk::ObjectHandle& stage) override { handles.push_back(stage); }
  std::vector<Fdisk::ObjectHandle> handles;
};

TEST(StageNotifications, AComputerChangeReachesTheStageObserversWithTheStageHandle) {
  auto stage = MakeTestStage();
  CountingStageObserver first, second;
  stage->Attach(&first);
  stage->Attach(&second);
  ASSERT_EQ(stage->OpenLocalComputer(nullptr).Code(), 0u);
  // The stage listens through a proxy that opening the local computer attaches; without it the
  // change below would go nowhere.
  ASSERT_TRUE(stage->local->IsAttached(stage->Proxy()));

  stage->local->NotifyChanged();
  ASSERT_EQ(first.handles.size(), 1u);
  ASSERT_EQ(second.handles.size(), 1u);
  EXPECT_EQ(first.handles[0], stage->GetHandle());
  // The computer's own handle must not leak through: observers of a stage are told which stage
  // changed, not which computer.
  EXPECT_NE(first.handles[0], stage->local->GetHandle());

  // A computer the stage does not observe reaches nobody.
  auto foreign = AddForeign(*stage);
  foreign->NotifyChanged();
  EXPECT_EQ(first.handles.size(), 1u);
}

TEST(StageNotifications, AComputerThatOutlivesItsStageNoLongerNamesIt) {
  // Declared outside the inner scope, like the observer, so that both outlive the stage.
  WiseObject<Fdisk::ComputerImpl> kept;
  CountingStageObserver observer;
  {
    auto stage = MakeTestStage();
    stage->Attach(&observer);
    ASSERT_EQ(stage->OpenLocalComputer(nullptr).Code(), 0u);
    kept = stage->local;
    auto foreign = AddForeign(*stage);
    // AddForeign does not do this, so the call is needed for the stage to have two computers to
    // detach from when it is destroyed.
    stage->Observe(WiseObject<Fdisk::ComputerImpl>(foreign));
    EXPECT_EQ(kept->Size(), 1u);
  }
  // The stage went; the computer kept elsewhere has no entry left for it.
  EXPECT_EQ(kept->Size(), 0u);
  // A leftover entry would make this call into a destroyed stage, so the entry count is checked
  // first.
  kept->NotifyChanged();
  EXPECT_TRUE(observer.handles.empty());
}

TEST(StageNotifications, TheStageOwnsItsForeignComputers) {
  Fdisk::WeakObject<Fdisk::ComputerImpl> weak;
  {
    auto stage = MakeTestStage();
    // The pointer returned by AddForeign dies with this statement. From here only the stage's map
    // keeps the computer alive, and the weak pointer must expire together with the stage.
    weak = AddForeign(*stage);
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
