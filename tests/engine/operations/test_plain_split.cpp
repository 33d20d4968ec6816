// The table split's own arithmetic and its generic case, over a test stage
// whose local computer holds the source and a split whose steps are
// scripted: each step is recorded, the source shrinks no further than its
// scripted minimum and a move takes the queries the script says.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/split_analyze_cache.h"
#include "engine/operations/split_framework.h"
#include "filecopy/interactor.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/error_testing.h"
#include "common/trace.h"
#include "engine/platform/volume.h"

namespace {

namespace NamedVars = Fdisk::NamedVars;
namespace ObjectKeys = Fdisk::ObjectKeys;
using Fdisk::WiseObject;

const NamedVars::VarKey<uint64_t> kSize("Size");
constexpr uint32_t kNeedsFreeSpace = 0x10303A;

// Over either stage's form of the table split.
template <class Stage>
class Scripted : public Stage {
 public:
  Scripted(Fdisk::StageImpl* stage, const NamedVars::VarContainer& parameters,
           const NamedVars::VarContainer& splitParameters)
      : Fdisk::Operations::SplitBase(splitParameters),
        Fdisk::Operations::PlainSplit(splitParameters),
        Stage(stage, parameters, splitParameters) {}

  void FillResizeParameters(Fdisk::ObjectHandle, uint64_t, uint64_t, NamedVars::VarContainer&,
                            NamedVars::VarContainer&) override {}
  NamedVars::VarContainer MakeCreateParameters(uint64_t, uint64_t, bool, const Fdisk::IdObject*) override {
    return NamedVars::VarContainer();
  }

  uint64_t GetSourceSize() const override { return size; }
  uint64_t GetSourceStart() const override { return 2048; }
  uint64_t GetSourceMinimalSize() override { return minimal; }
  uint64_t GetSourceMinimalSizeAfterMove() const override { return minimalAfterMove; }
  uint64_t GetNewMinimalSizeForFiles() const override { return newMinimal; }
  uint64_t GetSourceMbrGap() const override { return gap; }
  bool SourceHasOneExtent() const override { return oneExtent; }
  void ResizeSource(uint64_t to) override {
    steps.push_back("source " + std::to_string(to));
    size = std::max(to, minimal);
  }
  void CreateNewPart(uint64_t start, uint64_t length, bool aligned) override {
    steps.push_back("create " + std::to_string(start) + "+" + std::to_string(length) + (aligned ? " aligned" : ""));
  }
  void ResizeNewPart(uint64_t start, uint64_t length) override {
    steps.push_back("new " + std::to_string(start) + "+" + std::to_string(length));
  }
  void ApplyChanges() override { steps.push_back("apply"); }
  void MoveFiles() override {
    steps.push_back("move");
    if (engineMoves) {
      Fdisk::Operations::PlainSplit::MoveFiles();
      return;
    }
    if (queriesLeft > 0) --queriesLeft;
    // Each move frees what the files took on the source.
    minimal = minimal > freedPerMove ? minimal - freedPerMove : 0;
  }
  bool HasQueriesLeft() const override { return queriesLeft > 0; }
  void SetInitial(uint64_t start, uint64_t length) { this->SetInitialExtent(start, length); }

  uint64_t size = 100000;
  uint64_t minimal = 0;
  uint64_t minimalAfterMove = 0;
  uint64_t newMinimal = 0;
  uint64_t gap = 0;
  uint64_t freedPerMove = 0;
  int queriesLeft = 0;
  bool oneExtent = true;
  // The engine's own move, which logs and moves nothing without queries.
  bool engineMoves = false;
  std::vector<std::string> steps;
};
using ScriptedSplit = Scripted<Fdisk::Operations::PlainSplitReal>;
using ScriptedPrediction = Scripted<Fdisk::Operations::PlainSplitVirtual>;

// A volume that writes each System Restore request into a log beside the
// split's steps and answers the check with `on`, or a request with the
// scripted failure.
class RestoreVolume : public Fakes::ScriptedVolume {
 public:
  RestoreVolume(const Fdisk::WeakObject<Fdisk::SimpleDisk>& disk, std::vector<std::string>& log)
      : ScriptedVolume(disk), log_(log) {}
  Common::Error IOCTL(Fdisk::VolumeIoctl& request) override {
    Recorder recorder(*this);
    return request.Accept(recorder);
  }
  bool on = false;
  uint32_t checkFails = 0;
  uint32_t offFails = 0;
  uint32_t onFails = 0;

 private:
  class Recorder : public Fdisk::VolumeIoctl::VisitorStub {
   public:
    explicit Recorder(RestoreVolume& volume) : volume_(volume) {}
    Common::Error Visit(Fdisk::EnableSystemRestore& request) override {
      volume_.log_.push_back(request.IsEnable() ? "restore on" : "restore off");
      const uint32_t fails = request.IsEnable() ? volume_.onFails : volume_.offFails;
      if (fails != 0) return Common::Error(COMMON_LINE_TAG, fails, u"scripted");
      volume_.on = request.IsEnable();
      return Common::Error();
    }
    Common::Error Visit(Fdisk::CheckSystemRestore& request) override {
      volume_.log_.push_back("restore?");
      if (volume_.checkFails != 0) return Common::Error(COMMON_LINE_TAG, volume_.checkFails, u"scripted");
      request.SetEnabled(volume_.on);
      return Common::Error();
    }

   private:
    RestoreVolume& volume_;
  };
  std::vector<std::string>& log_;
};

std::vector<std::u16string>& DebugLines() {
  static std::vector<std::u16string> lines;
  return lines;
}
void DebugTap(int32_t level, uint32_t, uint32_t, const char16_t* text) {
  if (level == 1 && text != nullptr) DebugLines().push_back(text);
}

class PlainSplitTest : public ::testing::Test {
 protected:
  // The source: one plain entry of 100000 sectors at 2048.
  void SetUp() override {
    stage_ = StageTests::MakeTestStage();
    stage_->LoadLocalComputer(nullptr);
    ASSERT_TRUE(stage_->local);
    computer_ = stage_->local;
    Fdisk::LocationCommonData extent;
    extent.start = 2048;
    extent.size = 100000;
    const Fdisk::PS::Portion scheme(
        Fdisk::InternalID(), 7, 0,
        std::unique_ptr<Fdisk::PS::Location>(new Fdisk::PS::PlainLocation(2048, 100000, 0)));
    portion_ = WiseObject<Fdisk::PortionImpl>(new Fdisk::PortionImpl(
        computer_.get(), std::unique_ptr<Fdisk::LocationImpl>(new Fdisk::RawLocationImpl(extent, 1)), scheme));
    computer_->AddPortion(portion_);
  }
  // A split of the portion asking for `size` (none when 0), initialised
  // with `granule` over the extent [2048, 2048 + 100000).
  template <class Form = ScriptedSplit>
  std::unique_ptr<Form> Split(uint64_t size, uint64_t granule = 0, NamedVars::VarContainer parameters = {},
                              NamedVars::VarContainer splitParameters = {}) {
    (void)parameters.Set(ObjectKeys::kComputerHandle, computer_->GetHandle());
    (void)parameters.Set(ObjectKeys::kPortionHandle, portion_->GetHandle());
    if (size != 0) (void)splitParameters.Set(kSize, size);
    std::unique_ptr<Form> split(new Form(stage_.get(), parameters, splitParameters));
    split->Initialize(granule);
    split->SetInitial(2048, 100000);
    return split;
  }

  WiseObject<StageTests::TestStage> stage_;
  WiseObject<Fdisk::ComputerImpl> computer_;
  WiseObject<Fdisk::PortionImpl> portion_;
};

TEST_F(PlainSplitTest, TheNewPartTakesWholeGranulesAndNoSizeMeansNoSplit) {
  struct Case {
    uint64_t size;
    uint64_t granule;
    uint64_t newPartSize;
    size_t steps;
  };
  const std::vector<Case> cases{
      {0, 2048, 0, 0}, {1000, 2048, 2048, 1}, {4096, 2048, 4096, 1}, {4097, 2048, 6144, 1}, {1000, 0, 1000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in granules of " + std::to_string(c.granule));
    std::unique_ptr<ScriptedSplit> split = Split(c.size, c.granule);
    EXPECT_EQ(split->GetNewPartSize(), c.newPartSize);
    split->Split();
    // Without "Size" nothing runs; otherwise the generic case does.
    EXPECT_EQ(split->steps.empty(), c.steps == 0);
    EXPECT_FALSE(split->HasNewPart());
  }
}

TEST_F(PlainSplitTest, AlignUpToGranuleGivesAtLeastOneGranule) {
  struct Case {
    uint64_t granule;
    uint64_t size;
    uint64_t aligned;
  };
  const std::vector<Case> cases{{2048, 0, 2048},    {2048, 1, 2048}, {2048, 2048, 2048},
                                {2048, 2049, 4096}, {0, 0, 0},       {0, 12345, 12345}};
  for (const Case& c : cases) {
    std::unique_ptr<ScriptedSplit> split = Split(4096, c.granule);
    EXPECT_EQ(split->AlignUpToGranule(c.size), c.aligned) << c.size << " in granules of " << c.granule;
  }
}

TEST_F(PlainSplitTest, TheAnalysedRangeKeepsMarginsInWholeGranules) {
  struct Case {
    const char* what;
    uint64_t granule, newForFiles, sourceAfterMove, fsSize, gap;
    bool found;
    uint64_t minNew, maxNew;
  };
  const std::vector<Case> cases{
      {"room", 2048, 1000, 10000, 100000, 0, true, 2048, 89760},
      {"the MBR gap", 2048, 1000, 10000, 100000, 2048, true, 2048, 87712},
      {"the source's data fills it", 2048, 1000, 10000, 10240, 0, false, 2048, 0},
      {"one granule is not enough", 2048, 1000, 10000, 12288, 0, false, 2048, 2048},
      {"one sector past a granule", 2048, 1000, 10000, 12289, 0, true, 2048, 2049},
      {"the files need more", 2048, 90000, 10000, 100000, 0, false, 92160, 89760},
      {"the gap takes the rest", 2048, 1000, 10000, 11000, 2048, false, 2048, 0},
      {"no granule", 0, 100, 100, 1000, 0, true, 101, 899},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScriptedSplit> split = Split(4096, c.granule);
    uint64_t minNew = 0, maxNew = 0;
    EXPECT_EQ(split->NewPartRange(c.newForFiles, c.sourceAfterMove, c.fsSize, c.gap, minNew, maxNew), c.found);
    EXPECT_EQ(minNew, c.minNew);
    EXPECT_EQ(maxNew, c.maxNew);
  }
}

// A new part as large as the source, or one that with the gap in front of
// it takes the whole source, is refused: the sizes left would wrap.
TEST_F(PlainSplitTest, CheckSpaceRefusesWhatLeavesTheSourceTooLittleOrNothing) {
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t newPart;
    uint64_t gap;
    uint64_t newMinimal;
    uint64_t sourceMinimal;
    uint32_t code;
  };
  const std::vector<Case> cases{
      {"room on both sides", 100000, 40000, 0, 1000, 1000, 0},
      {"the files do not fit the new part", 100000, 40000, 0, 40001, 1000, kNeedsFreeSpace},
      {"the source keeps too little", 100000, 40000, 0, 1000, 60001, kNeedsFreeSpace},
      {"exactly the source's minimum left", 100000, 40000, 0, 1000, 60000, 0},
      {"a new part as large as the source", 100000, 100000, 0, 0, 0, kNeedsFreeSpace},
      {"a new part larger than the source", 100000, 200000, 0, 0, 0, kNeedsFreeSpace},
      {"the gap takes what is left", 100000, 98000, 2048, 0, 0, kNeedsFreeSpace},
      {"one sector left after the gap", 100000, 97951, 2048, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScriptedSplit> split = Split(c.newPart);
    split->size = c.size;
    split->gap = c.gap;
    split->newMinimal = c.newMinimal;
    split->minimalAfterMove = c.sourceMinimal;
    EXPECT_EQ(split->CheckSpace().Code(), c.code);
    EXPECT_EQ(split->Check().Code(), c.code);
  }
}

TEST_F(PlainSplitTest, TheGenericCaseShrinksCreatesBehindAndMovesUntilTheFilesAreGone) {
  std::unique_ptr<ScriptedSplit> split = Split(40960, 2048);
  split->gap = 2048;
  split->minimal = 70000;
  split->freedPerMove = 10000;
  split->queriesLeft = 2;
  split->Split();
  // The target keeps the gap; the first shrink stops at the file system's
  // minimum, the later ones follow the moves down to the target.
  const uint64_t target = 100000 - 40960 - 2048;
  EXPECT_EQ(split->size, target);
  const std::vector<std::string> expected{
      "source 70000",  // the minimum is above the target
      "create 72048+30000 aligned",
      "apply",
      "move",
      "source 60000",
      "new 64096+37952",  // behind the gap, as the create put it
      "apply",
      "move",
      "source " + std::to_string(target),
      "new " + std::to_string(2048 + target + 2048) + "+" + std::to_string(100000 - target - 2048),
      "apply",
      "move",
      "apply",
  };
  EXPECT_EQ(split->steps, expected);
}

TEST_F(PlainSplitTest, NoProgressFailsOnlyWithFilesLeft) {
  struct Case {
    const char* what;
    int queries;
    uint32_t code;
  };
  for (const Case& c : std::vector<Case>{{"files left", 5, kNeedsFreeSpace}, {"no files", 0, 0}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScriptedSplit> split = Split(40000);
    // The file system cannot shrink below its current size.
    split->minimal = 100000;
    split->queriesLeft = c.queries;
    EXPECT_EQ(TestSupport::CodeOf([&] { split->Split(); }), c.code);
    EXPECT_EQ(split->steps.front(), "source 100000");
  }
}

TEST_F(PlainSplitTest, AWrappingTargetIsRefusedBeforeAnyStep) {
  for (uint64_t newPart : {uint64_t(100000), uint64_t(99000), uint64_t(1) << 40}) {
    std::unique_ptr<ScriptedSplit> split = Split(newPart);
    split->gap = 2048;
    EXPECT_EQ(TestSupport::CodeOf([&] { split->Split(); }), kNeedsFreeSpace) << newPart;
    EXPECT_TRUE(split->steps.empty()) << newPart;
    EXPECT_EQ(split->size, 100000u);
  }
}

// One split's log: the case, then one begin and one complete line per
// move, all under the source's handle.
TEST_F(PlainSplitTest, TheLogNamesTheCaseAndEachMoveUnderTheSourcesHandle) {
  std::unique_ptr<ScriptedSplit> split = Split(40960);
  split->engineMoves = true;
  DebugLines().clear();
  Common::SetBelowThresholdTap(&DebugTap);
  const uint32_t code = TestSupport::CodeOf([&] { split->Split(); });
  Common::SetBelowThresholdTap(nullptr);
  ASSERT_EQ(code, 0u);
  const std::u16string prefix = u"split portion " + [&] {
    const std::string number = std::to_string(portion_->GetHandle().GetNumber());
    return std::u16string(number.begin(), number.end());
  }() + u":";
  const std::vector<std::u16string> expected{prefix + u" \"generic move case\"", prefix + u" begin move files",
                                             prefix + u" complete move files (0 bytes)"};
  std::vector<std::u16string> split16;
  for (const std::u16string& line : DebugLines())
    if (line.rfind(u"split portion ", 0) == 0) split16.push_back(line);
  EXPECT_EQ(split16, expected);
}

// The prediction shrinks the source to what the new part and the gap
// leave it and creates the new part behind it; what it cannot predict from
// it refuses before either step.
TEST_F(PlainSplitTest, ThePredictionRefusesBeforeAnythingChanges) {
  struct Case {
    const char* what;
    uint64_t newPart;
    bool oneExtent;
    uint32_t code;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases{
      {"a source in one extent", 40960, true, 0, {"source 57040", "create 59088+42960 aligned"}},
      {"a source in several extents", 40960, false, 0x100401, {}},
      {"a new part that takes the source", 98000, true, kNeedsFreeSpace, {}},
      {"a new part past 2^40 sectors", uint64_t(1) << 40, true, kNeedsFreeSpace, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScriptedPrediction> split = Split<ScriptedPrediction>(c.newPart);
    split->gap = 2000;
    split->oneExtent = c.oneExtent;
    EXPECT_EQ(TestSupport::CodeOf([&] { split->Run(); }), c.code);
    EXPECT_EQ(split->steps, c.steps);
  }
}

// System Restore is off while the real split runs and on again afterwards
// only when it was on; a volume that does not know the request counts as
// off, a failed switch back is only logged, and a failed split leaves it
// off.
TEST_F(PlainSplitTest, SystemRestoreIsOffWhileTheSplitRuns) {
  struct Case {
    const char* what;
    bool volume;
    bool on;
    uint32_t checkFails;
    uint32_t offFails;
    uint32_t onFails;
    bool splitFails;
    uint32_t code;
    std::vector<std::string> log;
    size_t debugLines;
  };
  const std::vector<std::string> steps{"source 100000", "create 102048+0 aligned", "apply", "move", "source 100000",
                                       "apply"};
  const auto around = [&](std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), steps.begin(), steps.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  const WiseObject<Fdisk::SimpleDisk> disk(new Fakes::FakeSimpleDisk(1 << 20));
  const std::vector<Case> cases{
      {"no volume", false, false, 0, 0, 0, false, 0, steps, 0},
      {"off", true, false, 0, 0, 0, false, 0, around({"restore?"}, {}), 0},
      {"on", true, true, 0, 0, 0, false, 0, around({"restore?", "restore off"}, {"restore on"}), 0},
      {"not supported", true, true, 0x100C07, 0, 0, false, 0, around({"restore?"}, {}), 0},
      {"the check fails", true, true, 0x100C0B, 0, 0, false, 0x100C0B, {"restore?"}, 0},
      {"switching off fails", true, true, 0, 0x100C0B, 0, false, 0x100C0B, {"restore?", "restore off"}, 0},
      {"switching back fails", true, true, 0, 0, 0x100C0B, false, 0,
       around({"restore?", "restore off"}, {"restore on"}), 1},
      {"the split fails", true, true, 0, 0, 0, true, kNeedsFreeSpace,
       {"restore?", "restore off", "source 100000", "create 102048+0 aligned", "apply", "move", "source 100000"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScriptedSplit> split = Split(40000);
    split->minimal = 100000;
    // With files left and no progress the split fails in its loop.
    split->queriesLeft = c.splitFails ? 5 : 0;
    const WiseObject<RestoreVolume> volume(new RestoreVolume(Fdisk::WeakObject<Fdisk::SimpleDisk>(disk), split->steps));
    volume->on = c.on;
    volume->checkFails = c.checkFails;
    volume->offFails = c.offFails;
    volume->onFails = c.onFails;
    if (c.volume) {
      portion_->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
      // A split built over a volume takes its drive letter.
      EXPECT_EQ(Split(40000)->GetSplitParameters().Has(Fdisk::OperationKeys::SetLetter.name), true);
    }
    EXPECT_EQ(split->GetSplitParameters().Has(Fdisk::OperationKeys::SetLetter.name), false);
    DebugLines().clear();
    Common::SetBelowThresholdTap(&DebugTap);
    const uint32_t code = TestSupport::CodeOf([&] { split->Run(); });
    Common::SetBelowThresholdTap(nullptr);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(split->steps, c.log);
    size_t restoreLines = 0;
    for (const std::u16string& line : DebugLines())
      if (line.rfind(u"can not system restore enabled for volume ", 0) == 0 && line.find(u" error: ") != std::u16string::npos)
        ++restoreLines;
    EXPECT_EQ(restoreLines, c.debugLines);
    portion_->SetVolume(Fdisk::WeakObject<Fdisk::Volume>());
  }
}

// The queries become the request; a cache of the split's kind gives their
// figures without a count, and files met as often as they are linked need
// no room on the source.
// One pass's interactor: the first stops half way through "/a", moved in
// chunks, with a hard link carried; the next finishes it. Each notes the
// half-moved path and the links it was handed.
class ResumingInteractor : public Fdisk::Files::Interactor {
 public:
  explicit ResumingInteractor(std::vector<std::string>& seen) : seen_(seen) {}
  void Move(Fdisk::Files::CopyJob& job, Fdisk::ProgressObserver*, uint64_t) override {
    seen_.push_back(std::string(job.specialPath.begin(), job.specialPath.end()) + " links " +
                    std::to_string(job.hardLinks.size()) + " queries " + std::to_string(job.queries.size()));
    if (job.specialPath.empty()) {
      job.specialPath = u"/a";
      job.hardLinks[7] = Fdisk::Files::HardLinkRecord();
      return;  // the query stays: the new part needs more room
    }
    job.specialPath.clear();
    job.queries.clear();
  }
  Fdisk::Files::TreeSize Estimate(Fdisk::Files::CopyJob&) override { return Fdisk::Files::TreeSize{4096, 1}; }

 private:
  std::vector<std::string>& seen_;
};

class ResumingSplit : public ScriptedSplit {
 public:
  ResumingSplit(Fdisk::StageImpl* stage, const NamedVars::VarContainer& parameters,
                const NamedVars::VarContainer& splitParameters)
      : Fdisk::Operations::SplitBase(splitParameters),
        Fdisk::Operations::PlainSplit(splitParameters),
        ScriptedSplit(stage, parameters, splitParameters) {}
  std::unique_ptr<Fdisk::Files::Interactor> MakeMoveInteractor(const NamedVars::VarContainer&) override {
    return std::unique_ptr<Fdisk::Files::Interactor>(new ResumingInteractor(seen));
  }
  void CreateNewPart(uint64_t start, uint64_t length, bool aligned) override {
    ScriptedSplit::CreateNewPart(start, length, aligned);
    SetNewPartHandle(newPart);
  }
  // Each pass frees what the files took on the source.
  void MoveFiles() override {
    steps.push_back("move");
    Fdisk::Operations::PlainSplit::MoveFiles();
    minimal = minimal > 10000 ? minimal - 10000 : 0;
  }
  bool HasQueriesLeft() const override { return GetMoveStatistics().bytes != 0; }

  Fdisk::ObjectHandle newPart;
  std::vector<std::string> seen;
};

// A file moved in chunks over several passes resumes where the last pass
// left it: a fresh job would copy it over from its start, and the chunks
// the target already held would be lost.
TEST_F(PlainSplitTest, EachPassOfTheMoveResumesTheJobTheLastOneLeft) {
  using Cache = Fdisk::Operations::SplitBase::AnalyzeCacheImpl;
  NamedVars::VarContainer parameters, splitParameters;
  (void)parameters.Set(Fdisk::OperationKeys::CopyFileQueryList,
                       std::list<Fdisk::CopyFileQuery>{{u"/a", u"/a"}});
  WiseObject<Cache> cache(new Cache(Cache::Key()));
  cache->GetValue().statistics = Fdisk::Files::CopyStatistics{8192, 1};
  Cache::Store(splitParameters, cache);
  std::unique_ptr<ResumingSplit> split = Split<ResumingSplit>(40960, 2048, parameters, splitParameters);
  split->newPart = computer_->GetHandle();
  split->gap = 2048;
  split->minimal = 70000;
  split->Split();
  EXPECT_EQ(split->seen, (std::vector<std::string>{" links 0 queries 1", "/a links 1 queries 1"}));
  EXPECT_EQ(split->size, 100000u - 40960 - 2048);
  EXPECT_TRUE(split->GetCopyRequest().GetQueries().empty());
}

TEST_F(PlainSplitTest, TheQueriesTakeTheirFiguresFromTheCache) {
  using Cache = Fdisk::Operations::SplitBase::AnalyzeCacheImpl;
  NamedVars::VarContainer parameters, splitParameters;
  (void)parameters.Set(Fdisk::OperationKeys::CopyFileQueryList,
                       std::list<Fdisk::CopyFileQuery>{{u"/a", u"/new/a"}, {u"", u""}});
  WiseObject<Cache> cache(new Cache(Cache::Key()));
  cache->GetValue().statistics = Fdisk::Files::CopyStatistics{4096, 3};
  Fdisk::Files::HardLinkRecord once;
  once.seen = once.links = 2;
  once.bytes = 1 << 20;
  cache->GetValue().shared[7] = once;
  Cache::Store(splitParameters, cache);
  std::unique_ptr<ScriptedSplit> split = Split(8192, 0, parameters, splitParameters);
  EXPECT_EQ(split->GetMoveStatistics().bytes, 4096u);
  EXPECT_EQ(split->GetMoveStatistics().entries, 3u);
  EXPECT_EQ(split->GetSharedFileSectors(), 0u);
  const Fdisk::Files::CopyQueryList& queries = split->GetCopyRequest().GetQueries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries.front().source, u"/a");
  EXPECT_EQ(queries.front().destination, u"/new/a");
  // An empty source stands for the root.
  EXPECT_EQ(queries.back().source, u"/");

  // Without queries nothing is counted and nothing kept.
  std::unique_ptr<ScriptedSplit> empty = Split(8192, 0, NamedVars::VarContainer(), splitParameters);
  EXPECT_EQ(empty->GetMoveStatistics().bytes, 0u);
  EXPECT_EQ(empty->GetMoveStatistics().entries, 0u);
  EXPECT_TRUE(empty->GetCopyRequest().GetQueries().empty());
}

}  // namespace
