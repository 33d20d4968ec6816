// The file mover over an MBR image that sfdisk laid out with two
// partitions side by side, read by the real director: its resizes come from
// a scripted resize maker that records each bag and carries the change out
// through the director, its file system figures from scripted holders over
// scripted file trees, and its batches from the engine's own interactor over
// those trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/trace.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/file_mover.h"
#include "engine/operations/operation_data.h"
#include "engine/operations/resize_base.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/algorithm_testing.h"
#include "tests/fakes/fake_file_tree.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
namespace NamedVars = Fdisk::NamedVars;
namespace Ops = Fdisk::Operations;
using Bag = NamedVars::VarContainer;
using TestSupport::Checked;
using TestSupport::CodeOf;

constexpr uint64_t kSector = 512;
constexpr uint64_t kPartition = 12000;  // sectors of each partition
constexpr uint64_t kOverhead = 100;     // sectors a file system keeps for itself

// Level-4 entries of the engine, for the filtered-file reports.
std::vector<std::u16string>& Errors() {
  static std::vector<std::u16string> lines;
  return lines;
}
void Sink(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
  if (level == 4 && component == 16 && text != nullptr) Errors().push_back(text);
}

class FileMoverTest;

using SwitchVolume = Fakes::RestoreSwitchVolume;

std::vector<std::u16string>& DebugLines() {
  static std::vector<std::u16string> lines;
  return lines;
}
void DebugTap(int32_t level, uint32_t, uint32_t, const char16_t* text) {
  if (level == 1 && text != nullptr) DebugLines().push_back(text);
}

// Records its bag and carries the change out through the director.
class ScriptedResize : public Ops::ResizeBaseReal {
 public:
  ScriptedResize(Fdisk::StageImpl* stage, const Bag& bag, FileMoverTest* test)
      : ResizeBaseReal(stage, bag, bag), test_(test) {}
  void Resize() override;
  Ops::AlgorithmResult GetResult() const override { return result; }
  std::map<ObjectHandle, ObjectHandle> GetReplacedObjects() const override { return replaced; }

  Ops::AlgorithmResult result;
  std::map<ObjectHandle, ObjectHandle> replaced;

 private:
  FileMoverTest* test_;
};

struct ResizeCall {
  std::string role;
  uint64_t size = 0;
  bool hasStart = false;
  uint64_t start = 0;
  bool aligned = true;
};

class Recorder : public Fdisk::ProgressObserver {
 public:
  void OnProgress(uint64_t done, uint64_t total) override { calls.emplace_back(done, total); }
  std::vector<std::pair<uint64_t, uint64_t>> calls;
};

class FileMoverTest : public OperationsTesting::AlgorithmFixture {
 public:
  void OnResize(ScriptedResize& resize) {
    const Bag& bag = resize.GetParameters();
    ResizeCall call;
    const WiseObject<Fdisk::PortionImpl> portion = resize.RequirePortion();
    call.role = portion.get() == source.get() ? "source" : "target";
    call.size = bag.Get(Ops::ParameterKeys::Size);
    call.hasStart = bag.Has(Ops::ParameterKeys::Start);
    if (call.hasStart) call.start = bag.Get(Ops::ParameterKeys::Start);
    call.aligned = bag.GetOr(Fdisk::PS::DefaultKeys::kBeginAligned, true);
    resizes.push_back(call);
    events->push_back("resize " + call.role);
    if (failResize.Failed()) throw failResize;
    if (changeLayout) {
      // What the real resize hands the driver besides the bag.
      (void)resize.GetParameters().Set(
          Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
          WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
      resize.result = resize.Change();
    }
    if (!scriptedReplacements.empty()) {
      resize.replaced = scriptedReplacements.front();
      scriptedReplacements.erase(scriptedReplacements.begin());
    }
    FollowLayout();
  }

 protected:
  void SetUp() override {
    Common::AddTraceSink(Sink, nullptr, nullptr);
    Errors().clear();
    for (uint32_t kind : {Fdisk::FsTypes::kFat32, Fdisk::FsTypes::kNtfs}) {
      processors.emplace_back(new Fakes::ScopedFakeProcessor(kind));
      processors.back()->Script().plan = [this](const resizer::OperationParameters& p, uint64_t placement,
                                                Fakes::FakePlan& plan) {
        plan.fileSystemSize = p.MinimizeSize != 0 ? minSectors : std::min(placement, maxSectors);
        plan.sectorsPerBlock = 1;
        plan.blockCount = static_cast<uint32_t>(plan.fileSystemSize);
      };
    }
    Ops::AlgorithmMakers makers;
    makers.resize = [this](Ops::AlgorithmScheme, Fdisk::StageImpl* stage, const Bag& bag, const Bag&) {
      return std::unique_ptr<Ops::ResizeBase>(new ScriptedResize(stage, bag, this));
    };
    (void)Ops::InstallAlgorithmMakers(false, makers);
  }
  void TearDown() override {
    (void)Ops::InstallAlgorithmMakers(false, Ops::AlgorithmMakers());
    Common::RemoveTraceSink(Sink);
  }

  // Two partitions of `sectors` (kPartition unless given) at 2048 and
  // right behind it; the source is the second when `sourceAfter`.
  void Lay(bool sourceAfter, uint64_t sectors = kPartition) {
    const std::string size = std::to_string(sectors);
    image = &AddImage("disk" + std::to_string(++laid) + ".img", std::max<uint64_t>(32768, 4096 + 2 * sectors));
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {"sfdisk", "-q", "--no-reread", image->path},
        "start=2048, size=" + size + ", type=c\nstart=" + std::to_string(2048 + sectors) + ", size=" + size +
            ", type=c\n");
    ASSERT_EQ(made.status, 0) << made.err;
    ReadLayout();
    stage->local = computer;
    first = PortionAt(*image, 2048);
    second = PortionAt(*image, 2048 + sectors);
    ASSERT_TRUE(first && second);
    source = sourceAfter ? second : first;
    target = sourceAfter ? first : second;
    sourceTree = mounter.Serve(*source, "source");
    targetTree = mounter.Serve(*target, "target");
    sourceTree->events = events;
    targetTree->events = events;
    Script(source, sourceTree, sourceKind, 1);
    Script(target, targetTree, targetKind, targetBlock);
  }
  // The holder answers what the tree holds on the portion's current size.
  void Script(const WiseObject<Fdisk::PortionImpl>& portion, const std::shared_ptr<Fakes::MemoryTree>& tree,
              uint32_t kind, uint32_t block) {
    Fdisk::PortionImpl* raw = portion.get();
    tree->capacityOf = [raw] { return (raw->GetSize() - kOverhead) * kSector; };
    PolicyOf(*raw).onRead = [raw, tree, kind, block, this](Fdisk::FS::ReadRequest& request) {
      Fdisk::FS::Information info;
      info.level = request.level;
      const uint64_t* free = fixedFree.count(raw) != 0 ? &fixedFree[raw] : nullptr;
      info.info = Fakes::TreeRecord(*tree, raw->GetSize(), kind, block, kOverhead, kSector, free);
      *request.info = info;
    };
    raw->ResetFileSystem();
  }
  // After a change the trees and holders follow the portions.
  void FollowLayout() {
    for (auto* role : {&source, &target}) {
      const WiseObject<Fdisk::PortionImpl> now = PortionHolding(*role);
      if (now && now.get() != role->get()) *role = now;
    }
    if (changeLayout) {
      mounter.trees[source.get()] = sourceTree;
      mounter.trees[target.get()] = targetTree;
      Script(source, sourceTree, sourceKind, 1);
      Script(target, targetTree, targetKind, targetBlock);
    }
  }
  WiseObject<Fdisk::PortionImpl> PortionHolding(const WiseObject<Fdisk::PortionImpl>& old) const {
    return computer->FindPortion(old->GetHandle()).Lock();
  }
  std::unique_ptr<Ops::Mover> MakeMover(const Fdisk::Files::CopyQueryList& queries = {Fdisk::Files::CopyQuery(u"/", u"/")}) {
    // The system's alignment travels in the operation's bags.
    const WiseObject<Fdisk::PSAlignerFactory> vista(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
    Bag sourceBag = Naming(*source);
    (void)sourceBag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory, vista);
    Bag targetBag = Naming(*target);
    (void)targetBag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory, vista);
    (void)targetBag.Set(Ops::MoverKeys::CopyQueryList, queries);
    data.reset(new Ops::OperationData(Fdisk::WiseObject<Fdisk::StageImpl>(stage), sourceBag, targetBag, nullptr));
    std::unique_ptr<Ops::AbstractFactory> factory = Ops::CreateRealFactory(stage.get());
    std::unique_ptr<Ops::Mover> mover(new Ops::Mover(*data, factory, nullptr, &cancel));
    EXPECT_FALSE(factory);
    return mover;
  }
  // "start size" of each partition, as sfdisk dumps them.
  std::vector<std::pair<uint64_t, uint64_t>> Partitions() const {
    const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", image->path});
    std::vector<std::pair<uint64_t, uint64_t>> out;
    size_t at = 0;
    while ((at = dump.find("start=", at)) != std::string::npos) {
      const uint64_t start = std::stoull(dump.substr(at + 6));
      const size_t size = dump.find("size=", at);
      out.emplace_back(start, std::stoull(dump.substr(size + 5)));
      at = size;
    }
    return out;
  }
  bool Verified() const {
    return TestSupport::RunProgram({"sfdisk", "--verify", image->path}, "").status == 0;
  }

  std::vector<std::unique_ptr<Fakes::ScopedFakeProcessor>> processors;
  Fakes::ScopedTreeMounter mounter;
  ComputerTests::ImageDisk* image = nullptr;
  WiseObject<Fdisk::PortionImpl> first, second, source, target;
  std::shared_ptr<Fakes::MemoryTree> sourceTree, targetTree;
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  std::map<Fdisk::PortionImpl*, uint64_t> fixedFree;
  std::vector<ResizeCall> resizes;
  std::vector<std::map<ObjectHandle, ObjectHandle>> scriptedReplacements;
  Common::Error failResize;
  bool changeLayout = true;
  uint32_t sourceKind = Fdisk::FsTypes::kFat32;
  uint32_t targetKind = Fdisk::FsTypes::kFat32;
  uint32_t targetBlock = 1;
  uint64_t minSectors = 1000;
  uint64_t maxSectors = ~uint64_t(0);
  std::unique_ptr<Ops::OperationData> data;
  int laid = 0;
  volatile bool cancel = false;
};

void ScriptedResize::Resize() { test_->OnResize(*this); }

// One unit is 100 sectors; the source holds 100 units of data and the
// target's file system can grow by `growth` units past its size.
TEST_F(FileMoverTest, CheckFreeSpaceWantsOnePercentMoreForTheSameKindAndFivePercentOtherwise) {
  struct Case {
    const char* what;
    uint32_t kind;
    uint32_t block;
    uint64_t growth;      // sectors the target may grow by
    uint64_t targetFree;  // sectors
    bool fits;
  };
  const std::vector<Case> cases{
      {"same kind, 101 units", Fdisk::FsTypes::kFat32, 1, 5100, 5000, true},
      {"same kind, a sector short", Fdisk::FsTypes::kFat32, 1, 5099, 5000, false},
      {"another kind, 105 units", Fdisk::FsTypes::kNtfs, 1, 5500, 5000, true},
      {"another kind, 101 units", Fdisk::FsTypes::kNtfs, 1, 5100, 5000, false},
      {"another block size, 105 units", Fdisk::FsTypes::kFat32, 2, 5500, 5000, true},
      {"another block size, 101 units", Fdisk::FsTypes::kFat32, 2, 5100, 5000, false},
      // A target that cannot even keep its size grows by nothing, never by
      // a wrapped difference.
      {"target cannot grow, free room enough", Fdisk::FsTypes::kFat32, 1, 0, 10100, true},
      {"target cannot grow, no free room", Fdisk::FsTypes::kFat32, 1, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    targetKind = c.kind;
    targetBlock = c.block;
    Lay(false);
    fixedFree[source.get()] = 2000;  // 100 units of data
    fixedFree[target.get()] = c.targetFree;
    maxSectors = c.growth == 0 ? 1000 : kPartition + c.growth;
    std::unique_ptr<Ops::Mover> mover = MakeMover();
    EXPECT_EQ(mover->GetUsedBytes(0), 10000 * kSector);
    EXPECT_EQ(mover->CheckFreeSpace().Code(), c.fits ? 0u : 0x10303Au);
    fixedFree.clear();
    mover.reset();
  }
}

// Whichever portion shrinks goes first, so that the other has room; the
// progress goes 50 between the two and 100 after them.
TEST_F(FileMoverTest, RedistributeShrinksFirstAndReportsHalfThenAll) {
  struct Case {
    const char* what;
    bool sourceAfter;
    uint64_t sourceSectors;
    std::vector<std::string> order;
    std::vector<bool> hasStart;
    std::vector<std::pair<uint64_t, uint64_t>> after;  // the dump's first and second partition
  };
  const std::vector<Case> cases{
      {"source before, shrinking", false, 8000, {"source", "target"}, {false, true}, {{2048, 8000}, {10048, 16000}}},
      {"source after, shrinking", true, 8000, {"source", "target"}, {true, false}, {{2048, 16000}, {18048, 8000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lay(c.sourceAfter);
    resizes.clear();
    std::unique_ptr<Ops::Mover> mover = MakeMover();
    Recorder progress;
    Checked([&] { mover->Redistribute(c.sourceSectors * kSector, &progress, 1); });
    ASSERT_EQ(resizes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(resizes[i].role, c.order[i]);
      EXPECT_EQ(resizes[i].hasStart, c.hasStart[i]);
      EXPECT_FALSE(resizes[i].aligned);
    }
    ASSERT_GE(progress.calls.size(), 2u);
    EXPECT_NE(std::find(progress.calls.begin(), progress.calls.end(), std::make_pair(uint64_t{50}, uint64_t{100})),
              progress.calls.end());
    EXPECT_EQ(progress.calls.back(), std::make_pair(uint64_t{100}, uint64_t{100}));
    EXPECT_EQ(Partitions(), c.after);
    EXPECT_TRUE(Verified());
    EXPECT_EQ(mover->GetTotalBytes(0), c.sourceSectors * kSector);

    // Growing the source back shrinks the target first.
    resizes.clear();
    Checked([&] { mover->Redistribute(kPartition * kSector, &progress, 1); });
    ASSERT_EQ(resizes.size(), 2u);
    EXPECT_EQ(resizes[0].role, "target");
    EXPECT_EQ(resizes[1].role, "source");
    EXPECT_TRUE(Verified());

    // The current size changes nothing and reports nothing.
    resizes.clear();
    progress.calls.clear();
    mover->Redistribute(kPartition * kSector, &progress, 1);
    EXPECT_TRUE(resizes.empty());
    EXPECT_TRUE(progress.calls.empty());
    mover.reset();
  }
}

// A portion after the other keeps its end: "Start" is end - size, the size
// rounded up to whole sectors.
TEST_F(FileMoverTest, APortionAfterTheOtherKeepsItsEnd) {
  Lay(true);
  changeLayout = false;
  std::unique_ptr<Ops::Mover> mover = MakeMover();
  EXPECT_EQ(CodeOf([&] { mover->ResizePortion(0, 7000 * kSector - 100, nullptr, 0); }), 0u);
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0].size, 7000u);
  EXPECT_TRUE(resizes[0].hasStart);
  EXPECT_EQ(resizes[0].start, 14048u + kPartition - 7000u);
  EXPECT_TRUE(resizes[0].aligned);  // mode 0 leaves the alignment alone
  mover->ResizePortion(1, 9000 * kSector, nullptr, 1);
  ASSERT_EQ(resizes.size(), 2u);
  EXPECT_FALSE(resizes[1].hasStart);
  EXPECT_FALSE(resizes[1].aligned);
  // The current size changes nothing.
  mover->ResizePortion(1, kPartition * kSector, nullptr, 1);
  EXPECT_EQ(resizes.size(), 2u);
}

// Every file's bytes as the tree holds them.
std::map<std::u16string, std::string> Contents(const Fakes::MemoryTree& tree) {
  std::map<std::u16string, std::string> out;
  for (const std::u16string& path : tree.Files()) out[path] = tree.Find(path)->data;
  return out;
}

// Each write of a tree reaches its device, by the file's flush or the
// tree's, before the next resize.
void ExpectFlushedBeforeEachResize(const std::vector<std::string>& events) {
  std::set<std::string> dirty;
  for (const std::string& e : events) {
    const std::string tree = e.substr(0, e.find(' '));
    const std::string what = e.substr(tree.size() + 1);
    if (what.compare(0, 6, "write ") == 0 || what.compare(0, 5, "size ") == 0 || what.compare(0, 7, "create ") == 0 ||
        what.compare(0, 7, "remove ") == 0 || what.compare(0, 6, "mkdir ") == 0)
      dirty.insert(tree);
    if (what.compare(0, 5, "flush") == 0 || what == "dismount") dirty.erase(tree);
    if (e.compare(0, 7, "resize ") == 0) EXPECT_TRUE(dirty.empty()) << e << " after unflushed writes";
  }
  EXPECT_TRUE(dirty.empty());
}

constexpr uint64_t kLarge = 120000;  // sectors of each partition of the move tests, about 58 MiB

// The whole move: passes of resizes and batches until the queries are
// done, the files arriving whole whether they fit at once or move in
// chunks, and every batch's writes flushed before the next resize.
TEST_F(FileMoverTest, MoveEmptiesTheSourceInPassesAndFlushesBeforeEachResize) {
  struct Case {
    const char* what;
    uint64_t fileSectors;  // each of four files
    uint64_t targetRoom;   // sectors the target has free at first
  };
  const std::vector<Case> cases{
      {"each file fits the room a pass gives", 20000, 30000},
      {"files larger than the target's room move in chunks", 25000, 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resizes.clear();
    events->clear();
    Lay(false, kLarge);
    for (int i = 0; i < 4; ++i)
      sourceTree->AddFile(u"data/f" + std::u16string(1, char16_t(u'0' + i)), c.fileSectors * kSector);
    sourceTree->AddFile(u"empty", 0);
    targetTree->AddFile(u"kept", (kLarge - kOverhead - c.targetRoom) * kSector);
    std::map<std::u16string, std::string> expected = Contents(*sourceTree);
    expected[u"kept"] = targetTree->Find(u"kept")->data;
    std::unique_ptr<Ops::Mover> mover = MakeMover();
    Recorder progress;
    Checked([&] { mover->Move(&progress); });
    EXPECT_TRUE(sourceTree->Files().empty());
    EXPECT_TRUE(Contents(*targetTree) == expected) << "every file arrives whole";
    EXPECT_TRUE(mover->GetJob().queries.empty());
    EXPECT_GE(resizes.size(), 2u);
    EXPECT_EQ(resizes.size() % 2, 0u) << "each pass resizes both";
    ExpectFlushedBeforeEachResize(*events);
    // The source ended at its file system's least, the target behind it
    // grown over what the source gave up.
    const auto parts = Partitions();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].first, 2048u);
    EXPECT_EQ(parts[0].first + parts[0].second, parts[1].first);
    EXPECT_EQ(parts[1].first + parts[1].second, 2048u + 2 * kLarge);
    EXPECT_TRUE(Verified());
    ASSERT_FALSE(progress.calls.empty());
    for (const auto& call : progress.calls) EXPECT_LE(call.first, call.second);
    mover.reset();
  }
}

TEST_F(FileMoverTest, QueriesThatCoverNothingResizeNothing) {
  Lay(false);
  std::unique_ptr<Ops::Mover> mover = MakeMover({Fdisk::Files::CopyQuery(u"/nothing", u"/")});
  Checked([&] { mover->Move(nullptr); });
  EXPECT_TRUE(resizes.empty());
}

// Files without data fit any target, even a full one.
TEST_F(FileMoverTest, OnlyEmptyFilesLeftAreMoved) {
  Lay(false, kLarge);
  sourceTree->AddFile(u"a", 0);
  sourceTree->AddFile(u"b/c", 0);
  targetTree->capacityOf = nullptr;
  targetTree->capacity = 0;
  std::unique_ptr<Ops::Mover> mover = MakeMover();
  Checked([&] { mover->Move(nullptr); });
  EXPECT_TRUE(sourceTree->Files().empty());
  EXPECT_EQ(targetTree->Files(), (std::vector<std::u16string>{u"a", u"b/c"}));
}

// Two volumes without room even for one chunk fail before a file moves; a
// target that needs room the resizes cannot give ends the move with the
// free-space error. Files before the one that stops it stay moved.
TEST_F(FileMoverTest, APassWithoutProgressOrNoRoomAtAllGivesItsError) {
  struct Case {
    const char* what;
    uint64_t sourceRoom, targetRoom;  // bytes free on the trees
    uint64_t bigSectors;
    uint32_t code;
  };
  const std::vector<Case> cases{
      {"less than a chunk on both", 1 << 20, 1 << 20, 4000, 0x103401},
      {"room only after resizes that give nothing", 30u << 20, 1 << 20, 40000, 0x10303A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lay(false, kLarge);
    sourceTree->AddFile(u"a-small", 100);
    sourceTree->AddFile(u"big", c.bigSectors * kSector);
    minSectors = kLarge;  // the source cannot shrink
    maxSectors = kLarge;  // nor the target grow
    sourceTree->capacityOf = nullptr;
    targetTree->capacityOf = nullptr;
    sourceTree->capacity = sourceTree->Used() + c.sourceRoom;
    targetTree->capacity = c.targetRoom;
    std::unique_ptr<Ops::Mover> mover = MakeMover();
    EXPECT_EQ(CodeOf([&] { mover->Move(nullptr); }), c.code);
    EXPECT_EQ(sourceTree->Files(), std::vector<std::u16string>{u"big"}) << "the big file is still on the source";
    // The target may hold the chunks it took of it; together the two hold
    // all of it.
    ASSERT_TRUE(targetTree->Find(u"a-small"));
    const auto partial = targetTree->Find(u"big");
    EXPECT_EQ(sourceTree->Find(u"big")->data.size() + (partial ? partial->data.size() : 0), c.bigSectors * kSector);
    mover.reset();
    minSectors = 1000;
    maxSectors = ~uint64_t(0);
  }
}

// Both lists are traced at level 4, sorted; the compressed error wins when
// both kinds are there. Nothing is resized before.
TEST_F(FileMoverTest, EncryptedAndCompressedFilesAreTracedAndRefused) {
  struct Case {
    const char* what;
    bool encrypted, compressed;
    uint32_t code;
  };
  const std::vector<Case> cases{
      {"encrypted", true, false, 0x10303D},
      {"compressed", false, true, 0x10303E},
      {"both", true, true, 0x10303E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Errors().clear();
    resizes.clear();
    Lay(false);
    sourceTree->AddFile(u"plain", 100);
    if (c.encrypted) {
      sourceTree->AddFile(u"z/secret", 100)->attributes = 0x4000;
      sourceTree->AddFile(u"a/secret", 100)->attributes = 0x4000;
    }
    if (c.compressed) sourceTree->AddFile(u"packed", 100)->attributes = 0x800;
    std::unique_ptr<Ops::Mover> mover = MakeMover();
    EXPECT_EQ(CodeOf([&] { mover->Move(nullptr); }), c.code);
    EXPECT_TRUE(resizes.empty());
    EXPECT_EQ(sourceTree->Files().size(), 1u + (c.encrypted ? 2 : 0) + (c.compressed ? 1 : 0));
    std::vector<std::u16string> expected;
    if (c.encrypted)
      expected.push_back(u"There are files and folders that cannot be processed because they are encrypted. These are "
                         u"the following:\n/a/secret\n/z/secret");
    if (c.compressed)
      expected.push_back(u"There are files and folders that cannot be processed because they are compressed. These are "
                         u"the following:\n/packed");
    EXPECT_EQ(Errors(), expected);
    mover.reset();
  }
}

// Replacements chain old -> new, and both algorithm objects name the new.
TEST_F(FileMoverTest, ReplacementsChainOldToNewInBothBags) {
  // The first image's portions stand for the replacing ones.
  Lay(false);
  Lay(false);
  std::unique_ptr<Ops::Mover> mover = MakeMover();
  const ObjectHandle oldSource = source->GetHandle(), oldTarget = target->GetHandle();
  std::vector<ObjectHandle> spare;
  for (const auto& entry : computer->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> p = entry.second.Lock();
    if (p && p.get() != source.get() && p.get() != target.get()) spare.push_back(p->GetHandle());
  }
  ASSERT_GE(spare.size(), 3u);
  mover->ApplyReplacements({{oldSource, spare[0]}});
  EXPECT_EQ(mover->GetSource().GetPortionHandle(), spare[0]);
  mover->ApplyReplacements({{spare[0], spare[1]}, {oldTarget, spare[2]}});
  const Ops::HandleMap& map = mover->GetReplacements();
  EXPECT_EQ(map.at(oldSource), spare[1]);
  EXPECT_EQ(map.at(spare[0]), spare[1]);
  EXPECT_EQ(map.at(oldTarget), spare[2]);
  EXPECT_EQ(mover->GetSource().GetPortionHandle(), spare[1]);
  EXPECT_EQ(mover->GetTarget().GetPortionHandle(), spare[2]);
}

// A resize that answers a replacement renames the portion for the mover.
TEST_F(FileMoverTest, AResizesReplacementIsFollowed) {
  Lay(false);
  changeLayout = false;
  std::unique_ptr<Ops::Mover> mover = MakeMover();
  const ObjectHandle old = source->GetHandle();
  scriptedReplacements.push_back({{old, target->GetHandle()}});
  mover->ResizePortion(0, 8000 * kSector, nullptr, 1);
  EXPECT_EQ(mover->GetReplacements().at(old), target->GetHandle());
  EXPECT_EQ(mover->GetSource().GetPortionHandle(), target->GetHandle());
}

TEST_F(FileMoverTest, ConstructionChecksItsParametersAndTheIndexes) {
  Lay(false);
  struct Case {
    const char* what;
    std::function<void(Bag&)> edit;
    uint32_t code;
  };
  const std::vector<Case> cases{
      {"no query list", [](Bag& bag) { bag.Erase("CopyQueryList"); }, 0x101C03},
      {"a query list of another type", [](Bag& bag) { (void)bag.Set(NamedVars::VarKey<uint32_t>("CopyQueryList"), 1u); },
       0x100802},
      {"an ignore list of another type", [](Bag& bag) { (void)bag.Set(NamedVars::VarKey<uint32_t>("IgnoreList"), 1u); },
       0x100802},
      {"an ignore list", [](Bag& bag) { (void)bag.Set(Ops::MoverKeys::IgnoreList, Fdisk::Files::IgnoreList{u"x"}); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bag targetBag = Naming(*target);
    (void)targetBag.Set(Ops::MoverKeys::CopyQueryList, Fdisk::Files::CopyQueryList{});
    c.edit(targetBag);
    Ops::OperationData block(Fdisk::WiseObject<Fdisk::StageImpl>(stage), Naming(*source), targetBag, nullptr);
    std::unique_ptr<Ops::AbstractFactory> factory = Ops::CreateRealFactory(stage.get());
    EXPECT_EQ(CodeOf([&] { Ops::Mover mover(block, factory, nullptr, &cancel); }), c.code);
  }
  EXPECT_EQ(Ops::Mover::OtherIndex(0), 1u);
  EXPECT_EQ(Ops::Mover::OtherIndex(1), 0u);
  EXPECT_EQ(CodeOf([] { Ops::Mover::OtherIndex(2); }), 0x10047Fu);
}

// Without a volume, or with one that does not support it, System Restore
// is off; a failed switch is only written to the debug log.
TEST_F(FileMoverTest, SystemRestoreIsAskedOfAndSwitchedOnTheVolume) {
  Lay(false);
  std::unique_ptr<Ops::Mover> mover = MakeMover();
  EXPECT_FALSE(mover->IsSystemRestoreEnabled(0));
  mover->SetSystemRestore(0, true);

  const WiseObject<SwitchVolume> volume(new SwitchVolume(target->GetSimpleDisk()));
  target->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
  mover->SetSystemRestore(1, true);
  EXPECT_TRUE(volume->on);
  EXPECT_TRUE(mover->IsSystemRestoreEnabled(1));
  mover->SetSystemRestore(1, false);
  EXPECT_FALSE(mover->IsSystemRestoreEnabled(1));

  volume->answer = 0x100C07;
  EXPECT_FALSE(mover->IsSystemRestoreEnabled(1));
  volume->answer = 0x100C0B;
  EXPECT_EQ(CodeOf([&] { mover->IsSystemRestoreEnabled(1); }), 0x100C0Bu);
  DebugLines().clear();
  Common::SetBelowThresholdTap(&DebugTap);
  mover->SetSystemRestore(1, true);
  Common::SetBelowThresholdTap(nullptr);
  ASSERT_EQ(DebugLines().size(), 1u);
  EXPECT_EQ(DebugLines()[0].rfind(u"can not system restore enabled for volume ", 0), 0u);
  EXPECT_NE(DebugLines()[0].find(u" error: "), std::u16string::npos);
  target->SetVolume(Fdisk::WeakObject<Fdisk::Volume>());
}

}  // namespace

namespace {

// The same move with the engine's own MBR resize in place of the scripted
// one: sfdisk reads the shrunk source and the grown target.
TEST_F(FileMoverTest, TheEnginesOwnResizeCarriesTheMoveOnTheImage) {
  (void)Ops::InstallAlgorithmMakers(false, Ops::AlgorithmMakers());
  Lay(false, kLarge);
  for (int i = 0; i < 3; ++i) sourceTree->AddFile(u"f" + std::u16string(1, char16_t(u'0' + i)), 30000 * kSector);
  targetTree->AddFile(u"kept", (kLarge - kOverhead - 15000) * kSector);
  std::map<std::u16string, std::string> expected = Contents(*sourceTree);
  expected[u"kept"] = targetTree->Find(u"kept")->data;
  std::unique_ptr<Ops::Mover> mover = MakeMover();
  Checked([&] { mover->Move(nullptr); });
  EXPECT_TRUE(sourceTree->Files().empty());
  EXPECT_TRUE(Contents(*targetTree) == expected);
  const auto parts = Partitions();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, 2048u);
  EXPECT_LT(parts[0].second, kLarge);
  EXPECT_EQ(parts[0].first + parts[0].second, parts[1].first);
  EXPECT_EQ(parts[1].first + parts[1].second, 2048u + 2 * kLarge);
  EXPECT_TRUE(Verified());
}

}  // namespace
