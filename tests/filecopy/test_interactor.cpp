// The walk's interactors over memory trees: the space check, the plain
// copy, the chunked move by both routes and its resumption, the virtual
// counters, the report of entries that vanished, and the failures that must
// stop a walk rather than pass for done.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/message_table.h"
#include "common/trace.h"
#include "engine/operations/copy_values.h"
#include "filecopy/interactor.h"
#include "filecopy/interactor_handlers.h"
#include "tests/fakes/fake_file_tree.h"
#include "tests/support/error_testing.h"

namespace {

using Fakes::MemoryTree;
using TestSupport::CodeOf;
using TestSupport::ErrorOf;
namespace F = Fdisk::Files;

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kChunk = 7 * kMiB;

std::string WalkText(const std::u16string& text) { return std::string(text.begin(), text.end()); }

struct Traces {
  static std::vector<std::pair<int32_t, std::u16string>>& Seen() {
    static std::vector<std::pair<int32_t, std::u16string>> seen;
    return seen;
  }
  static void Sink(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
    if (component == 16) Seen().emplace_back(level, text);
  }
  Traces() {
    Seen().clear();
    Common::AddTraceSink(&Sink, nullptr, nullptr);
  }
  ~Traces() { Common::RemoveTraceSink(&Sink); }
};

class RecordingCallback : public F::Callback {
 public:
  using F::Callback::OnFileProgress;
  void OnFileProgress(const std::u16string&, const std::u16string& sourceName, const std::u16string&,
                      const std::u16string&, uint64_t total, uint64_t done) override {
    calls.emplace_back(total, done);
    names.push_back(sourceName);
  }
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  std::vector<std::u16string> names;
};

class RecordingObserver : public Fdisk::ProgressObserver {
 public:
  void OnProgress(uint64_t done, uint64_t) override {
    steps.push_back(done - last);
    last = done;
  }
  std::vector<uint64_t> steps;
  uint64_t last = 0;
};

// The handlers' steps in reach of the tests.
class OpenInteractor : public F::InteractorImpl {
 public:
  using F::InteractorImpl::InteractorImpl;
  using F::InteractorImpl::CheckSpace;
  using F::InteractorImpl::MoveInChunks;
  void SetDeficit(uint64_t deficit) { deficit_ = deficit; }
};

class InteractorWalk : public ::testing::Test {
 protected:
  InteractorWalk() {
    source->name = "source";
    target->name = "target";
    target->events = source->events;
  }
  F::VolumeAccess Source() {
    F::VolumeAccess v = Fakes::MemoryVolume(source, sourceKind);
    v.cylinderBytes = cylinders;
    return v;
  }
  F::VolumeAccess Target() { return Fakes::MemoryVolume(target, targetKind); }
  std::unique_ptr<F::Interactor> Make(bool virtualOne = false) {
    return virtualOne ? F::CreateInteractorVirtual(Source(), Target(), &callback, &cancel)
                      : F::CreateInteractor(Source(), Target(), &callback, &cancel);
  }
  F::CopyJob Job(const std::u16string& from, const std::u16string& to = std::u16string()) {
    F::CopyJob job;
    job.queries = F::MakeCopyQueries(std::list<Fdisk::CopyFileQuery>{Fdisk::CopyFileQuery{from, to}});
    return job;
  }
  // The target as tall as `bytes` beyond what it holds; the source with
  // `spare` bytes free.
  void Room(uint64_t targetBytes, uint64_t spare) {
    target->capacity = target->Used() + targetBytes;
    source->capacity = source->Used() + spare;
  }
  std::string DataOf(const std::shared_ptr<MemoryTree>& tree, const std::u16string& path) {
    auto node = tree->Find(path);
    return node ? node->data : std::string("<none>");
  }

  std::shared_ptr<MemoryTree> source = std::make_shared<MemoryTree>(u'/');
  std::shared_ptr<MemoryTree> target = std::make_shared<MemoryTree>(u'/');
  uint32_t sourceKind = 4;
  uint32_t targetKind = 4;
  uint64_t cylinders = 0;
  RecordingCallback callback;
  volatile bool cancel = false;
};

TEST_F(InteractorWalk, SpaceCheckThresholds) {
  constexpr uint64_t kBytes = 1000000;
  constexpr uint64_t kNeed = 1001000;  // trunc(bytes * 100.1 / 100)
  struct Row {
    const char* what;
    uint64_t targetFree, sourceFree, cylinders;
    bool unreadable;
    uint32_t status;  // 0: no throw
    uint32_t state;
    uint64_t deficit;
  };
  const std::vector<Row> rows = {
      {"exactly the need", kNeed, 0, 0, false, 0, 1, 0},
      {"a byte short, both below a chunk", kNeed - 1, 100, 0, false, 3, 3, 1},
      {"a byte short, room for cylinders and need", kNeed - 1, 8 * kMiB, 4096, false, 2, 2, 1},
      {"a byte short, unreadable", kNeed - 1, 8 * kMiB, 1u << 30, true, 5, 5, 1},
      {"a byte short, moved in chunks", kNeed - 1, 8 * kMiB, 1u << 30, false, 0, 4, 1},
  };
  for (const Row& row : rows) {
    source = std::make_shared<MemoryTree>(u'/');
    target = std::make_shared<MemoryTree>(u'/');
    source->AddFile(u"f", kBytes);
    if (row.unreadable) source->closedFiles.insert(u"f");
    Room(row.targetFree, row.sourceFree);
    cylinders = row.cylinders;
    OpenInteractor interactor(Source(), Target(), nullptr, &cancel);
    interactor.SetSlots(u"f", u"f");
    uint32_t status = 0;
    try {
      interactor.CheckSpace();
    } catch (const F::StatusException& e) {
      status = e.status;
    }
    EXPECT_EQ(status, row.status) << row.what;
    EXPECT_EQ(interactor.GetSpaceState(), row.state) << row.what;
    EXPECT_EQ(interactor.GetDeficit(), row.deficit) << row.what;
    EXPECT_EQ(interactor.WorkingJob().specialPath, row.state == 4 ? u"f" : u"") << row.what;
  }
  // Status 3 leaves Copy as "Not enough free space to write the file."
  source = std::make_shared<MemoryTree>(u'/');
  target = std::make_shared<MemoryTree>(u'/');
  source->AddFile(u"f", kBytes);
  Room(kNeed - 1, 100);
  F::CopyJob job = Job(u"f");
  EXPECT_EQ(CodeOf([&] { Make()->Copy(job, nullptr, 0); }), 0x103401u);
}

// The swap route moves a file larger than the target's room in place: in
// cycles of a chunk, T flushed before S changes, S flushed after its hole
// is filled and before it is cut.
TEST_F(InteractorWalk, SwapRouteCyclesAndOrder) {
  struct Row {
    uint64_t size;
    std::vector<uint64_t> steps;
  };
  for (const Row& row : {Row{15 * kMiB, {7 * kMiB, 1 * kMiB, 7 * kMiB}}, Row{20 * kMiB, {7 * kMiB, 6 * kMiB, 7 * kMiB}}}) {
    source = std::make_shared<MemoryTree>(u'/');
    target = std::make_shared<MemoryTree>(u'/');
    target->events = source->events;
    source->name = "source";
    target->name = "target";
    source->AddFile(u"d/big", row.size);
    const std::string original = DataOf(source, u"d/big");
    const uint64_t stamp = source->Find(u"d/big")->modification;
    Room(row.size, kMiB);
    cylinders = 1u << 30;
    RecordingObserver observer;
    F::CopyJob job = Job(u"d");
    Make()->Move(job, &observer, row.size);
    EXPECT_TRUE(job.queries.empty());
    EXPECT_TRUE(job.specialPath.empty());
    EXPECT_EQ(DataOf(target, u"d/big"), original);
    EXPECT_FALSE(source->Find(u"d/big"));
    EXPECT_FALSE(source->Find(u"d"));
    EXPECT_EQ(observer.steps, row.steps);
    // Every change of S's length comes after a flush of T since the last one.
    bool flushed = false;
    int cuts = 0;
    for (const std::string& e : *source->events) {
      if (e == "target flush d/big") flushed = true;
      if (e.rfind("source size", 0) == 0) {
        EXPECT_TRUE(flushed) << e;
        flushed = false;
        ++cuts;
      }
    }
    EXPECT_EQ(cuts, 3);
    // The source's times survive the writes.
    EXPECT_EQ(target->Find(u"d/big")->modification, stamp);
  }
}

TEST_F(InteractorWalk, InterruptedChunkedMoveResumesFromTheLengths) {
  source->AddFile(u"big", 15 * kMiB);
  const std::string original = DataOf(source, u"big");
  Room(10 * kMiB, kMiB);
  cylinders = 1u << 30;
  F::CopyJob job = Job(u"big");
  std::unique_ptr<F::Interactor> interactor = Make();
  interactor->Move(job, nullptr, 0);
  // Status 2: the query and the special file stay for the next call.
  ASSERT_EQ(job.queries.size(), 1u);
  EXPECT_EQ(job.specialPath, u"big");
  const std::string held = DataOf(target, u"big");
  EXPECT_GT(held.size(), 0u);
  EXPECT_EQ(original.compare(0, held.size(), held), 0);
  // Each chunk of the original lies whole in S or in T.
  const std::string left = DataOf(source, u"big");
  for (uint64_t at = 0; at < original.size(); at += kChunk) {
    const std::string chunk = original.substr(at, kChunk);
    const bool inTarget = held.size() >= at + chunk.size();
    EXPECT_TRUE(inTarget || left.find(chunk) != std::string::npos) << at;
  }
  target->capacity += 8 * kMiB;
  std::unique_ptr<F::Interactor> again = Make();
  again->Move(job, nullptr, 0);
  EXPECT_TRUE(job.queries.empty());
  EXPECT_TRUE(job.specialPath.empty());
  EXPECT_EQ(DataOf(target, u"big"), original);
  EXPECT_FALSE(source->Find(u"big"));
}

// Which chunks of `original` a file holds whole: at their own offset (the
// target) or anywhere (the source, which moves its tail forward).
std::set<size_t> ChunksHeld(const std::string& data, const std::string& original, bool anywhere) {
  std::set<size_t> held;
  for (size_t i = 0; i * kChunk < original.size(); ++i) {
    const std::string chunk = original.substr(i * kChunk, kChunk);
    if (!anywhere) {
      if (data.size() >= i * kChunk + chunk.size() && data.compare(i * kChunk, chunk.size(), chunk) == 0)
        held.insert(i);
      continue;
    }
    if (data.find(chunk) != std::string::npos) held.insert(i);
  }
  return held;
}

// Every cut of the chunked move, with the trees' write caches: what each
// file's flushes made durable, with any one later change landed or not,
// keeps every chunk of the file whole in S or in T. (The swap route moves
// S's last 7 MiB forward, so a length that is no multiple of the chunk
// keeps its bytes, not the original's chunk bounds: its sizes here are
// whole chunks.)
TEST_F(InteractorWalk, PowerCutsOfTheChunkedMoveLoseNoChunk) {
  struct Row {
    uint32_t kind;
    uint64_t size;
  };
  for (const Row& row : {Row{4, 21 * kMiB}, Row{4, 14 * kMiB}, Row{6, 21 * kMiB}, Row{6, 20 * kMiB + 12345}}) {
    const uint32_t kind = row.kind;
    source = std::make_shared<MemoryTree>(u'/');
    target = std::make_shared<MemoryTree>(u'/');
    targetKind = kind;
    source->AddFile(u"big", row.size);
    target->AddFile(u"big", 0);
    const std::string original = DataOf(source, u"big");
    const size_t chunks = (original.size() + kChunk - 1) / kChunk;
    const MemoryTree::Inode* s = source->Find(u"big").get();
    const MemoryTree::Inode* t = target->Find(u"big").get();
    int cuts = 0;
    const auto check = [&] {
      const auto durableOf = [](const MemoryTree& tree, const MemoryTree::Inode* node, const std::string& live) {
        const auto it = tree.durable.find(node);
        return it != tree.durable.end() ? it->second : live;
      };
      const std::string sDurable = durableOf(*source, s, source->Find(u"big") ? source->Find(u"big")->data : "");
      const std::string tDurable = durableOf(*target, t, target->Find(u"big")->data);
      std::vector<std::pair<std::string, std::string>> states{{sDurable, tDurable}};
      for (const auto& p : source->pending) states.emplace_back(p.first == s ? p.second : sDurable, tDurable);
      for (const auto& p : target->pending) states.emplace_back(sDurable, p.first == t ? p.second : tDurable);
      for (const auto& state : states) {
        std::set<size_t> held = ChunksHeld(state.first, original, true);
        const std::set<size_t> inTarget = ChunksHeld(state.second, original, false);
        held.insert(inTarget.begin(), inTarget.end());
        EXPECT_EQ(held.size(), chunks) << "kind " << kind << " cut " << cuts << " S " << state.first.size() << " T "
                                       << state.second.size() << " pendingS " << source->pending.size()
                                       << " pendingT " << target->pending.size() << " last "
                                       << source->events->back();
        ++cuts;
      }
    };
    // The source's own durable state starts as it is.
    source->writeCache = target->writeCache = true;
    source->onChange = target->onChange = check;
    Room(row.size + kMiB, kMiB);
    cylinders = 1u << 30;
    OpenInteractor interactor(Source(), Target(), nullptr, &cancel);
    interactor.SetSlots(u"big", u"big");
    interactor.WorkingJob().specialPath = u"big";
    Fdisk::EmptyIncrementalProgressObserver quiet;
    interactor.MoveInChunks(quiet);
    source->onChange = target->onChange = nullptr;
    EXPECT_EQ(DataOf(target, u"big"), original) << kind;
    EXPECT_GT(cuts, 6) << kind;
  }
}

// Every cut of a plain move, with the target's write cache: whenever a
// source file goes, the target's device holds it whole. Many files of one
// folder go behind one flush of the target, never before it.
TEST_F(InteractorWalk, PowerCutsOfAPlainMoveLoseNoFile) {
  for (int count : {3, 300}) {
    source = std::make_shared<MemoryTree>(u'/');
    target = std::make_shared<MemoryTree>(u'/');
    std::map<std::u16string, std::string> originals;
    for (int i = 0; i < count; ++i) {
      const std::string number = std::to_string(i);
      const std::u16string path = u"d/f" + std::u16string(number.begin(), number.end());
      originals[path] = source->AddFile(path, 100 + 37 * i)->data;
    }
    int removals = 0;
    const auto check = [&] {
      for (const auto& file : originals) {
        const auto s = source->Find(file.first);
        if (s && s->data == file.second) continue;
        const auto t = target->Find(file.first);
        const auto durable = t ? target->durable.find(t.get()) : target->durable.end();
        const std::string held = !t ? std::string("<none>") : durable != target->durable.end() ? durable->second : t->data;
        EXPECT_EQ(held, file.second) << count << " files: " << WalkText(file.first) << " gone from the source";
      }
      ++removals;
    };
    target->writeCache = true;
    source->onChange = check;
    F::CopyJob job = Job(u"d");
    Make()->Move(job, nullptr, 0);
    source->onChange = nullptr;
    EXPECT_TRUE(job.queries.empty());
    EXPECT_EQ(removals, count) << "each file once";
    for (const auto& file : originals) EXPECT_EQ(DataOf(target, file.first), file.second);
    int flushes = 0;
    for (const std::string& e : *target->events) flushes += e == "target dismount" ? 1 : 0;
    EXPECT_LE(flushes, 3 + count / 256) << "one flush for a batch of removals, not one a file";
  }
}

TEST_F(InteractorWalk, SparseRouteOnExt2) {
  targetKind = 6;
  source->AddFile(u"big", 20 * kMiB);
  const std::string original = DataOf(source, u"big");
  Room(20 * kMiB, kMiB);
  cylinders = 1u << 30;
  F::CopyJob job = Job(u"big");
  Make()->Move(job, nullptr, 0);
  EXPECT_TRUE(job.specialPath.empty());
  EXPECT_EQ(DataOf(target, u"big"), original);
  // Chunks at 13 and 6 MiB, then the 6 MiB head.
  EXPECT_EQ(callback.calls, (std::vector<std::pair<uint64_t, uint64_t>>{
                        {20 * kMiB, 7 * kMiB}, {20 * kMiB, 14 * kMiB}, {20 * kMiB, 20 * kMiB}}));
  EXPECT_FALSE(source->Find(u"big"));

  // With room for one chunk: the last chunk goes to its own offset, S is
  // cut below it; the next call takes the 6 MiB chunk and then the head.
  source = std::make_shared<MemoryTree>(u'/');
  target = std::make_shared<MemoryTree>(u'/');
  source->AddFile(u"big", 20 * kMiB);
  target->AddFile(u"big", 0);
  {
    OpenInteractor interactor(Source(), Target(), nullptr, &cancel);
    interactor.SetSlots(u"big", u"big");
    interactor.WorkingJob().specialPath = u"big";
    interactor.SetDeficit(7 * kMiB);
    Fdisk::EmptyIncrementalProgressObserver quiet;
    uint32_t status = 0;
    try {
      interactor.MoveInChunks(quiet);
    } catch (const F::StatusException& e) {
      status = e.status;
    }
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(target->Find(u"big")->runs, (std::map<uint64_t, uint64_t>{{13 * kMiB, 20 * kMiB}}));
    EXPECT_EQ(source->Find(u"big")->data.size(), 13 * kMiB);
    EXPECT_EQ(interactor.GetRemaining(), 13 * kMiB);
    interactor.SetDeficit(0);
    interactor.MoveInChunks(quiet);
    EXPECT_TRUE(interactor.WorkingJob().specialPath.empty());
    EXPECT_EQ(DataOf(target, u"big"), original);
  }

  // Continuing onto a target file that is not sparse, or that cannot tell.
  for (bool answers : {true, false}) {
    source = std::make_shared<MemoryTree>(u'/');
    target = std::make_shared<MemoryTree>(u'/');
    source->AddFile(u"big", 20 * kMiB);
    target->AddFile(u"big", 8 * kMiB);
    target->answersAllocationMap = answers;
    OpenInteractor interactor(Source(), Target(), nullptr, &cancel);
    interactor.SetSlots(u"big", u"big");
    Fdisk::EmptyIncrementalProgressObserver quiet;
    EXPECT_EQ(CodeOf([&] { interactor.MoveInChunks(quiet); }), 0x103007u) << answers;
    EXPECT_EQ(source->Find(u"big")->data.size(), 20 * kMiB);
  }
}

TEST_F(InteractorWalk, MoveCarriesATreeWithItsLinksAndMetadata) {
  source->guardReadOnly = true;
  source->AddDirectory(u"a", 0700);
  source->AddFile(u"a/f", 5000)->mode = 0640;
  source->AddHardLink(u"b/h2", u"a/f");
  source->AddSymlink(u"s", u"a/f");
  source->AddFile(u"ro", 10)->attributes = 1;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "many/entry" + std::to_string(i);
    source->AddFile(std::u16string(name.begin(), name.end()), 3);
  }
  const MemoryTree before = *source;
  std::map<std::u16string, std::string> data;
  for (const auto& n : before.nodes) data[n.first] = n.second->data;
  F::CopyJob job = Job(u"");
  Make()->Move(job, nullptr, 0);
  EXPECT_TRUE(job.queries.empty());
  // Only the root is left of the source.
  EXPECT_EQ(source->nodes.size(), 1u);
  for (const auto& n : before.nodes) {
    auto moved = target->Find(n.first);
    ASSERT_TRUE(moved) << WalkText(n.first);
    EXPECT_EQ(moved->kind, n.second->kind) << WalkText(n.first);
    EXPECT_EQ(moved->data, data[n.first]) << WalkText(n.first);
    EXPECT_EQ(moved->linkTarget, n.second->linkTarget) << WalkText(n.first);
    if (!n.first.empty() && n.second->kind != 5) EXPECT_EQ(moved->mode, n.second->mode) << WalkText(n.first);
    if (n.second->kind == 0) EXPECT_EQ(moved->modification, n.second->modification) << WalkText(n.first);
  }
  // The second name is a link on the target, not a copy.
  EXPECT_EQ(target->Find(u"a/f"), target->Find(u"b/h2"));
}

TEST_F(InteractorWalk, HardLinksTheTargetCannotMake) {
  source->AddFile(u"a/f", 10);
  source->AddHardLink(u"b/g", u"a/f");
  for (bool supported : {false, true}) {
    target = std::make_shared<MemoryTree>(u'/');
    target->linksSupported = supported;
    if (supported) target->AddFile(u"b/g", 1);  // in the way: the link fails
    Traces traces;
    F::CopyJob job = Job(u"");
    Make()->Copy(job, nullptr, 0);
    EXPECT_EQ(DataOf(target, u"a/f"), DataOf(source, u"a/f"));
    const std::u16string text = u"Cannot create hardlink '/b/g' for '/a/f'.";
    const bool traced = std::any_of(Traces::Seen().begin(), Traces::Seen().end(),
                                    [&](const auto& t) { return t.first == 3 && t.second == text; });
    EXPECT_EQ(traced, supported);
  }
  // A name that is the existing one asks nothing of the target.
  const size_t events = target->events->size();
  OpenInteractor(Source(), Target(), nullptr, &cancel).CreateHardLink(u"a/f", u"a/f");
  EXPECT_EQ(target->events->size(), events);
}

TEST_F(InteractorWalk, VirtualCountersAndProgress) {
  source->AddFile(u"d/a", 4 * kMiB);
  source->AddFile(u"d/b", 6 * kMiB);
  source->AddFile(u"e/c", 16 * kMiB);
  target->capacity = 64 * kMiB;
  const uint64_t sourceFree = F::GetAvailableBytes(Source());
  F::InteractorVirtual counting(Source(), Target(), &callback, &cancel);
  F::CopyJob job = Job(u"d");
  counting.Copy(job, nullptr, 0);
  EXPECT_EQ(job.moved, 10 * kMiB);
  EXPECT_EQ(counting.GetTargetFreeSpace(), 54 * kMiB);
  EXPECT_EQ(counting.GetSourceFreeSpace(), sourceFree + 10 * kMiB);
  EXPECT_TRUE(target->events->empty());
  EXPECT_EQ(target->nodes.size(), 1u);

  callback.calls.clear();
  F::CopyJob big = Job(u"e/c");
  F::InteractorVirtual(Source(), Target(), &callback, &cancel).Copy(big, nullptr, 0);
  EXPECT_EQ(callback.calls, (std::vector<std::pair<uint64_t, uint64_t>>{
                                {16 * kMiB, 0}, {16 * kMiB, 7 * kMiB}, {16 * kMiB, 14 * kMiB}, {16 * kMiB, 16 * kMiB}}));

  F::CopyJob all = Job(u"");
  const uint64_t real = F::InteractorImpl(Source(), Target(), nullptr, &cancel).Estimate(all).bytes;
  all.moved = 5 * kMiB;
  all.pending = 1 * kMiB;
  EXPECT_EQ(F::InteractorVirtual(Source(), Target(), nullptr, &cancel).Estimate(all).bytes, real - 4 * kMiB);
  EXPECT_EQ(real, 26 * kMiB);
}

// Looking never writes: a tree of hard links and links counted on the
// virtual stage leaves the target untouched.
TEST_F(InteractorWalk, VirtualWalkOfLinksWritesNothing) {
  source->AddFile(u"a/f", 10);
  source->AddHardLink(u"b/g", u"a/f");
  source->AddSymlink(u"c/s", u"a/f");
  F::CopyJob job = Job(u"");
  Make(true)->Move(job, nullptr, 0);
  EXPECT_TRUE(job.queries.empty());
  EXPECT_EQ(target->nodes.size(), 1u);
  for (const std::string& e : *target->events) EXPECT_EQ(e.find("target"), std::string::npos) << e;
  EXPECT_EQ(source->nodes.size(), 7u);
}

// A link's source goes only once the target's tree is flushed after the
// link was made, and a walk ends with the target flushed.
TEST_F(InteractorWalk, SourcesOfLinksGoAfterTheTargetIsFlushed) {
  source->AddFile(u"a/f", 10);
  source->AddHardLink(u"b/g", u"a/f");
  source->AddSymlink(u"c/s", u"a/f");
  F::CopyJob job = Job(u"");
  Make()->Move(job, nullptr, 0);
  const std::vector<std::string>& events = *source->events;
  for (const char* made : {"target link b/g", "target symlink c/s"}) {
    const auto at = std::find(events.begin(), events.end(), made);
    ASSERT_NE(at, events.end()) << made;
    const auto flush = std::find(at, events.end(), "target dismount");
    const auto removed = std::find_if(at, events.end(), [](const std::string& e) { return e.rfind("source remove", 0) == 0; });
    EXPECT_LT(flush - events.begin(), removed - events.begin()) << made;
  }
  EXPECT_EQ(target->Find(u"a/f"), target->Find(u"b/g"));
}

TEST_F(InteractorWalk, VirtualChunkedMoveNeedsWhatTheRealOneMoves) {
  source->AddFile(u"big", 20 * kMiB);
  Room(20 * kMiB, kMiB);
  cylinders = 1u << 30;
  F::CopyJob job = Job(u"big");
  F::InteractorVirtual(Source(), Target(), &callback, &cancel).Move(job, nullptr, 0);
  // A fresh special file counts its head piece first, then whole chunks.
  EXPECT_EQ(job.specialPath, u"big");
  EXPECT_GT(job.moved, 0u);
  EXPECT_EQ(source->Find(u"big")->data.size(), 20 * kMiB);
  for (const std::string& e : *target->events) EXPECT_EQ(e.find("target"), std::string::npos) << e;
}

// Each entry comes from its folder's listing: a tree that scans its
// folders for a name would make every lookup cost as much as the folder.
// The lookups of a walk do not grow with the folder, whatever the walk
// does with its entries.
TEST_F(InteractorWalk, EntriesAreTakenFromTheirListingNotLookedUpAgain) {
  struct Row {
    const char* what;
    bool virtualOne;
    bool move;
    uint32_t sourceKind;  // 6: a kind whose hard links are counted first
  };
  const std::vector<Row> rows = {
      {"move", false, true, 4}, {"copy", false, false, 4}, {"copy with the count", false, false, 6},
      {"virtual move", true, true, 6},
  };
  for (const Row& row : rows) {
    std::vector<int> lookups;
    for (int count : {10, 400}) {
      source = std::make_shared<MemoryTree>(u'/');
      target = std::make_shared<MemoryTree>(u'/');
      sourceKind = row.sourceKind;
      for (int i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        source->AddFile(u"d/f" + std::u16string(number.begin(), number.end()), 100);
      }
      source->AddFile(u"d/sub/x", 10);
      source->AddHardLink(u"d/sub/x2", u"d/sub/x");
      source->AddSymlink(u"d/link", u"f1");
      const std::string seventh = DataOf(source, u"d/f7");
      F::CopyJob job = Job(u"d");
      std::unique_ptr<F::Interactor> interactor = Make(row.virtualOne);
      if (row.move)
        interactor->Move(job, nullptr, 0);
      else
        interactor->Copy(job, nullptr, 0);
      EXPECT_TRUE(job.queries.empty()) << row.what;
      EXPECT_EQ(DataOf(target, u"d/f7"), row.virtualOne ? "<none>" : seventh) << row.what;
      EXPECT_EQ(DataOf(source, u"d/f7"), row.move && !row.virtualOne ? "<none>" : seventh) << row.what;
      lookups.push_back(source->lookups);
    }
    EXPECT_EQ(lookups[0], lookups[1]) << row.what;
  }
}

TEST_F(InteractorWalk, VanishedEntriesAreReportedSortedOnce) {
  source->AddFile(u"d/y", 1);
  source->AddFile(u"d/x", 1);
  source->AddFile(u"d/z", 1);
  source->lookupFault[u"d/y"] = Common::kErrFileNotFound;
  source->lookupFault[u"d/x"] = Common::kErrFileNotFound;
  Traces traces;
  std::unique_ptr<F::Interactor> interactor = Make();
  F::CopyJob job = Job(u"d");
  interactor->Copy(job, nullptr, 0);
  F::CopyJob again = Job(u"d");
  interactor->Copy(again, nullptr, 0);
  const std::u16string text = std::u16string(Common::Msg(3152)) + u"\nd/x\nd/y";
  int reports = 0;
  for (const auto& t : Traces::Seen()) reports += t.first == 3 && t.second == text ? 1 : 0;
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(DataOf(target, u"d/z"), DataOf(source, u"d/z"));
}

// A failure to read an entry or a listing ends the walk with it: nothing
// unread passes for moved, and nothing is removed for it.
TEST_F(InteractorWalk, ReadFailuresStopTheWalk) {
  struct Row {
    const char* what;
    std::function<void(MemoryTree&)> fault;
    uint32_t code;
  };
  const std::vector<Row> rows = {
      {"corrupt entry", [](MemoryTree& t) { t.lookupFault[u"d/b"] = Common::kErrFileCorrupted; },
       Common::kErrFileCorrupted},
      {"listing fails", [](MemoryTree& t) { t.listingFault[u"d"] = {1, Common::kErrFileRead}; }, Common::kErrFileRead},
      {"source yields nothing", [](MemoryTree& t) { t.dryFiles.insert(u"d/b"); }, Common::kErrFileRead},
  };
  for (const Row& row : rows) {
    source = std::make_shared<MemoryTree>(u'/');
    target = std::make_shared<MemoryTree>(u'/');
    for (const char16_t* name : {u"d/a", u"d/b", u"d/c"}) source->AddFile(name, 100);
    row.fault(*source);
    F::CopyJob job = Job(u"d");
    const Common::Error error = ErrorOf([&] { Make()->Move(job, nullptr, 0); });
    EXPECT_TRUE(F::ErrorChainHas(error, row.code)) << row.what << " " << std::hex << error.Code();
    EXPECT_EQ(job.queries.size(), 1u) << row.what;
    EXPECT_TRUE(source->Find(u"d/b")) << row.what;
    EXPECT_TRUE(source->Find(u"d/c")) << row.what;
    EXPECT_TRUE(source->Find(u"d")) << row.what;
  }
}

TEST_F(InteractorWalk, NamesThatWouldLandElsewhereFailTheWalk) {
  target = std::make_shared<MemoryTree>(u'\\');
  targetKind = 10;
  source->AddFile(u"d/ok", 1);
  source->AddFile(u"d/..\\x", 1);
  F::CopyJob job = Job(u"d");
  const Common::Error error = ErrorOf([&] { Make()->Copy(job, nullptr, 0); });
  EXPECT_EQ(error.Code(), Common::kErrFileCreate);
  EXPECT_NE(error.Text().find(u"d/..\\x"), std::u16string::npos);
  for (const auto& n : target->nodes) EXPECT_EQ(n.first.find(u".."), std::u16string::npos) << WalkText(n.first);
  EXPECT_FALSE(target->Find(u"x"));
}

TEST_F(InteractorWalk, ExcludedAndFilteredEntriesStayAndDevicesKeepTheirQuery) {
  source->AddFile(u"d/keep", 10);
  source->AddFile(u"d/secret", 10)->attributes = 0x4000;
  source->AddFile(u"n/fifo", 0, 3);
  F::CopyJob job = Job(u"d");
  job.queries.push_back(F::CopyQuery(u"n", u""));
  F::SetJobExcluded(job, {u"d/keep"});
  F::SetJobFilter(job, Fdisk::WiseObject<Fdisk::FileFilter>(new Fdisk::EncryptedFileFilter()));
  EXPECT_EQ(CodeOf([&] { F::SetJobFilter(job, Fdisk::WiseObject<Fdisk::FileFilter>()); }), 0x10047Fu);
  Make()->Move(job, nullptr, 0);
  EXPECT_TRUE(source->Find(u"d/keep"));
  EXPECT_TRUE(source->Find(u"d/secret"));
  EXPECT_TRUE(source->Find(u"d"));
  EXPECT_FALSE(target->Find(u"d/keep"));
  // The excluded and filtered query is done; the one with a FIFO stays.
  ASSERT_EQ(job.queries.size(), 1u);
  EXPECT_EQ(job.queries.front().source, u"n");
  EXPECT_TRUE(source->Find(u"n/fifo"));
}

}  // namespace
