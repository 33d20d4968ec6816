// retain_partition over a stage whose factories record what they are
// given: the parameter bag of the Retain operation, and that what the
// operation answers goes nowhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/workspace/zo2_computers_workspace.h"
#include "boot/workspace/zo2_partition_info.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_operations.h"

namespace {

// One stage, partition and workspace serve all the cases, while the table varies the partition
// pointer and the slot. The scripted operation answers with an error each time, so a retain that
// reported failure by throwing would fail here.
TEST(WorkspaceRetain, TheRetainBagNamesTheStageComputerAndPortionAndTheSlotOnlyWhenGiven) {
  const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  stage->LoadLocalComputer(nullptr);
  Fakes::OperationScript script;
  stage->fakeOperations = &script;
  const Fdisk::ObjectHandle portion(
      Fdisk::WiseObject<Fdisk::ObjectHandle::Impl>(new Fdisk::ObjectHandle::Impl(0x7A11, {})));
  const qir::zo2_partition_info partition(stage->local, Fdisk::ObjectHandle(), portion, true, 1);
  qir::zo2_computers_workspace workspace(stage, false);
  struct Case {
    const char* what;
    const qir::partition_info* partition;
    uint32_t slot;
    bool made;
    int32_t slotIndex;  // -1: no "SlotIndex"
  };
  const std::vector<Case> cases{
      {"no partition: nothing is asked", nullptr, 2, false, -1},
      {"no slot", &partition, qir::kNoSlot, true, -1},
      {"slot 0", &partition, 0, true, 0},
      {"slot 3", &partition, 3, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied each round so that a size of 1 below means this round's call. The count in
    // script.executes is not reset and adds up over the whole table.
    script.made.clear();
    // The operation's failure is not the caller's to see.
    script.execute = [](const std::string&) { return Common::Error(COMMON_LINE_TAG, 0x100BAD, u"refused"); };
    EXPECT_NO_THROW(workspace.retain_partition(c.partition, c.slot));
    if (!c.made) {
      EXPECT_TRUE(script.made.empty());
      continue;
    }
    ASSERT_EQ(script.made.size(), 1u);
    EXPECT_EQ(script.made[0].factory, "Retain");
    const Fdisk::NamedVars::VarContainer& bag = script.made[0].parameters;
    EXPECT_EQ(bag.Get(Fdisk::EngineKeys::StageHandle).GetNumber(), stage->GetHandle().GetNumber());
    EXPECT_EQ(bag.Get(Fdisk::EngineKeys::ComputerHandle).GetNumber(), stage->local->GetHandle().GetNumber());
    EXPECT_EQ(bag.Get(Fdisk::EngineKeys::PortionHandle).GetNumber(), 0x7A11u);
    EXPECT_TRUE(bag.Get(Fdisk::MbrKeys::ActiveFlag));
    // Presence is asked separately from the value because slot 0 is a real slot: a bag that left
    // it out must not pass as one holding 0.
    EXPECT_EQ(bag.Has(Fdisk::MbrKeys::SlotIndex), c.slotIndex >= 0);
    if (c.slotIndex >= 0) EXPECT_EQ(bag.Get(Fdisk::MbrKeys::SlotIndex), c.slotIndex);
    // Four entries are always there and SlotIndex makes a fifth, so an extra parameter shows up
    // here even though no line asks for it by name.
    EXPECT_EQ(bag.Size(), c.slotIndex >= 0 ? 5u : 4u);
  }
  // Three of the four cases name a partition; the null one must not reach execution.
  EXPECT_EQ(script.executes, 3);
  // The stage is declared before the script and outlives it, so the pointer to the local script is
  // taken back first.
  stage->fakeOperations = nullptr;
}

}  // namespace
