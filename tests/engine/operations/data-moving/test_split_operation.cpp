// The split operation through the stages' factories over an MBR image that
// sfdisk lays out, its source's files in a scripted tree: building counts
// the queried files once (a virtual stage takes an earlier count over, the
// real one always counts), the filters keep encrypted, compressed and the
// system's own files back and name the first two after a real success,
// the progress follows the moved bytes against the count, the real run
// reports its event before any data moves, and a cancel during the count
// builds nothing.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/trace.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/data-moving/split_file_analysis.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/split_analyze_cache.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/schemes/plain_default_parameters.h"
#include "filecopy/interactor.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_file_tree.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using ResizeTesting::Bag;
using TestSupport::CodeOf;
namespace Ops = Fdisk::Operations;
namespace Files = Fdisk::Files;
using Decorator = Ops::SplitImpl::Strategy::SplitCallbackDecorator;

constexpr uint32_t kExt2 = 6;
// This and the next are bits of the Windows file attributes, so one file can carry both at once.
constexpr uint32_t kEncrypted = 0x4000;
constexpr uint32_t kCompressed = 0x800;

// Cuts each 16-bit unit down to one char, which keeps ASCII text intact. The messages and paths
// compared here are ASCII.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The warnings the engine traces while a Warnings lives, wherever the
// threshold sends them.
class Warnings {
 public:
  // Lines left by an earlier object are dropped first, because the store is static and outlives
  // each Warnings. The sink and the tap then feed the same function, so a warning is seen whether
  // or not it passes the trace threshold.
  Warnings() {
    Take();
    Common::AddTraceSink(&Sink, nullptr, nullptr);
    Common::SetBelowThresholdTap(&Sink);
  }
  // Both registrations are taken back, so nothing more is collected after this. Lines already
  // gathered stay in the static store until the next Take.
  ~Warnings() {
    Common::SetBelowThresholdTap(nullptr);
    Common::RemoveTraceSink(&Sink);
  }
  // Swaps the store with an empty vector under the lock. The caller gets the lines gathered so
  // far, and a second call returns only what came in between.
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(Mutex());
    std::vector<std::string> lines;
    lines.swap(All());
    return lines;
  }

 private:
  // The sink is registered as a plain function without a context pointer, so it cannot reach an
  // object. The lock and the lines are therefore function statics, which are created on first use.
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& All() {
    static std::vector<std::string> lines;
    return lines;
  }
  // Lets through only engine warnings about files that could not be processed, so other traces do
  // not disturb the exact comparison of the lines. The text is tested for null before it is
  // converted, and the lock is taken just for the push.
  static void Sink(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
    if (level != Fdisk::Log::kWarningLevel || component != Fdisk::Log::kEngineComponent || text == nullptr) return;
    const std::string line = Narrow(text);
    if (line.find("cannot be processed") == std::string::npos) return;
    std::lock_guard<std::mutex> guard(Mutex());
    All().push_back(line);
  }
};

// Remembers what the image held at each event.
class EventObserver : public OperationsTesting::RecordingObserver {
 public:
  // Hash and progress count are taken before the base class records the event. A count of 0 for an
  // event means that it came before the first progress report.
  uint32_t OnEvent(uint32_t event, const Bag& data, Bag& reply) override {
    shas.push_back(OperationsTesting::Sha256(image));
    progressAtEvent.push_back(progress.size());
    return RecordingObserver::OnEvent(event, data, reply);
  }
  std::string image;
  std::vector<std::string> shas;
  std::vector<size_t> progressAtEvent;
};

// Keeps the order and the duplicates of the paths, since the tests also query the same path twice.
std::list<Fdisk::CopyFileQuery> Queries(const std::vector<std::u16string>& paths) {
  std::list<Fdisk::CopyFileQuery> queries;
  for (const std::u16string& path : paths) queries.push_back(Fdisk::CopyFileQuery{path, std::u16string()});
  return queries;
}

// The source partition at 2048 of 16384 sectors holds an ext2; its files
// are a scripted tree on every stage.
class SplitOperation : public ResizeTesting::ResizeImageTest {
 protected:
  void SetUp() override {
    ResizeTesting::ResizeImageTest::SetUp();
    OpenImages("dos", {"start=2048, size=16384, type=L\n"});
    const std::string part = dir_ / "part.img";
    // The file system is made in a file of exactly the partition's size, 16384 * 512 bytes or 8
    // MiB, so mkfs cannot reach beyond it. Its bytes are then written into the image at 2048 *
    // 512, which is 1 MiB in.
    PlatformTest::MakeSparse(part, 16384 * 512);
    const TestSupport::RunResult made = TestSupport::RunProgram({"mkfs.ext2", "-q", "-F", part}, "");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string bytes = PlatformTest::ReadAll(part);
    PlatformTest::WriteAt(images[0], 2048 * 512, bytes.data(), bytes.size());
    // Both processors are installed before Open, so they are in place when the engine first looks
    // at the partition.
    ext2_.reset(new Fakes::ScopedFakeProcessor(kExt2, ResizeTesting::SplitExt2StandIn()));
    raw_.reset(new Fakes::ScopedFakeProcessor(0));
    Open();
    // Comes last, because the tree is attached to a portion object and that exists only after
    // Open.
    tree_ = mounter_.Serve(*PortionAt(*local_, 2048), "source");
  }
  // The real stage's makers are emptied first, since the one from MoveBetweenTrees captures this
  // fixture and must not outlive it. The planning stage goes next, then the computer, and the base
  // class ends last.
  void TearDown() override {
    (void)Ops::InstallAlgorithmMakers(false, Ops::AlgorithmMakers());
    planning.reset();
    CloseLocalComputer();
    ResizeTesting::ResizeImageTest::TearDown();
  }
  // A virtual stage whose copy of the source serves the same tree.
  WiseObject<Fdisk::ComputerImpl> Planning() {
    // The copy has portion objects of its own and the mounter finds a tree by the portion's
    // address, so the shared tree has to be entered again for the copy. The result may be empty,
    // which the callers assert before they use the planning stage.
    const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
    if (copy) mounter_.trees[PortionAt(*copy, 2048).get()] = tree_;
    return copy;
  }
  // The operation's bag: the split's size, the portion and its queries
  // under "Source".
  Bag OperationBag(const Fdisk::ComputerImpl& on, const std::vector<std::u16string>& paths, uint64_t size = 8192) {
    Bag source = BagAt(on, 2048);
    (void)source.Set(Fdisk::OperationKeys::CopyFileQueryList, Queries(paths));
    // The outer bag starts as a copy of the source bag and so has the queries as well. They are
    // erased from it, so the operation can find them under "Source" alone.
    Bag bag(source);
    bag.Erase(Fdisk::OperationKeys::CopyFileQueryList.name);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, size);
    (void)bag.Set(Fdisk::OperationKeys::Source, source);
    return bag;
  }
  static Ops::SplitImpl& Impl(Ops::Split& split) { return dynamic_cast<Ops::SplitImpl&>(split); }
  // The count the operation leaves in the bag.
  static Files::CopyStatistics Counted(Ops::Split& split) {
    // Starts from an empty bag, so a cache found in it afterwards was put there by the check. If
    // none is found the expectation fails and an empty count is returned, so the caller does not
    // touch a null object.
    Bag bag;
    EXPECT_EQ(Impl(split).CheckParameters(bag).Code(), 0u);
    const WiseObject<Ops::SplitBase::AnalyzeCacheImpl> cache = Ops::SplitBase::AnalyzeCacheImpl::Find(bag);
    EXPECT_TRUE(cache);
    return cache ? cache->GetValue().statistics : Files::CopyStatistics();
  }
  // The real moves go between the scripted trees: the new part gets one
  // of its own.
  void MoveBetweenTrees() {
    // Replaces the interactor's maker and leaves the other members as constructed. The real
    // portions still go into both volumes, while reading and writing happen in the two memory
    // trees, so no file data of the ext2 is involved.
    Ops::AlgorithmMakers makers;
    makers.interactor = [this](Fdisk::StageImpl*, const WiseObject<Fdisk::PortionImpl>& from,
                               const WiseObject<Fdisk::PortionImpl>& to, Files::Callback* callback,
                               volatile bool* cancel) {
      Files::VolumeAccess a = Fakes::MemoryVolume(tree_), b = Fakes::MemoryVolume(target_);
      a.portion = from;
      b.portion = to;
      return Files::CreateInteractor(std::move(a), std::move(b), callback, cancel);
    };
    (void)Ops::InstallAlgorithmMakers(false, makers);
  }

  Fakes::ScopedTreeMounter mounter_;
  std::shared_ptr<Fakes::MemoryTree> tree_;
  // Stands for the new part and starts empty, so a file found in it was moved there by the split.
  std::shared_ptr<Fakes::MemoryTree> target_ = std::make_shared<Fakes::MemoryTree>();
  // Held by pointers, so SetUp can install them after the image is made and before Open. They are
  // released with the fixture, after TearDown has closed the computer.
  std::unique_ptr<Fakes::ScopedFakeProcessor> ext2_;
  std::unique_ptr<Fakes::ScopedFakeProcessor> raw_;
};

TEST_F(SplitOperation, AVirtualBuildTakesTheEarlierCountOverAndTheRealOneAlwaysCounts) {
  tree_->AddFile(u"docs/a", 1000);
  tree_->AddFile(u"docs/b", 3000);
  const WiseObject<Fdisk::ComputerImpl> copy = Planning();
  ASSERT_TRUE(copy);
  Bag bag = OperationBag(*copy, {u"/docs"});
  const std::unique_ptr<Ops::Split> first = planning->MakeSplit(bag, nullptr);
  // Building alone has mounted the source, which shows that the count belongs to the build and not
  // to the check or the run.
  ASSERT_EQ(mounter_.modes, std::vector<uint32_t>{Fdisk::Mount::Modes::kAutomatic});
  // The directory and its two files.
  const Files::CopyStatistics counted = Counted(*first);
  EXPECT_EQ(counted.bytes, 4000u);
  EXPECT_EQ(counted.entries, 3u);

  // The check writes the count into this bag, which is then passed to the next build.
  ASSERT_EQ(Impl(*first).CheckParameters(bag).Code(), 0u);
  ASSERT_TRUE(bag.Has(Fdisk::OperationKeys::AnalyzeCache.name));
  const std::unique_ptr<Ops::Split> second = planning->MakeSplit(bag, nullptr);
  // Still one mount, so the second build took its 4000 bytes from the cache in the bag.
  EXPECT_EQ(mounter_.modes.size(), 1u);
  EXPECT_EQ(Counted(*second).bytes, 4000u);

  // The same cache offered for other queries, or to the real stage, is
  // counted anew.
  Bag other = OperationBag(*copy, {u"/docs/a"});
  (void)other.Set(Fdisk::OperationKeys::AnalyzeCache, bag.Get(Fdisk::OperationKeys::AnalyzeCache));
  // The cache was made for "/docs" and the query is now "/docs/a". Taking the cache over would
  // give 4000 bytes here instead of 1000.
  EXPECT_EQ(Counted(*planning->MakeSplit(other, nullptr)).bytes, 1000u);
  EXPECT_EQ(mounter_.modes.size(), 2u);
  Bag real = OperationBag(*local_, {u"/docs"});
  (void)real.Set(Fdisk::OperationKeys::AnalyzeCache, bag.Get(Fdisk::OperationKeys::AnalyzeCache));
  // Built twice with the same cached count on offer, so that a single recount could not pass for
  // the rule.
  for (int i = 0; i < 2; ++i) (void)real_->MakeSplit(real, nullptr);
  // The two mounts of the virtual stage come first, then one for each real build. The real stage
  // asks for mode 1 where the virtual one asks for 2.
  EXPECT_EQ(mounter_.modes, (std::vector<uint32_t>{2, 2, 1, 1}));

  // Without queries nothing is counted and nothing mounted.
  const std::unique_ptr<Ops::Split> none = real_->MakeSplit(OperationBag(*local_, {}), nullptr);
  EXPECT_EQ(Counted(*none).bytes, 0u);
  EXPECT_EQ(Counted(*none).entries, 0u);
  // The number of mounts has not changed since the real builds, so an empty query list does not
  // even open the volume.
  EXPECT_EQ(mounter_.modes.size(), 4u);
}

TEST_F(SplitOperation, AFileUnderTwoNamesCountsOnceAndFilteredFilesCountNoBytes) {
  struct Row {
    const char* what;
    std::vector<std::u16string> queries;
    uint64_t bytes;
    uint64_t entries;
  };
  // The tree has one file under two names, one file for each reason to be kept back, and a plain
  // file beside them. The distinct sizes show from a wrong sum which file was counted.
  tree_->AddFile(u"a", 4096);
  tree_->AddHardLink(u"b", u"a");
  tree_->AddFile(u"kept/secret", 100)->attributes = kEncrypted;
  tree_->AddFile(u"kept/packed", 200)->attributes = kCompressed;
  tree_->AddFile(u"kept/plain", 300);
  // The ignore list's own path on a tree that separates with "/".
  tree_->AddFile(u"lost+found", 400);
  // Two names of one file count once, but the same path queried twice counts twice: 2 * 300 = 600
  // bytes and 2 entries. Files held back by a filter still count as entries and add no bytes, so
  // "/kept" has 4 entries and only the 300 bytes of the plain file. A path that does not exist
  // adds nothing and is no error.
  const std::vector<Row> rows{
      {"two links", {u"/a", u"/b"}, 4096, 1},
      {"one link", {u"/b"}, 4096, 1},
      {"the same path twice", {u"/kept/plain", u"/kept/plain"}, 600, 2},
      // The folder and its three files; only the plain one's bytes.
      {"filtered", {u"/kept"}, 300, 4},
      {"an ignored path", {u"/lost+found"}, 0, 1},
      {"nothing there", {u"/gone"}, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Uses the real stage, which always counts, so no row can see the result of the one before.
    const std::unique_ptr<Ops::Split> split = real_->MakeSplit(OperationBag(*local_, row.queries), nullptr);
    const Files::CopyStatistics counted = Counted(*split);
    EXPECT_EQ(counted.bytes, row.bytes);
    EXPECT_EQ(counted.entries, row.entries);
  }
}

TEST_F(SplitOperation, TheFiltersKeepBackAndCollectAsTheirOrderSays) {
  // One entry and what the filters should make of it. A file can stay behind without being
  // collected, as those on the ignore list are.
  struct Row {
    const char* what;
    std::u16string path;
    uint32_t attributes;
    bool stays;
    const char* collectedIn;  // "encrypted", "compressed" or ""
  };
  // The order of the filters shows in two rows. A file with both attributes is collected as
  // encrypted only, and an encrypted page file is still collected although the ignore list would
  // hold it back. The ignore list compares the whole path, so a pagefile.sys in another folder
  // moves.
  const std::vector<Row> rows{
      {"encrypted", u"/x/e", kEncrypted, true, "encrypted"},
      {"compressed", u"/x/c", kCompressed, true, "compressed"},
      {"both", u"/x/ec", kEncrypted | kCompressed, true, "encrypted"},
      {"no attributes kept", u"/x/n", Files::kNoAttributes, false, ""},
      {"plain", u"/x/p", 0x20, false, ""},
      {"volume information", u"\\System Volume Information", 0, true, ""},
      {"recycler", u"\\RECYCLER", 0, true, ""},
      {"page file", u"\\pagefile.sys", 0, true, ""},
      {"hibernation file", u"\\hiberfil.sys", 0, true, ""},
      {"lost and found", u"/lost+found", 0, true, ""},
      {"an ignored name elsewhere", u"/x/pagefile.sys", 0, false, ""},
      {"an encrypted ignored path", u"\\pagefile.sys", kEncrypted, true, "encrypted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // New for each row, since the collectors keep what they have matched.
    const Ops::SplitImpl::FileFiltersStorage storage;
    const WiseObject<Fdisk::CompoundFileFilter> filter = storage.MakeCompoundFilter();
    // The entry on a tree of the path's own separator, as the walk meets it.
    const char16_t separator = row.path[0];
    const auto tree = std::make_shared<Fakes::MemoryTree>(separator);
    // The tree takes paths without the leading separator, while the collectors are asked below for
    // the full path.
    const std::u16string relative = row.path.substr(1);
    tree->AddFile(relative, 1)->attributes = row.attributes;
    const Files::VolumeAccess volume = Fakes::MemoryVolume(tree);
    const WiseObject<rio_dir> directory = Files::OpenParentDirectory(volume, relative);
    const WiseObject<i_dir::iterator> entry =
        Files::GetEntryIterator(directory, Files::GetLastComponent(separator, relative));
    // A match means that the file stays behind, so true is expected for the rows that are held
    // back.
    EXPECT_EQ(filter->Match(directory, entry), row.stays);
    const std::string in = row.collectedIn;
    EXPECT_EQ(storage.GetEncrypted()->GetFiles().count(row.path), in == "encrypted" ? 1u : 0u);
    EXPECT_EQ(storage.GetCompressed()->GetFiles().count(row.path), in == "compressed" ? 1u : 0u);
  }
}

TEST_F(SplitOperation, TheDecoratorCountsEachFilesBytesFromItsSecondNoticeAndStepsShrink) {
  // Stands behind the decorator and records what it passes on, so the tests compare the converted
  // progress and not what went in.
  OperationsTesting::RecordingObserver inner;
  Bag none;
  {
    Decorator decorator(&inner, 1000);
    // The first notice of "/a" sets its starting point at 100 and reports 0. The second adds 300 -
    // 100 = 200, and the first notice of "/b" adds nothing, which leaves the sum at 200 of 1000.
    decorator.OnFileProgress(u"/a", u"/a", 0, 0, 0, 0, 100);
    decorator.OnFileProgress(u"/a", u"/a", 0, 0, 0, 0, 300);
    decorator.OnFileProgress(u"/b", u"/b", 0, 0, 0, 0, 50);
    // Plain progress and other events change nothing.
    decorator.OnProgress(5, 6);
    EXPECT_EQ(decorator.OnEvent(2, none, none), 0u);
    const std::vector<std::pair<uint64_t, uint64_t>> files{{0, 1000}, {200, 1000}, {200, 1000}};
    EXPECT_EQ(inner.progress, files);
  }
  inner.progress.clear();
  {
    Decorator decorator(&inner, 1000);
    // Each step widens the total and reports the place where it begins. The additions are 33, 54
    // and 69, so the totals are 1033, 1087 and 1156, and the places are 0, 33 and 33 + 54 = 87.
    for (uint32_t code : {0u, 1u, 0u}) (void)decorator.OnEvent(code, none, none);
    const std::vector<std::pair<uint64_t, uint64_t>> steps{{0, 1033}, {33, 1087}, {87, 1156}};
    EXPECT_EQ(inner.progress, steps);
    // Moves the place to the current total, whatever is still open, so the progress ends full even
    // if fewer bytes were reported than counted.
    decorator.ReportEnd();
    EXPECT_EQ(inner.progress.back(), std::make_pair(uint64_t(1156), uint64_t(1156)));
  }
  inner.progress.clear();
  {
    // A count of 0 bytes scales by 1, where no step adds anything.
    Decorator decorator(&inner, 0);
    // Forty steps show that the total of 1 does not grow however often a step is taken, and that
    // each step still sends a report.
    for (int i = 0; i < 40; ++i) (void)decorator.OnEvent(i % 2, none, none);
    for (const auto& report : inner.progress) EXPECT_EQ(report, std::make_pair(uint64_t(0), uint64_t(1)));
    EXPECT_EQ(inner.progress.size(), 40u);
  }
}

TEST_F(SplitOperation, ARealSuccessNamesTheFilesItCouldNotMoveOnceAndReportsItsEventFirst) {
  // Added in reverse order of name, so the sorted list expected below cannot come from the order
  // of insertion.
  tree_->AddFile(u"docs/keep/z-secret", 100)->attributes = kEncrypted;
  tree_->AddFile(u"docs/keep/a-secret", 100)->attributes = kEncrypted | kCompressed;
  tree_->AddFile(u"docs/keep/packed", 100)->attributes = kCompressed;
  tree_->AddFile(u"docs/plain", 3000);
  // Must come before the real runs, because it installs the maker that supplies the interactor for
  // their file moves.
  MoveBetweenTrees();
  const Warnings warnings;

  // Neither the virtual run nor a failed real one names anything.
  const WiseObject<Fdisk::ComputerImpl> copy = Planning();
  ASSERT_TRUE(copy);
  const std::unique_ptr<Ops::Split> planned = planning->MakeSplit(OperationBag(*copy, {u"/docs"}), nullptr);
  ASSERT_EQ(planned->Execute().Code(), 0u);
  // The size is that of the whole source partition, which leaves nothing to split, so the
  // operation refuses.
  const std::unique_ptr<Ops::Split> tooLarge = real_->MakeSplit(OperationBag(*local_, {u"/docs"}, 16384), nullptr);
  EXPECT_EQ(tooLarge->Execute().Code(), 0x103012u);
  EXPECT_EQ(CodeOf([&] { (void)tooLarge->GetNewPortion(); }), 0x101C09u);
  // This also empties the store, so the lines read after the successful run belong to that run
  // alone.
  EXPECT_TRUE(Warnings::Take().empty());

  EventObserver observer;
  observer.image = images[0];
  // Taken after the refused run and just before the real one, so it is the state the event's hash
  // has to equal.
  const std::string before = OperationsTesting::Sha256(images[0]);
  // The number is read while the source is still untouched, and the texts at the end are compared
  // with it.
  const uint32_t source = BagAt(*local_, 2048).Get(Fdisk::ObjectKeys::kPortionHandle).GetNumber();
  const std::unique_ptr<Ops::Split> split = real_->MakeSplit(OperationBag(*local_, {u"/docs"}), &observer);
  // Before the run there is no new portion. The handles throw, and so does the completed text,
  // because it has to name that portion.
  EXPECT_EQ(CodeOf([&] { (void)split->GetNewHandles(); }), 0x101C09u);
  EXPECT_EQ(CodeOf([&] { (void)Impl(*split).GetCompletedText(); }), 0x101C09u);
  const Common::Error done = split->Execute();
  ASSERT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);

  // One warning per collector that holds paths, each in path order; the
  // file both encrypted and compressed is named as encrypted only.
  const std::vector<std::string> lines = Warnings::Take();
  // Encrypted files are named first and compressed ones second. The file a-secret has both
  // attributes and appears in the first list alone.
  const std::vector<std::string> expected{
      "There are files and folders that cannot be processed because they are encrypted. These are the "
      "following:\n/docs/keep/a-secret\n/docs/keep/z-secret",
      "There are files and folders that cannot be processed because they are compressed. These are the "
      "following:\n/docs/keep/packed"};
  EXPECT_EQ(lines, expected);
  // The plain file moved, the kept ones stayed.
  EXPECT_EQ(target_->nodes.count(u"docs/plain"), 1u);
  EXPECT_EQ(tree_->nodes.count(u"docs/plain"), 0u);
  EXPECT_EQ(tree_->nodes.count(u"docs/keep/z-secret"), 1u);

  // Event 7 came first, before anything was written or reported; the last
  // report ends the scale of the counted bytes.
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 7u);
  EXPECT_EQ(observer.shas[0], before);
  // No progress had been reported when the event came, and the hash above shows that no byte of
  // the image had changed either.
  EXPECT_EQ(observer.progressAtEvent[0], 0u);
  ASSERT_FALSE(observer.progress.empty());
  // The scale is the 3000 bytes of the plain file. The three files held back, 100 bytes each, were
  // left out of the count.
  EXPECT_EQ(observer.progress.back(), std::make_pair(uint64_t(3000), uint64_t(3000)));

  // The new part is the one the table holds behind the shrunk source.
  const ObjectHandle made = split->GetNewPortion();
  // The list holds exactly the one handle that GetNewPortion returns.
  EXPECT_EQ(split->GetNewHandles(), std::list<ObjectHandle>{made});
  const WiseObject<Fdisk::PortionImpl> added = local_->FindPortion(made).Lock();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->GetExtents().begin()->GetBegin(), 8320u);
  // The model's start of 8320 is compared with what sfdisk reads back from the image, so model and
  // table have to agree.
  EXPECT_NE(Dump().find("start=        8320, size=       10240"), std::string::npos) << Dump();
  EXPECT_EQ(SchemeTests::SfdiskVerify(images[0]), "");
  EXPECT_EQ(Narrow(Impl(*split).GetCompletedText()), "The split operation for portion " + std::to_string(source) +
                                                         " completed, new portion " + std::to_string(made.GetNumber()));
  EXPECT_EQ(Narrow(Impl(*split).GetStartedText()),
            "The split operation for portion " + std::to_string(source) + " started");
  EXPECT_EQ(Narrow(Impl(*split).GetFailedText()), "The split operation for portion " + std::to_string(source) + " failed");
}

// A scheme's split that answers no analysis and whose run refuses.
class RefusingSplit : public Ops::SplitBase, public Ops::BaseVirtual {
 public:
  // Adds nothing to its bases, so both its answer to an analysis and its run are theirs. The test
  // expects the reason 0x100401 from each.
  RefusingSplit(Fdisk::StageImpl* stage, const Bag& parameters, const Bag& split)
      : SplitBase(split), BaseVirtual(stage, parameters) {}
};

TEST_F(SplitOperation, AnAlgorithmThatRefusesFailsTheCheckAndTheRunWithTheSplitsRecord) {
  const WiseObject<Fdisk::ComputerImpl> copy = Planning();
  ASSERT_TRUE(copy);
  Ops::AlgorithmMakers makers;
  int made = 0;
  // The maker counts its calls in a local variable, so it must be gone before the test returns.
  // TearDown empties only the real stage's makers, which is why the test puts the virtual ones
  // back itself.
  makers.split = [&made](Ops::AlgorithmScheme, Fdisk::StageImpl* stage, const Bag& first, const Bag& second, uint32_t,
                         const Ops::SplitTarget&) {
    ++made;
    return std::unique_ptr<Ops::SplitBase>(new RefusingSplit(stage, first, second));
  };
  (void)Ops::InstallAlgorithmMakers(true, makers);
  Bag bag = OperationBag(*copy, {});
  const std::unique_ptr<Ops::Split> split = planning->MakeSplit(bag, nullptr);
  EXPECT_EQ(made, 0) << "building makes no algorithm";

  // Without requests the check leaves the count and asks nothing.
  Bag plain = bag;
  // The check succeeds although the algorithm would refuse, because without requests it has no
  // need to make one.
  EXPECT_EQ(Impl(*split).CheckParameters(plain).Code(), 0u);
  EXPECT_TRUE(plain.Has(Fdisk::OperationKeys::AnalyzeCache.name));
  EXPECT_EQ(made, 0);
  // With requests the algorithm's refusal is the split's reason.
  Bag asking = bag;
  (void)asking.Set(Fdisk::OperationKeys::AnalyzeRequestList, std::set<Fdisk::AnalyzeRequest>{Fdisk::AnalyzeRequest{"AnalysisSize"}});
  // The request list makes the check create the algorithm and pass its refusal on, wrapped in the
  // split's own code and text.
  const Common::Error checked = Impl(*split).CheckParameters(asking);
  EXPECT_EQ(checked.Code(), 0x103012u);
  EXPECT_EQ(checked.Reason().Code(), 0x100401u);
  EXPECT_EQ(Narrow(checked.Text()), "Failed to split the volume.");
  EXPECT_EQ(made, 1);

  // Run is called directly on the implementation, and the refusal arrives as a returned error with
  // the same two codes as from the check.
  const Common::Error run = Impl(*split).Run();
  EXPECT_EQ(run.Code(), 0x103012u);
  EXPECT_EQ(run.Reason().Code(), 0x100401u);
  EXPECT_EQ(CodeOf([&] { (void)split->GetNewPortion(); }), 0x101C09u);
  // After a failure GetResult gives an empty handle, whereas GetNewPortion throws.
  EXPECT_EQ(split->GetResult(), ObjectHandle());
  (void)Ops::InstallAlgorithmMakers(true, Ops::AlgorithmMakers());
}

TEST_F(SplitOperation, NothingToMoveEstimatesOneMillisecondHere) {
  // The expected value holds for a host without Windows, so this is asserted before anything is
  // estimated.
  ASSERT_FALSE(Ops::HostHasWindows());
  const WiseObject<Fdisk::ComputerImpl> copy = Planning();
  ASSERT_TRUE(copy);
  for (const std::unique_ptr<Ops::Split>& split : {real_->MakeSplit(OperationBag(*local_, {}), nullptr),
                                                   planning->MakeSplit(OperationBag(*copy, {}), nullptr)}) {
    // Starts at 0, so the 1 compared below must have come from the call.
    uint64_t estimate = 0;
    ASSERT_EQ(CodeOf([&] { estimate = split->GetEstimate(); }), 0u);
    EXPECT_EQ(estimate, 1u);
  }
}

// A tree that raises the cancel flag once the walk lists its first folder.
class CancellingDirectory : public Fakes::MemoryDirectory {
 public:
  // The base class is initialised first and gets its own copy of the tree pointer. Only then is
  // the parameter moved into tree_, so the base does not receive an emptied pointer.
  CancellingDirectory(std::shared_ptr<Fakes::MemoryTree> tree, std::u16string path, volatile bool* flag)
      : MemoryDirectory(tree, path), tree_(std::move(tree)), flag_(flag) {}
  // Wraps the opened folder again, so the flag is also raised when a deeper folder is listed. The
  // opened folder's path is cut back to the form the tree uses, without the leading separator and
  // a trailing one, so "/docs/" becomes "docs". The inner object is used just for its path, and a
  // missing folder stays null.
  rio_dir* OpenDirectory(const char16_t* name) override {
    std::unique_ptr<rio_dir> inner(MemoryDirectory::OpenDirectory(name));
    if (!inner) return nullptr;
    std::u16string path = inner->GetPath();
    path.erase(0, 1);
    if (!path.empty() && path.back() == u'/') path.pop_back();
    return new CancellingDirectory(tree_, path, flag_);
  }
  // The flag goes up before the listing starts, so the walk gets its iterator and has to notice
  // the cancel by itself.
  i_dir::iterator* CreateIterator() override {
    *flag_ = true;
    return MemoryDirectory::CreateIterator();
  }

 private:
  std::shared_ptr<Fakes::MemoryTree> tree_;
  // Not owned. It points to the global flag below, which lives longer than any directory.
  volatile bool* flag_;
};

// The flag and the tree are globals because the mounter is made by a lambda without captures and
// has no other way to reach them.
volatile bool g_cancel = false;
std::shared_ptr<Fakes::MemoryTree> g_cancelTree;

class CancellingMounter : public Fdisk::Mount::Mounter {
 public:
  // Serves the same tree for whatever portion and mode it is asked, so one mounter does for both
  // stages.
  std::unique_ptr<rio_dir> Mount(const WiseObject<Fdisk::Portion>&, uint32_t, bool) override {
    return std::unique_ptr<rio_dir>(new CancellingDirectory(g_cancelTree, u"", &g_cancel));
  }
  std::unique_ptr<rio_dir> OpenDirectory(const WiseObject<Fdisk::OperatingSystem>&, const std::u16string&, uint32_t,
                                         bool) override {
    return nullptr;
  }
};

TEST_F(SplitOperation, ACancelDuringTheCountBuildsNothing) {
  tree_->AddFile(u"docs/a", 1000);
  g_cancelTree = tree_;
  // Set after SetUp has opened the computer, so the builds below get their mounter from this
  // maker.
  Fdisk::Mount::Mounter::SetMaker([] { return std::shared_ptr<Fdisk::Mount::Mounter>(new CancellingMounter()); });
  for (bool virtualStage : {false, true}) {
    SCOPED_TRACE(virtualStage ? "virtual" : "real");
    // Lowered for each stage, because the walk of the round before has left it raised.
    g_cancel = false;
    // Has to come before the stage is chosen below, since Planning creates the planning stage that
    // is dereferenced there.
    const WiseObject<Fdisk::ComputerImpl> on = virtualStage ? Planning() : local_;
    ASSERT_TRUE(on);
    Bag bag = OperationBag(*on, {u"/docs"});
    (void)bag.Set(Fdisk::PartitionCreationKeys::kCancelFlag, static_cast<bool volatile*>(&g_cancel));
    std::unique_ptr<Ops::Split> split;
    Fdisk::StageImpl& stage = virtualStage ? *planning : *real_;
    // The cancel is thrown out of the factory itself, so the assignment does not take place and
    // split stays empty. The raised flag checked next shows that the walk had reached a listing
    // and the build did not fail earlier.
    EXPECT_EQ(CodeOf([&] { split = stage.MakeSplit(bag, nullptr); }), 0x103030u);
    EXPECT_TRUE(g_cancel);
    EXPECT_FALSE(split);
  }
  // Lets go of the tree, which a global would otherwise hold beyond this test.
  g_cancelTree.reset();
}

}  // namespace
