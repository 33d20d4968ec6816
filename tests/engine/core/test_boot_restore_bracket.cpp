/*
 * Drives the bracket that records boot restore state before a change and repairs it afterwards,
 * against a scripted fake whose call log shows what ran and in which order. Move() is the common
 * path: construct the bracket, run the change, close the bracket. A test scripts an error in the
 * fake or throws from the change, then compares the log with the steps create, record, restore and
 * destroy. A trace sink gathers the repair errors that are not thrown, so a test can tell which of
 * two failures reached the caller and which was only traced.
 */
#include "engine/core/boot_restore_bracket.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_boot_restore.h"
#include "tests/support/error_testing.h"

namespace Fdisk {
namespace {

using Calls = std::vector<std::string>;
using TestSupport::CodeOf;

// The repair failures that reach the trace path.
std::vector<uint32_t> gTracedCodes;
// The two message sinks drop what they get; they exist because a sink is registered as a set of
// three functions.
void SinkTrace(int32_t, uint32_t, uint32_t, const char16_t*) {}
void SinkTraceEx(int32_t, uint32_t, uint32_t, const char16_t*, uint32_t, uint32_t) {}
void SinkTraceError(int32_t, const Common::Error* error) {
  if (error != nullptr) gTracedCodes.push_back(error->Code());
}

// The way the move operation brackets its change.
void Move(StageImpl& stage, uint32_t skip, const std::function<void()>& change) {
  // If this constructor throws, the change is never run. If the change throws, Close() is skipped
  // and the bracket's destructor does the repair during unwinding.
  BootRestoreBracket bracket(stage, skip);
  change();
  bracket.Close();
}

Common::Error MakeError(uint32_t code) { return Common::Error(COMMON_LINE_TAG, code, u"scripted"); }

class BootRestoreBracketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is global and outlives a test, so codes left by an earlier test would spoil the
    // comparisons.
    gTracedCodes.clear();
    Common::AddTraceSink(SinkTrace, SinkTraceEx, SinkTraceError);
  }
  // The sink is taken out by its first function alone, which must be the one SetUp() registered.
  void TearDown() override { Common::RemoveTraceSink(SinkTrace); }

  Fakes::ScopedFakeBootRestore boot;
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
};

TEST_F(BootRestoreBracketTest, SkippedBracketHoldsNothingAndDoesNothing) {
  // Not even a stage without a self reference is looked at.
  StageTests::TestStage loose;
  {
    BootRestoreBracket bracket(loose, 1);
    EXPECT_FALSE(bracket.IsOpen());
    bracket.Close();
  }
  // Another nonzero value skips just as 1 does, and the change still runs without a single call to
  // the fake.
  Move(*stage, 7, [] {});
  EXPECT_TRUE(boot.log.calls.empty());
}

TEST_F(BootRestoreBracketTest, SuccessfulMoveRecordsThenRepairsOnce) {
  // Taken before the move, so the checks count only the reference the bracket adds and later gives
  // back.
  const int32_t stageRefs = stage.use_count();
  Move(*stage, 0, [&] {
    EXPECT_EQ(boot.log.calls, (Calls{"create", "record"}));
    // The holder keeps the stage alive while the change runs.
    EXPECT_EQ(stage.use_count(), stageRefs + 1);
  });
  EXPECT_EQ(boot.log.calls, (Calls{"create", "record", "restore", "destroy"}));
  ASSERT_EQ(boot.log.stages.size(), 1u);
  EXPECT_EQ(boot.log.stages[0], stage.get());
  EXPECT_EQ(stage.use_count(), stageRefs);
}

TEST_F(BootRestoreBracketTest, CloseRunsTheRepairOnceAndTheDestructorNotAgain) {
  {
    BootRestoreBracket bracket(*stage, 0);
    EXPECT_TRUE(bracket.IsOpen());
    bracket.Close();
    EXPECT_FALSE(bracket.IsOpen());
    // A second Close() is a no-op: the log below holds one "restore", although two closes and the
    // destructor ran.
    bracket.Close();
  }
  EXPECT_EQ(boot.log.calls, (Calls{"create", "record", "restore", "destroy"}));
}

TEST_F(BootRestoreBracketTest, FailedRecordingLeavesNoBracketAndTheChangeNeverRuns) {
  boot.log.recordError = MakeError(0x7A0001);
  bool changed = false;
  // The constructor throws while recording, so "restore" is absent, yet the holder already created
  // is still destroyed.
  EXPECT_EQ(CodeOf([&] { Move(*stage, 0, [&] { changed = true; }); }), 0x7A0001u);
  EXPECT_FALSE(changed);
  EXPECT_EQ(boot.log.calls, (Calls{"create", "record", "destroy"}));
  EXPECT_EQ(boot.log.liveHolders, 0);
}

TEST_F(BootRestoreBracketTest, FailedRepairFailsAMoveWhoseChangeSucceeded) {
  boot.log.restoreError = MakeError(0x7A0002);
  // With no other failure under way, Close() throws the repair error to the caller, and nothing
  // goes to the trace.
  EXPECT_EQ(CodeOf([&] { Move(*stage, 0, [] {}); }), 0x7A0002u);
  // Freed all the same, and not retried by the destructor.
  EXPECT_EQ(boot.log.calls, (Calls{"create", "record", "restore", "destroy"}));
  EXPECT_EQ(boot.log.liveHolders, 0);
  EXPECT_TRUE(gTracedCodes.empty());
}

TEST_F(BootRestoreBracketTest, FailedChangeStillRepairsOnceAndReportsTheChangeFailure) {
  EXPECT_EQ(CodeOf([&] { Move(*stage, 0, [] { Error::Throw(MakeError(0x7A0003)); }); }), 0x7A0003u);
  EXPECT_EQ(boot.log.calls, (Calls{"create", "record", "restore", "destroy"}));
  EXPECT_TRUE(gTracedCodes.empty());
}

TEST_F(BootRestoreBracketTest, FailedRepairAfterAFailedChangeIsTracedAndTheChangeFailureWins) {
  boot.log.restoreError = MakeError(0x7A0002);
  // Two errors compete: 0x7A0003 is already in flight, so 0x7A0002 from the repair may not leave
  // the destructor and is traced instead.
  EXPECT_EQ(CodeOf([&] { Move(*stage, 0, [] { Error::Throw(MakeError(0x7A0003)); }); }), 0x7A0003u);
  EXPECT_EQ(boot.log.calls, (Calls{"create", "record", "restore", "destroy"}));
  EXPECT_EQ(gTracedCodes, (std::vector<uint32_t>{0x7A0002u}));
}

TEST_F(BootRestoreBracketTest, UnclosedBracketRepairsWithoutThrowing) {
  // No exception is in flight here, but the repair runs in the destructor, so its error is again
  // traced and not thrown.
  boot.log.restoreError = MakeError(0x7A0002);
  { BootRestoreBracket bracket(*stage, 0); }
  EXPECT_EQ(boot.log.calls, (Calls{"create", "record", "restore", "destroy"}));
  EXPECT_EQ(gTracedCodes, (std::vector<uint32_t>{0x7A0002u}));
}

TEST_F(BootRestoreBracketTest, StageWithoutSelfReferenceIsRefused) {
  // An object on the stack has no shared owner, so the bracket cannot take the strong reference it
  // needs and refuses before "create".
  StageTests::TestStage loose;
  try {
    BootRestoreBracket bracket(loose, 0);
    // Reached only when the constructor did not throw; without it the test would pass in silence.
    FAIL() << "no error";
  } catch (const BadWeakPtr& error) {
    EXPECT_EQ(error.Code(), Codes::kWeakPtrExpired);
  }
  EXPECT_TRUE(boot.log.calls.empty());
}

// Deliberately outside the fixture, whose fake would otherwise supply the holders.
TEST(BootRestoreBracketWithoutDetection, MoveIsRefusedBeforeItChangesAnything) {
  // No OS-detection layer has installed its holders.
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  bool changed = false;
  EXPECT_EQ(CodeOf([&] { Move(*stage, 0, [&] { changed = true; }); }), Codes::kNotImplemented);
  EXPECT_FALSE(changed);
}

}  // namespace
}  // namespace Fdisk
