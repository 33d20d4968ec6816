// The merge operation over two neighbouring partitions of sfdisk and sgdisk
// images: first over a recording merge algorithm (what it is handed, what
// the operation makes of its answer and of its failures), then over the
// engine's own merge, whose result sfdisk and sgdisk read and whose every
// power cut leaves a table sfdisk reads.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/operations/data_moving_operations.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/operations/merge_image_rig.h"
#include "tests/fakes/fake_boot_restore.h"
#include "tests/support/debug_lines.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
namespace NamedVars = Fdisk::NamedVars;
namespace Ops = Fdisk::Operations;
using Bag = NamedVars::VarContainer;
using MergeTesting::kFirst;
using MergeTesting::kPartition;
using TestSupport::CodeOf;
using TestSupport::Holds;
using TestSupport::Lines;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
std::string Id(const Fdisk::PortionImpl& portion) { return std::to_string(portion.GetHandle().GetNumber()); }

// What the recording merge was given and what it answers.
struct MergeScript {
  std::vector<std::pair<Bag, Bag>> bags;
  std::vector<bool> virtualStage;
  std::vector<Fdisk::ProgressObserver*> observers;
  std::function<void()> onExecute;
  Ops::HandleMap replaced;
};

template <class StageBase>
class RecordingMerge : public Ops::MergeBase, public StageBase {
 public:
  RecordingMerge(Fdisk::StageImpl* stage, const Ops::StrategyArguments& arguments, MergeScript& script)
      : StageBase(stage, arguments.first), script_(script) {
    script.bags.emplace_back(arguments.first, arguments.second);
    script.virtualStage.push_back(std::is_same<StageBase, Ops::BaseVirtual>::value);
  }
  void Execute(Fdisk::ProgressObserver* observer) override {
    script_.observers.push_back(observer);
    if (script_.onExecute) script_.onExecute();
  }
  Ops::HandleMap GetReplacedObjects() const override { return script_.replaced; }

 private:
  MergeScript& script_;
};

class MergeOperation : public MergeTesting::MergeTest {
 protected:
  void TearDown() override {
    (void)Ops::InstallAlgorithmMakers(true, Ops::AlgorithmMakers());
    MergeTest::TearDown();
  }
  // Both stage kinds make the recording merge; the resize stays.
  void Record() {
    for (bool virtualStage : {false, true}) {
      Ops::AlgorithmMakers makers = Ops::InstallAlgorithmMakers(virtualStage, Ops::AlgorithmMakers());
      makers.merge = [this, virtualStage](Fdisk::StageImpl* on, const Ops::StrategyArguments& arguments, uint32_t) {
        if (virtualStage)
          return std::unique_ptr<Ops::MergeBase>(new RecordingMerge<Ops::BaseVirtual>(on, arguments, script));
        return std::unique_ptr<Ops::MergeBase>(new RecordingMerge<Ops::BaseReal>(on, arguments, script));
      };
      (void)Ops::InstallAlgorithmMakers(virtualStage, makers);
    }
  }
  // The target's bag with the source's under "Source".
  Bag OperationBag(const Bag& targetBag) const {
    Bag bag(targetBag);
    (void)bag.Set(Fdisk::OperationKeys::Source, Naming(*source));
    return bag;
  }
  std::unique_ptr<Ops::MergeImpl> Build(const Bag& bag, uint32_t kind, Ops::Observer* observer = nullptr) {
    return std::unique_ptr<Ops::MergeImpl>(new Ops::MergeImpl(*stage, bag, observer, kind));
  }

  MergeScript script;
};

constexpr uint32_t kMergeFailed = 0x103017;

// The texts name the source's and the target's portions, a missing one as
// "-"; a merge whose bags name none fails before any algorithm is made.
TEST_F(MergeOperation, TheTextsNameBothPortionsOrADash) {
  Lay(false, false);
  ASSERT_FALSE(HasFatalFailure());
  Record();
  Bag computerOnly;
  Fdisk::SetComputerVars(computerOnly, *computer);
  struct Case {
    const char* what;
    bool namedSource;
    bool namedTarget;
    std::string a;
    std::string b;
  };
  const std::vector<Case> cases{
      {"both named", true, true, Id(*source), Id(*target)},
      {"no source portion", false, true, "-", Id(*target)},
      {"no target portion", true, false, Id(*source), "-"},
      {"neither", false, false, "-", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bag bag = c.namedTarget ? Naming(*target) : computerOnly;
    (void)bag.Set(Fdisk::OperationKeys::Source, c.namedSource ? Naming(*source) : computerOnly);
    const std::unique_ptr<Ops::MergeImpl> merge = Build(bag, Ops::kRealStageKind);
    const std::string ids = ", portions " + c.a + ", " + c.b;
    EXPECT_EQ(merge->GetStartedText(), Wide("The merge operation started" + ids));
    EXPECT_EQ(merge->GetCompletedText(), Wide("The merge operation completed" + ids));
    EXPECT_EQ(merge->GetFailedText(), Wide("The merge operation failed" + ids));
  }
  // With no portion named the run fails at the first look-up, logged, and
  // no algorithm is made.
  Fakes::ScopedFakeBootRestore bracket;
  Lines lines;
  Bag bare(computerOnly);
  (void)bare.Set(Fdisk::OperationKeys::Source, computerOnly);
  const Common::Error failed = Build(bare, Ops::kRealStageKind)->Execute();
  EXPECT_EQ(failed.Code(), kMergeFailed) << Fdisk::Log::ErrorToString(failed);
  EXPECT_NE(failed.Reason().Code(), 0u);
  const std::vector<std::string> logged = Lines::Take();
  EXPECT_TRUE(Holds(logged, "The merge operation started, portions -, -")) << logged.size();
  EXPECT_TRUE(Holds(logged, "The merge operation failed, portions -, -"));
  EXPECT_TRUE(script.bags.empty());
  // A handle of another type is misuse of the bag.
  Bag wrong = Naming(*target);
  (void)wrong.Set(NamedVars::VarKey<int32_t>(Fdisk::ObjectKeys::kPortionHandle.name), 7);
  (void)wrong.Set(Fdisk::OperationKeys::Source, Naming(*source));
  EXPECT_EQ(CodeOf([&] { (void)Build(wrong, Ops::kVirtualStageKind)->GetStartedText(); }), 0x100802u);
}

// On both stage kinds the algorithm of that kind gets the source's bag and
// the target's, and the operation's observer proxy; afterwards the
// operation's map is the algorithm's and its bags name what the map says
// the target became. Both runs bracket the change.
TEST_F(MergeOperation, TheAlgorithmsMapBecomesTheOperationsAndItsBagsFollowIt) {
  Lay(false, false);
  ASSERT_FALSE(HasFatalFailure());
  Record();
  for (const uint32_t kind : {Ops::kVirtualStageKind, Ops::kRealStageKind}) {
    const bool virtualStage = kind == Ops::kVirtualStageKind;
    SCOPED_TRACE(virtualStage ? "virtual" : "real");
    script = MergeScript();
    // The target's replacement is the other partition: a handle the
    // computer holds, so the bags can name it.
    script.replaced = {{target->GetHandle(), source->GetHandle()}};
    script.onExecute = [this] { script.observers.back()->OnProgress(3, 4); };
    Fakes::ScopedFakeBootRestore bracket;
    OperationsTesting::RecordingObserver observer;
    const std::unique_ptr<Ops::MergeImpl> merge = Build(OperationBag(TargetBag()), kind, &observer);
    EXPECT_TRUE(merge->GetReplacedObjects().empty());
    const Common::Error done = merge->Execute();
    ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    ASSERT_EQ(script.bags.size(), 1u);
    EXPECT_EQ(script.virtualStage.at(0), virtualStage);
    EXPECT_EQ(script.bags[0].first.Get(Fdisk::ObjectKeys::kPortionHandle), source->GetHandle());
    EXPECT_EQ(script.bags[0].second.Get(Fdisk::ObjectKeys::kPortionHandle), target->GetHandle());
    EXPECT_EQ(script.bags[0].second.Get(Fdisk::OperationKeys::MergeDirectoryPath), u"/merged");
    ASSERT_EQ(script.observers.size(), 1u);
    ASSERT_NE(script.observers[0], nullptr);
    EXPECT_EQ(observer.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 4}}));
    const Ops::ObjectMap replaced = merge->GetReplacedObjects();
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced.begin()->first.get(), static_cast<Fdisk::Object*>(target.get()));
    EXPECT_EQ(replaced.begin()->second.get(), static_cast<Fdisk::Object*>(source.get()));
    // The strategy's target bag names the replacement now; the source bag
    // keeps what it named.
    EXPECT_EQ(merge->GetCompletedText(),
              Wide("The merge operation completed, portions " + Id(*source) + ", " + Id(*source)));
    // Both stages bracket: the virtual run refuses what the real run's
    // repair would.
    EXPECT_EQ(bracket.log.calls, (std::vector<std::string>{"create", "record", "restore", "destroy"}));
  }
}

// A failing algorithm: the operation's own failure over the algorithm's,
// the failed text logged, and on the real stage the boot configuration
// restored (the virtual run checks it too), also when what leaves the
// algorithm is no error record.
TEST_F(MergeOperation, AFailureInsideStillRestoresTheBootConfiguration) {
  Lay(true, true);
  ASSERT_FALSE(HasFatalFailure());
  Record();
  struct Case {
    const char* what;
    uint32_t kind;
    bool record;
    std::vector<std::string> calls;
    bool restoreFails;
  };
  const std::vector<std::string> bracketed{"create", "record", "restore", "destroy"};
  const std::vector<Case> cases{
      {"real, an error", Ops::kRealStageKind, true, bracketed, false},
      {"virtual, an error", Ops::kVirtualStageKind, true, bracketed, false},
      {"real, another exception", Ops::kRealStageKind, false, bracketed, false},
      // The merge's failure comes through over the restore's.
      {"real, an error and a failing restore", Ops::kRealStageKind, true, bracketed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script = MergeScript();
    script.onExecute = [&c] {
      if (!c.record) throw std::runtime_error("no record");
      Fdisk::Error::Throw(COMMON_LINE_TAG, 0x10303A, u"Cannot perform the operation.");
    };
    Fakes::ScopedFakeBootRestore bracket;
    if (c.restoreFails) bracket.log.restoreError = Common::Error(COMMON_LINE_TAG, 0x10303B, u"restore failed");
    Lines lines;
    const std::unique_ptr<Ops::MergeImpl> merge = Build(OperationBag(TargetBag()), c.kind);
    if (c.record) {
      const Common::Error failed = merge->Execute();
      EXPECT_EQ(failed.Code(), kMergeFailed) << Fdisk::Log::ErrorToString(failed);
      EXPECT_EQ(Narrow(failed.Text()), "Failed to merge the volumes.");
      EXPECT_EQ(failed.Reason().Code(), 0x10303Au);
    } else {
      EXPECT_THROW((void)merge->Execute(), std::runtime_error);
    }
    EXPECT_EQ(bracket.log.calls, c.calls);
    EXPECT_EQ(bracket.log.liveHolders, 0);
    EXPECT_TRUE(Holds(Lines::Take(), "The merge operation failed, portions " + Id(*source) + ", " + Id(*target)));
    EXPECT_TRUE(merge->GetReplacedObjects().empty());
  }
}

// A merge does not measure itself, on either stage kind.
TEST_F(MergeOperation, TheEstimateIsRefused) {
  Lay(false, false);
  ASSERT_FALSE(HasFatalFailure());
  for (const uint32_t kind : {Ops::kVirtualStageKind, Ops::kRealStageKind}) {
    const std::unique_ptr<Ops::MergeImpl> merge = Build(OperationBag(TargetBag()), kind);
    try {
      (void)merge->GetEstimate();
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), kMergeFailed);
      EXPECT_EQ(Narrow(error.Text()), "Failed to merge the volumes.");
      EXPECT_EQ(error.Reason().Code(), 0x100401u);
      EXPECT_EQ(Narrow(error.Reason().Text()), "The code is not implemented.");
    }
  }
}

// A stage no strong reference holds has no reference to itself left: no
// merge is built on it, on either stage kind.
TEST_F(MergeOperation, AStageBeingTornDownBuildsNoMerge) {
  Lay(false, false);
  ASSERT_FALSE(HasFatalFailure());
  StageTests::TestStage dying;
  for (const uint32_t kind : {Ops::kVirtualStageKind, Ops::kRealStageKind}) {
    EXPECT_EQ(CodeOf([&] { Ops::MergeImpl merge(dying, OperationBag(TargetBag()), nullptr, kind); }), 0x100C01u);
  }
}

// The engine's merge through the operation: sfdisk and sgdisk read the
// survivor over both extents, the source's entry is gone, the operation's
// map leads to the survivor and its completed text names it.
TEST_F(MergeOperation, TheEnginesMergeLeavesTheSurvivorTheToolsRead) {
  struct Case {
    const char* what;
    bool gpt;
    bool sourceAfter;
  };
  const std::vector<Case> cases{
      {"MBR, target after", false, false},
      {"MBR, target before", false, true},
      {"GPT, target after", true, false},
      {"GPT, target before", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lay(c.gpt, c.sourceAfter);
    ASSERT_FALSE(HasFatalFailure());
    const std::string sourceId = Id(*source);
    const ObjectHandle before = target->GetHandle();
    Fakes::ScopedFakeBootRestore bracket;
    const std::unique_ptr<Ops::MergeImpl> merge = Build(OperationBag(TargetBag()), Ops::kRealStageKind);
    const Common::Error done = merge->Execute();
    ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    EXPECT_TRUE(sourceTree->Files().empty());
    EXPECT_EQ(targetTree->Files(), (std::vector<std::u16string>{u"kept", u"merged/a", u"merged/d/b"}));
    EXPECT_EQ(TestSupport::SfdiskEntries(image->path), (TestSupport::SfdiskEntrySet{{kFirst, 2 * kPartition}}));
    ExpectVerified();
    EXPECT_EQ(bracket.log.calls, (std::vector<std::string>{"create", "record", "restore", "destroy"}));
    // The survivor is the portion the rig followed through the resizes.
    const WiseObject<Fdisk::PortionImpl> survivor = computer->FindPortion(target->GetHandle()).Lock();
    ASSERT_TRUE(survivor);
    const Ops::ObjectMap replaced = merge->GetReplacedObjects();
    if (!(before == survivor->GetHandle())) {
      ASSERT_FALSE(replaced.empty());
      bool reachesSurvivor = false;
      for (const auto& entry : replaced) {
        EXPECT_TRUE(computer->FindPortion(entry.second->GetHandle()).Lock()) << "a replacement that is gone";
        if (entry.second.get() == static_cast<Fdisk::Object*>(survivor.get())) reachesSurvivor = true;
      }
      EXPECT_TRUE(reachesSurvivor);
    }
    EXPECT_EQ(merge->GetCompletedText(),
              Wide("The merge operation completed, portions " + sourceId + ", " + Id(*survivor)));
  }
}

// Power cuts through the operation: every cut leaves a table sfdisk reads
// with each entry at an extent of a completed step or the next, and the
// operation answers only once its writes are behind a barrier.
TEST_F(MergeOperation, EveryCutLeavesEachVolumeAtTheExtentOfAStep) {
  for (bool sourceAfter : {false, true}) {
    SCOPED_TRACE(sourceAfter ? "target before" : "target after");
    Fakes::ScopedFakeBootRestore bracket;
    const TestSupport::PowerCutReport report = RunCuts(sourceAfter, [this]() -> std::string {
      const Common::Error done = Build(OperationBag(TargetBag()), Ops::kRealStageKind)->Execute();
      return done.Failed() ? Fdisk::Log::ErrorToString(done) : std::string();
    });
    std::cout << "[merge operation cuts] " << report.writes << " writes, flushes after";
    for (size_t b : report.barriers) std::cout << " " << b;
    std::cout << "\n";
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
  }
}

// What any merge algorithm writes into the volumes is behind a barrier
// before the operation answers: the recording one writes into the target
// and never flushes.
TEST_F(MergeOperation, WhatTheAlgorithmWritesIsFlushedBeforeTheAnswer) {
  Record();
  Fakes::ScopedFakeBootRestore bracket;
  const uint64_t at = MergeTesting::kSecond + 64;
  const TestSupport::PowerCutReader written{"the written sectors", [at](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at * MergeTesting::kSector));
    std::string bytes(8 * MergeTesting::kSector, '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    if (bytes == std::string(bytes.size(), '\x5A')) return TestSupport::PartitionSet{"written"};
    if (bytes == std::string(bytes.size(), '\0')) return TestSupport::PartitionSet{"as they were"};
    return TestSupport::PartitionSet{"torn"};
  }};
  const TestSupport::PowerCutReport report = RunCuts(false, [this, at]() -> std::string {
    script = MergeScript();
    script.onExecute = [this, at] {
      std::vector<uint8_t> data(8 * MergeTesting::kSector, 0x5A);
      const Common::Error written =
          image->sectors->IoOp(Fdisk::DiskOp::Write, at, data.data(), 8);
      if (written.Failed()) throw written;
    };
    const Common::Error done = Build(OperationBag(TargetBag()), Ops::kRealStageKind)->Execute();
    return done.Failed() ? Fdisk::Log::ErrorToString(done) : std::string();
  }, {written});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_EQ(report.writes, 1u);
  EXPECT_FALSE(report.barriers.empty());
}

// The engine's virtual merge through the virtual stage's own factory: the
// survivor predicted over both extents, the map leading to it and its name
// in the completed text; the image stays as it was and the boot
// configuration is checked as the real run will.
class VirtualMergeOperation : public MergeTesting::VirtualMergeTest {};

TEST_F(VirtualMergeOperation, TheVirtualStagePredictsTheSurvivorAndWritesNothing) {
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    const WiseObject<Fdisk::ComputerImpl> copy = OpenTwo(label);
    ASSERT_TRUE(copy);
    const std::string before = OperationsTesting::Sha256(images[0]);
    const WiseObject<Fdisk::PortionImpl> source = PortionAt(*copy, kFirst);
    const WiseObject<Fdisk::PortionImpl> target = PortionAt(*copy, MergeTesting::kSecond);
    ASSERT_TRUE(source && target);
    Holder(*source, 1200);
    Holder(*target, 1200);
    Bag bag = BagFor(*copy, *target);
    (void)bag.Set(Fdisk::OperationKeys::MergeDirectoryPath, std::u16string(u"/merged"));
    (void)bag.Set(Fdisk::OperationKeys::Source, BagFor(*copy, *source));
    Fakes::ScopedFakeBootRestore bracket;
    const std::unique_ptr<Ops::Merge> merge = planning->MakeMerge(bag, nullptr);
    auto* impl = dynamic_cast<Ops::MergeImpl*>(merge.get());
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->GetStageKind(), Ops::kVirtualStageKind);
    const Common::Error done = merge->Execute();
    ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    EXPECT_FALSE(copy->FindPortion(source->GetHandle()).Lock()) << "the source is gone";
    const WiseObject<Fdisk::PortionImpl> survivor = PortionAt(*copy, kFirst);
    ASSERT_TRUE(survivor);
    EXPECT_EQ(survivor->GetExtents().begin()->GetSize(), 2 * kPartition);
    const Ops::ObjectMap replaced = merge->GetReplacedObjects();
    if (!(survivor->GetHandle() == target->GetHandle())) {
      const auto entry = replaced.find(WiseObject<Fdisk::Object>(target));
      ASSERT_NE(entry, replaced.end());
      EXPECT_EQ(entry->second.get(), static_cast<Fdisk::Object*>(survivor.get()));
    }
    EXPECT_EQ(impl->GetCompletedText(),
              Wide("The merge operation completed, portions " + Id(*source) + ", " + Id(*survivor)));
    EXPECT_EQ(bracket.log.calls, (std::vector<std::string>{"create", "record", "restore", "destroy"}));
    EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
    planning.reset();
    CloseLocalComputer();
  }
}

}  // namespace
