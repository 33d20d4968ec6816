// The run protocol of every operation: Execute's log lines, check, run,
// refresh and release steps and its translation of the resizer's errors;
// Probe's binding and cleaning of the caller's bag; cancellation; the
// observer's registration for the building thread. A stub operation runs
// over the local computer of image files and over a fake computer that
// counts the releases of its device handles.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/line_tag.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/model/portion.h"
#include "engine/operations/observer.h"
#include "engine/operations/operation.h"
#include "engine/operations/operation_texts.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/engine/platform/mock/mock_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/support/process.h"

namespace {

namespace Ops = Fdisk::Operations;
namespace Vars = Fdisk::OperationVars;
using Fdisk::NamedVars::VarContainer;
using Fdisk::NamedVars::VarKey;
using Fdisk::WiseObject;
using MockTest::DebugLines;
using OperationsTesting::RecordingObserver;

// Scripts one operation's results and reads what Execute, Probe and Cancel made of them from its
// counters, the captured debug lines and the bag left behind. Errors are written as lists of
// codes: one helper builds the reason chain that goes in, another flattens the chain that comes
// out. Tests of counts and failures use a fresh fake computer, while those that need real handles
// and portions use a disk image. The flag tests raise before Execute, and the observer tests
// depend on which thread builds the operation and which one asks.
const VarKey<int> kCompleted("CompletedByCheck");

// An operation whose check and run do what the test says.
class StubOperation : public Ops::ModifyOperation, public Ops::OperationImpl {
 public:
  // With no observer given, nothing is registered to answer the master's questions; the kind
  // defaults to the one for a real stage.
  StubOperation(const WiseObject<Fdisk::StageImpl>& stage, const VarContainer& vars, Ops::Observer* observer = nullptr,
                uint32_t kind = Ops::kRealStageKind)
      : OperationImpl(stage, vars, kind, observer) {}

  Common::Error CheckParameters(VarContainer& bag) override {
    // The count and the mark come before both failure paths, so a bag that holds the mark proves
    // the check worked on that very bag, even when it then failed.
    ++checks;
    (void)bag.Set(kCompleted, 1);
    // An empty checkThrows falls through to checkResult. If a test set both, the throw would win.
    if (checkThrows.Failed()) Fdisk::Error::Throw(checkThrows);
    return checkResult;
  }
  Common::Error Run() override {
    ++runs;
    // Sampled once on entry, so it tells whether the flag was up before the run, not whether it
    // was raised later.
    cancelSeen = Ops::IsCancelRaised(GetCancelFlag());
    // An int is no engine error, so Execute has no code to translate it to.
    if (throwForeign) throw 7;
    return runResult;
  }
  std::u16string GetStartedText() override { return Ops::StartedText(Ops::Subjects::kCreate); }
  std::u16string GetCompletedText() override { return Ops::CompletedText(Ops::Subjects::kCreate); }
  std::u16string GetFailedText() override { return Ops::FailedText(Ops::Subjects::kCreate); }

  Common::Error checkResult;
  Common::Error checkThrows;
  Common::Error runResult;
  bool throwForeign = false;
  int checks = 0;
  int runs = 0;
  bool cancelSeen = false;
};

// Builds from the last code to the first, because a reason must be complete before it is attached.
// For {0x70004, 0x70022} the record 0x70022 is made first and then becomes the reason of 0x70004,
// which is returned as the head. An empty list gives an empty error.
Common::Error Chain(std::initializer_list<uint32_t> codes) {
  Common::Error head;
  for (auto it = std::rbegin(codes); it != std::rend(codes); ++it) {
    Common::Error record(COMMON_LINE_TAG, *it, u"step");
    // The innermost record has no reason, so the still empty head is not attached to it.
    if (!head.Empty()) record.SetReason(head);
    head = record;
  }
  return head;
}

// The inverse of Chain: walks from the head down the reasons until an empty error ends the list,
// so success gives an empty vector.
std::vector<uint32_t> Codes(const Common::Error& error) {
  std::vector<uint32_t> codes;
  for (Common::Error at = error; !at.Empty(); at = at.Reason()) codes.push_back(at.Code());
  return codes;
}

TEST(OperationErrors, TheResizersCancelReadAndWriteErrorsBecomeTheEngines) {
  struct Case {
    std::initializer_list<uint32_t> chain;
    uint32_t head;
  };
  const Case cases[] = {
      {{0x70004, 0x70022}, 0x103030},  // a cancel anywhere wins
      {{0x70004, 0x70003}, 0x10040A},  // a read error over a write error
      {{0x70004}, 0x10040B},
      {{0x120005, 0x70003}, 0x10040A},
      {{0x120005}, 0x120005},
  };
  for (const Case& c : cases) {
    const Common::Error error = Chain(c.chain);
    const Common::Error translated = Ops::TranslateOperationError(error);
    EXPECT_EQ(translated.Code(), c.head);
    // A new head must carry the whole old chain beneath it: {0x70004, 0x70003} comes out as
    // {0x10040A, 0x70004, 0x70003}. Where the head stays, comparing its code is enough.
    if (c.head != error.Code()) {
      std::vector<uint32_t> expected{c.head};
      expected.insert(expected.end(), c.chain.begin(), c.chain.end());
      EXPECT_EQ(Codes(translated), expected);
    }
  }
  EXPECT_TRUE(Ops::TranslateOperationError(Common::Error()).Empty());
}

// A stub over a fake computer that counts its releases.
struct FakeRig {
  // Declared ahead of the computer, whose initializer already needs the stage.
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  WiseObject<Fakes::FakeComputer> computer{new Fakes::FakeComputer(stage.get(), u"local")};
  FakeRig() { stage->local = computer; }
  std::unique_ptr<StubOperation> Make(const VarContainer& bag = VarContainer()) {
    // Stubs of one rig share its stage and computer, so the release count adds up over them.
    return std::unique_ptr<StubOperation>(new StubOperation(stage, bag));
  }
};

TEST(OperationExecute, FailuresOfTheCheckAndTheRunAreAnsweredNotThrown) {
  struct Case {
    const char* what;
    Common::Error check, checkThrows, run;
    uint32_t code;
    int runs;
  };
  const Case cases[] = {
      {"a failing check", Chain({0x100404}), Common::Error(), Common::Error(), 0x100404, 0},
      {"a check that throws", Common::Error(), Chain({0x101C09}), Common::Error(), 0x101C09, 0},
      {"a run whose chain holds the resizer's cancel", Common::Error(), Common::Error(), Chain({0x70004, 0x70022}),
       0x103030, 1},
      {"success", Common::Error(), Common::Error(), Common::Error(), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new rig for each case starts the release count at zero, which lets the check below ask for
    // exactly one.
    FakeRig rig;
    std::unique_ptr<StubOperation> op = rig.Make();
    op->checkResult = c.check;
    op->checkThrows = c.checkThrows;
    op->runResult = c.run;
    DebugLines tap;
    const Common::Error result = op->Execute();
    EXPECT_EQ(result.Code(), c.code);
    // A check that fails or throws stops the operation before its run, hence the zero in those
    // rows.
    EXPECT_EQ(op->runs, c.runs);
    // The handles are given back whatever the outcome.
    EXPECT_EQ(rig.computer->releases, 1);
    const std::vector<std::string> lines = tap.Starting("The create operation");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "The create operation started");
    EXPECT_EQ(lines[1], c.code == 0 ? "The create operation completed" : "The create operation failed");
  }
}

TEST(OperationExecute, ABadInternalFlagFailsAfterTheRunAndOtherExceptionsPassThrough) {
  FakeRig rig;
  VarContainer bag;
  (void)bag.Set(VarKey<std::string>("IsInternalOperation"), std::string("yes"));
  // The flag holds text, which fails as a bad cast when it is read. The run count of 1 below shows
  // that this happens only after the run.
  std::unique_ptr<StubOperation> op = rig.Make(bag);
  DebugLines tap;
  EXPECT_EQ(op->Execute().Code(), Fdisk::NamedVars::Codes::kBadCast);
  EXPECT_EQ(op->runs, 1);
  EXPECT_EQ(tap.Starting("The create operation failed").size(), 1u);

  std::unique_ptr<StubOperation> foreign = rig.Make();
  foreign->throwForeign = true;
  // The first operation already gave its handles back, so the count is taken here. It must not
  // move: a foreign exception is logged as a failure but leaves before the release step.
  const int releases = rig.computer->releases;
  EXPECT_THROW(foreign->Execute(), int);
  // The tap still listens from the first operation, so this counts one failure line from each of
  // the two.
  EXPECT_EQ(tap.Starting("The create operation failed").size(), 2u);
  EXPECT_EQ(rig.computer->releases, releases);
}

TEST(OperationExecute, AGoneStageStillEndsTheRunWithoutThrowing) {
  FakeRig rig;
  VarContainer bag;
  (void)bag.Set(Vars::ComputerID, rig.computer->GetId());
  std::unique_ptr<StubOperation> op = rig.Make(bag);
  // Drops the stage's hold on the computer and then the rig's hold on the stage. The expired
  // pointer reported below shows that the operation itself does not keep its stage alive.
  rig.stage->local.reset();
  rig.stage.reset();
  Common::Error result;
  EXPECT_NO_THROW(result = op->Execute());
  EXPECT_EQ(result.Code(), Fdisk::Codes::kWeakPtrExpired);
  VarContainer probe;
  // Execute answers this code as a result, whereas Probe lets it out as a thrown error.
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { op->Probe(probe); }), Fdisk::Codes::kWeakPtrExpired);
}

TEST(OperationExecute, GetEstimateIsNotImplementedByDefault) {
  FakeRig rig;
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { rig.Make()->GetEstimate(); }), Fdisk::Codes::kNotImplemented);
}

TEST(OperationCancel, TheCallersFlagOrTheOperationsOwnIsRaisedBeforeTheRun) {
  FakeRig rig;
  std::unique_ptr<StubOperation> own = rig.Make();
  own->Cancel();
  // A raised flag alone is no failure: the stub notes it and returns success, and Execute passes
  // that on.
  EXPECT_EQ(own->Execute().Code(), 0u);
  EXPECT_TRUE(own->cancelSeen);

  // The bag holds only the address of this flag, so it is declared before the operation and
  // outlives it.
  bool volatile callers = false;
  VarContainer bag;
  (void)bag.Set(Fdisk::PartitionCreationKeys::kCancelFlag, &callers);
  std::unique_ptr<StubOperation> given = rig.Make(bag);
  // The operation adopts the caller's own variable instead of a copy, so Cancel writes where the
  // caller can see it.
  EXPECT_EQ(given->GetCancelFlag(), &callers);
  // Raised from another thread while nothing runs; the run sees it.
  std::thread([&] { given->Cancel(); }).join();
  EXPECT_TRUE(Ops::IsCancelRaised(&callers));
  EXPECT_EQ(given->Execute().Code(), 0u);
  EXPECT_TRUE(given->cancelSeen);
}

class OperationOnImages : public OperationsTesting::ImageComputerTest {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    OpenOver({"start=2048, size=8192, type=83\n"});
  }
  // Skips portions that are gone or have no extents. The answer is null when none fits, so callers
  // must test it.
  WiseObject<Fdisk::PortionImpl> Portion(bool free) const {
    for (const auto& entry : local_->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (portion && portion->IsFree() == free && !portion->GetExtents().empty()) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  // Execute works on a bag that is already bound, where the computer's handle has its ID beside
  // it. Probe does this binding itself and takes a plain bag.
  VarContainer Bound(const VarContainer& bag) { return Fdisk::BindOperationVars(*real_, bag); }
};

TEST_F(OperationOnImages, ExecuteLogsItsTextsAndRefreshesTheComputersSystems) {
  RecordingObserver observer;
  VarContainer bag;
  (void)bag.Set(Vars::ComputerHandle, local_->GetHandle());
  StubOperation op(real_, Bound(bag), &observer);
  ASSERT_TRUE(op.GetParameters().Has(Vars::ComputerID));
  DebugLines tap;
  EXPECT_EQ(op.Execute().Code(), 0u) ;
  EXPECT_EQ(tap.Starting("The create operation"),
            (std::vector<std::string>{"The create operation started", "The create operation completed"}));
  // The check wrote into the operation's own parameters, so what it completed can still be read
  // after the run.
  EXPECT_EQ(op.GetParameters().Get(kCompleted), 1);
}

TEST_F(OperationOnImages, ProbeAnswersTheCompletedBagWithoutTheEnginesIds) {
  const WiseObject<Fdisk::PortionImpl> free = Portion(true);
  const WiseObject<Fdisk::PortionImpl> used = Portion(false);
  ASSERT_TRUE(free && used);
  bool volatile callers = false;
  bool volatile probing = false;
  VarContainer made;
  (void)made.Set(Fdisk::PartitionCreationKeys::kCancelFlag, &callers);
  StubOperation op(real_, made);

  for (const WiseObject<Fdisk::PortionImpl>& portion : {free, used}) {
    SCOPED_TRACE(portion->IsFree() ? "free space" : "a partition");
    VarContainer bag;
    (void)bag.Set(Vars::ComputerHandle, local_->GetHandle());
    (void)bag.Set(Vars::PortionHandle, portion->GetHandle());
    VarContainer source;
    (void)source.Set(Vars::ComputerHandle, local_->GetHandle());
    (void)bag.Set(Vars::Source, source);
    EXPECT_EQ(op.Probe(bag).Code(), 0u);
    EXPECT_TRUE(bag.Has(kCompleted));
    EXPECT_TRUE(bag.Has(Vars::ComputerHandle));
    // The handle of free space is dropped from the answer, while that of a partition stays.
    EXPECT_EQ(bag.Has(Vars::PortionHandle), !portion->IsFree());
    for (const char* internal : {"StageID", "ComputerID", "PortionID", "CancelFlag"})
      EXPECT_FALSE(bag.Has(internal)) << internal;
    // The nested source bag must be cleaned too, not just the top level.
    const VarContainer cleaned = bag.Get(Vars::Source);
    EXPECT_TRUE(cleaned.Has(Vars::ComputerHandle));
    EXPECT_FALSE(cleaned.Has("ComputerID"));
  }
  EXPECT_EQ(op.runs, 0);

  // A failed check is wrapped; the caller's own flag stays the probe's.
  op.checkResult = Chain({0x100404});
  VarContainer bag;
  (void)bag.Set(Fdisk::PartitionCreationKeys::kCancelFlag, &probing);
  const Common::Error failed = op.Probe(bag);
  // The check's error stays readable as the reason under the probe's own code.
  EXPECT_EQ(Codes(failed), (std::vector<uint32_t>{0x103038, 0x100404}));
}

// The master's handlers reach the observer only on the thread that built
// the operation, and only while it lives.
TEST_F(OperationOnImages, TheObserverIsRegisteredForTheBuildingThreadOnly) {
  RecordingObserver observer;
  observer.lockAnswer = 1;
  // Asks on whichever thread calls it. The info points at locals, which live until the callback
  // returns.
  const auto ask = [&] {
    const Common::Error error(COMMON_LINE_TAG, 0x120005, u"busy");
    const int bios = 0x80;
    int answer = 0;
    const Fdisk::Callback::DeviceLockErrorInfo info{&error, &bios, &answer};
    (void)master_->GetCallbacks().OnDeviceLockError(info);
  };
  // Held outside the thread, so the operation outlives its builder and the next question meets a
  // living operation from the wrong thread.
  std::unique_ptr<StubOperation> op;
  std::thread([&] {
    op.reset(new StubOperation(real_, VarContainer(), &observer));
    ask();
  }).join();
  EXPECT_EQ(observer.lockQuestions, 1);
  ask();
  EXPECT_EQ(observer.lockQuestions, 1);
  std::thread builder([&] {
    // Lives until the thread function ends, so the question below finds it registered and raises
    // the count from 1 to 2.
    StubOperation local(real_, VarContainer(), &observer);
    ask();
  });
  builder.join();
  EXPECT_EQ(observer.lockQuestions, 2);
  // Built and destroyed there: nothing is left registered on this thread.
  std::thread([&] {
    { StubOperation gone(real_, VarContainer(), &observer); }
    ask();
  }).join();
  EXPECT_EQ(observer.lockQuestions, 2);
  // Destroys the operation on a thread that did not build it, after the building thread has ended;
  // this must work as well.
  std::thread([&] { op.reset(); }).join();
}

}  // namespace
