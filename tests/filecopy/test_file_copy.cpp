// The file copy's filters, its request and the two interactors over
// scripted file trees: what a batch moves under its budget, what it leaves
// alone, in which order it writes, flushes and removes, and how it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filecopy/copy_request.h"
#include "filecopy/file_filters.h"
#include "filecopy/interactor.h"
#include "tests/fakes/fake_file_tree.h"
#include "tests/fakes/fake_mounter.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::WiseObject;
using Fdisk::Files::CopyQuery;
using Fdisk::Files::CopyRequest;
using Fdisk::Files::FileEntry;
using Fakes::ScriptedFileTree;
using TestSupport::CodeOf;

FileEntry File(const std::u16string& path, uint32_t attributes) {
  FileEntry entry;
  entry.path = path;
  entry.name = ScriptedFileTree::Name(path);
  entry.attributes = attributes;
  return entry;
}

TEST(FileFilters, EachFilterMatchesItsOwnFiles) {
  struct Case {
    std::u16string path;
    uint32_t attributes;
    bool encrypted, compressed, ignored;
  };
  const std::vector<Case> cases{
      {u"/plain", 0, false, false, false},
      {u"/secret", 0x4000, true, false, false},
      {u"/packed", 0x800, false, true, false},
      {u"/both", 0x4800, true, true, false},
      {u"/unknown", 0xFFFFFFFF, false, false, false},
      {u"\\pagefile.sys", 0, false, false, true},
      {u"\\hiberfil.sys", 0, false, false, true},
      {u"\\System Volume Information", 0, false, false, true},
      {u"\\RECYCLER", 0, false, false, true},
      {u"/lost+found", 0, false, false, true},
      {u"/pagefile.sys", 0, false, false, false},
      {u"\\lost+found", 0, false, false, false},
  };
  Fdisk::EncryptedFileFilter encrypted;
  Fdisk::CompressedFileFilter compressed;
  Fdisk::GlobalIgnoreFileFilter ignored;
  Fdisk::NullFileFilter none;
  for (const Case& c : cases) {
    const FileEntry entry = File(c.path, c.attributes);
    EXPECT_EQ(encrypted.Match(u"/", entry), c.encrypted) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(compressed.Match(u"/", entry), c.compressed) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(ignored.Match(u"/", entry), c.ignored) << std::string(c.path.begin(), c.path.end());
    EXPECT_FALSE(none.Match(u"/", entry));
  }
}

// The compound asks in order and stops at the first match, so a file both
// encrypted and compressed is collected as encrypted only, and an ignored
// system file with an attribute is still collected.
TEST(FileFilters, TheCompoundStopsAtTheFirstMemberAndTheCollectorsKeepSortedPaths) {
  WiseObject<Fdisk::FileCollectingFilter> encrypted(
      new Fdisk::FileCollectingFilter(WiseObject<Fdisk::FileFilter>(new Fdisk::EncryptedFileFilter())));
  WiseObject<Fdisk::FileCollectingFilter> compressed(
      new Fdisk::FileCollectingFilter(WiseObject<Fdisk::FileFilter>(new Fdisk::CompressedFileFilter())));
  Fdisk::CompoundFileFilter compound;
  compound.Add(WiseObject<Fdisk::FileFilter>(encrypted));
  compound.Add(WiseObject<Fdisk::FileFilter>(compressed));
  compound.Add(WiseObject<Fdisk::FileFilter>(new Fdisk::GlobalIgnoreFileFilter()));

  EXPECT_TRUE(compound.Match(u"/", File(u"/z-secret", 0x4000)));
  EXPECT_TRUE(compound.Match(u"/", File(u"/a-secret", 0x4000)));
  EXPECT_TRUE(compound.Match(u"/", File(u"/both", 0x4800)));
  EXPECT_TRUE(compound.Match(u"/", File(u"/packed", 0x800)));
  EXPECT_TRUE(compound.Match(u"\\", File(u"\\pagefile.sys", 0x800)));
  EXPECT_TRUE(compound.Match(u"/", File(u"/lost+found", 0)));
  EXPECT_FALSE(compound.Match(u"/", File(u"/plain", 0)));
  EXPECT_FALSE(compound.Match(u"/", File(u"/plain", 0)));

  const std::set<std::u16string> secret{u"/a-secret", u"/both", u"/z-secret"};
  const std::set<std::u16string> packed{u"/packed", u"\\pagefile.sys"};
  EXPECT_EQ(encrypted->GetFiles(), secret);
  EXPECT_EQ(compressed->GetFiles(), packed);
}

TEST(CopyRequestTest, QueriesStatisticsAndTheFilterGuard) {
  EXPECT_EQ(CopyQuery(u"", u"/to").source, u"/");
  EXPECT_EQ(CopyQuery(u"/from", u"/to").destination, u"/to");
  EXPECT_TRUE(CopyQuery(u"/from", u"/to").source8.empty());

  Fdisk::Files::CopyStatistics statistics{100, 3};
  statistics.Add(Fdisk::Files::CopyStatistics{20, 2});
  EXPECT_EQ(statistics.bytes, 120u);
  EXPECT_EQ(statistics.entries, 5u);
  EXPECT_EQ(statistics.Estimate(10), 170u);
  statistics.Clear();
  EXPECT_EQ(statistics.Estimate(10), 0u);

  CopyRequest request;
  ASSERT_TRUE(request.GetFilter());
  EXPECT_FALSE(request.GetFilter()->Match(u"/", File(u"/secret", 0x4000)));
  EXPECT_EQ(CodeOf([&] { request.SetFilter(WiseObject<Fdisk::FileFilter>()); }), 0x10047Fu);
  EXPECT_TRUE(request.GetFilter());
}

// The copy walks and changes the mounted tree: a tree that only opens
// directories is refused, and the mounter's own failure passes on.
TEST(MountVolumeTest, AnyMountedRootServesTheWalkAndMountFailuresPassOn) {
  Fdisk::Files::VolumeAccess access;
  {
    // The walk goes through the directory interfaces: a root that offers
    // no batch walking is kept, only the batch copy needs more of it.
    Fakes::ScopedFakeMounter plain;
    EXPECT_EQ(CodeOf([&] { Fdisk::Files::MountVolume(access, WiseObject<Fdisk::PortionImpl>(), 0, 1); }), 0u);
    EXPECT_TRUE(access.root);
    EXPECT_FALSE(access.Tree());
    ASSERT_EQ(plain.log.calls.size(), 1u);
    EXPECT_EQ(plain.log.calls[0].mode, 1u);
  }
  Fakes::ScopedTreeMounter trees;
  EXPECT_EQ(CodeOf([&] { Fdisk::Files::MountVolume(access, WiseObject<Fdisk::PortionImpl>(), 0, 2); }), 0x104002u);
  EXPECT_EQ(trees.modes, std::vector<uint32_t>{2});
  EXPECT_FALSE(access.Tree());
}

// Two scripted trees and interactors over them.
class InteractorTest : public ::testing::Test {
 protected:
  InteractorTest() {
    source->name = "source";
    target->name = "target";
    target->events = source->events;
  }
  Fdisk::Files::VolumeAccess Access(const std::shared_ptr<ScriptedFileTree>& tree) {
    Fdisk::Files::VolumeAccess access;
    access.root.reset(new Fakes::ScriptedDirectory(tree));
    return access;
  }
  std::unique_ptr<Fdisk::Files::Interactor> Make(bool virtualMove) {
    return virtualMove ? Fdisk::Files::CreateBatchInteractorVirtual(Access(source), Access(target), nullptr, &cancel)
                       : Fdisk::Files::CreateBatchInteractor(Access(source), Access(target), nullptr, &cancel);
  }
  CopyRequest Request(const std::u16string& from = u"", const std::u16string& to = u"") {
    CopyRequest request;
    request.SetQueries({CopyQuery(from, to)});
    return request;
  }
  std::vector<std::string>& Events() { return *source->events; }

  std::shared_ptr<ScriptedFileTree> source = std::make_shared<ScriptedFileTree>();
  std::shared_ptr<ScriptedFileTree> target = std::make_shared<ScriptedFileTree>();
  volatile bool cancel = false;
};

TEST_F(InteractorTest, ABatchMovesFilesInPathOrderUntilTheNextWouldPassTheBudget) {
  struct Case {
    uint64_t budget;
    std::vector<std::u16string> moved;
  };
  const std::vector<Case> cases{
      {0, {u"/a", u"/b", u"/d/c", u"/d/e"}},
      {2500, {u"/a", u"/b"}},
      {3000, {u"/a", u"/b", u"/d/c", u"/d/e"}},
      {999, {}},
  };
  for (const Case& c : cases) {
    source = std::make_shared<ScriptedFileTree>();
    target = std::make_shared<ScriptedFileTree>();
    source->AddFile(u"/b", 1000);
    source->AddFile(u"/a", 1000);
    source->AddFile(u"/d/c", 1000);
    source->AddFile(u"/d/e", 0);
    const std::string before = source->nodes[u"/d/c"].data;
    CopyRequest request = Request();
    std::unique_ptr<Fdisk::Files::Interactor> interactor = Make(false);
    interactor->Move(request, nullptr, c.budget);
    EXPECT_EQ(target->Files(), c.moved) << c.budget;
    for (const std::u16string& path : c.moved) EXPECT_EQ(source->nodes.count(path), 0u);
    if (!c.moved.empty() && c.moved.size() > 2) EXPECT_EQ(target->nodes[u"/d/c"].data, before);
    const Fdisk::Files::CopyStatistics left = interactor->Count(request);
    EXPECT_EQ(left.entries, 4 - c.moved.size()) << c.budget;
    EXPECT_EQ(request.Moved().entries, c.moved.size());
  }
}

// A file's copy reaches the target's device before the source's goes.
TEST_F(InteractorTest, TheTargetIsFlushedBeforeEachSourceFileIsRemoved) {
  source->AddFile(u"/a", 10);
  source->AddFile(u"/b", 10);
  CopyRequest request = Request();
  Make(false)->Move(request, nullptr, 0);
  const std::vector<std::string> expected{"target write /a", "target flush", "source remove /a",
                                          "target write /b", "target flush", "source remove /b", "source flush"};
  EXPECT_EQ(Events(), expected);
}

TEST_F(InteractorTest, TheDestinationReplacesTheQueriedFolderAndFilteredOrIgnoredFilesStay) {
  source->AddFile(u"/d/c", 10);
  source->AddFile(u"/d/sub/f", 10);
  source->AddFile(u"/d/secret", 10, 0x4000);
  source->AddFile(u"/d/skip.me", 10);
  source->AddFile(u"/other", 10);
  CopyRequest request = Request(u"/d", u"/new");
  WiseObject<Fdisk::FileCollectingFilter> collector(
      new Fdisk::FileCollectingFilter(WiseObject<Fdisk::FileFilter>(new Fdisk::EncryptedFileFilter())));
  request.SetFilter(WiseObject<Fdisk::FileFilter>(collector));
  request.SetIgnoreList({u"skip.me"});
  std::unique_ptr<Fdisk::Files::Interactor> interactor = Make(false);
  EXPECT_EQ(interactor->Count(request).entries, 2u);
  interactor->Move(request, nullptr, 0);
  EXPECT_EQ(target->Files(), (std::vector<std::u16string>{u"/new/c", u"/new/sub/f"}));
  EXPECT_EQ(source->Files(), (std::vector<std::u16string>{u"/d/secret", u"/d/skip.me", u"/other"}));
  EXPECT_EQ(collector->GetFiles(), std::set<std::u16string>{u"/d/secret"});
}

// "." is the volume's root: the whole source goes below the destination.
TEST_F(InteractorTest, ADotQueriesTheWholeVolume) {
  source->AddFile(u"/a", 10);
  source->AddFile(u"/d/b", 10);
  CopyRequest request = Request(u".", u"/merged");
  std::unique_ptr<Fdisk::Files::Interactor> interactor = Make(false);
  EXPECT_EQ(interactor->Count(request).entries, 2u);
  interactor->Move(request, nullptr, 0);
  EXPECT_EQ(target->Files(), (std::vector<std::u16string>{u"/merged/a", u"/merged/d/b"}));
  EXPECT_TRUE(source->Files().empty());
}

TEST_F(InteractorTest, AFileUnderTwoNamesCountsOnceAndArrivesAsALink) {
  source->AddFile(u"/one", 100, 0, "id7", 2);
  source->AddFile(u"/two", 100, 0, "id7", 2);
  source->AddFile(u"/three", 50);
  CopyRequest request = Request();
  std::unique_ptr<Fdisk::Files::Interactor> interactor = Make(false);
  const Fdisk::Files::CopyStatistics counted = interactor->Count(request);
  EXPECT_EQ(counted.bytes, 150u);
  EXPECT_EQ(counted.entries, 2u);
  interactor->Move(request, nullptr, 0);
  EXPECT_TRUE(source->Files().empty());
  EXPECT_EQ(target->nodes[u"/two"].entry.linkCount, 2u);
  EXPECT_EQ(target->UsedBytes(), 150u);
  EXPECT_NE(std::find(Events().begin(), Events().end(), "target link /two"), Events().end());
}

TEST_F(InteractorTest, AFullTargetOrACancelStopsTheBatchAndKeepsWhatMoved) {
  source->AddFile(u"/a", 100);
  source->AddFile(u"/b", 100);
  target->capacity = 150;
  CopyRequest request = Request();
  std::unique_ptr<Fdisk::Files::Interactor> interactor = Make(false);
  try {
    interactor->Move(request, nullptr, 0);
    ADD_FAILURE() << "a full target must fail";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x40004u);
    EXPECT_EQ(std::u16string(error.Text()), u"Not enough free space to write the file.");
  }
  EXPECT_EQ(target->Files(), std::vector<std::u16string>{u"/a"});
  EXPECT_EQ(source->Files(), std::vector<std::u16string>{u"/b"});

  cancel = true;
  EXPECT_EQ(CodeOf([&] { interactor->Move(request, nullptr, 0); }), 0x103030u);
  EXPECT_EQ(CodeOf([&] { interactor->Count(request); }), 0x103030u);
  EXPECT_EQ(source->Files(), std::vector<std::u16string>{u"/b"});
}

// The virtual interactor writes nothing; the request remembers what it
// took over, so a later count leaves that out.
TEST_F(InteractorTest, TheVirtualMoveWritesNothingAndTheNextCountCoversTheRest) {
  source->AddFile(u"/a", 100);
  source->AddFile(u"/b", 100);
  source->AddFile(u"/c", 100);
  target->capacity = 1000;
  CopyRequest request = Request();
  std::unique_ptr<Fdisk::Files::Interactor> interactor = Make(true);
  interactor->Move(request, nullptr, 200);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(source->Files().size(), 3u);
  EXPECT_TRUE(target->Files().empty());
  const Fdisk::Files::CopyStatistics left = interactor->Count(request);
  EXPECT_EQ(left.bytes, 100u);
  EXPECT_EQ(left.entries, 1u);
  target->capacity = 50;
  EXPECT_EQ(CodeOf([&] { interactor->Move(request, nullptr, 0); }), 0x40004u);
}

}  // namespace

namespace {

// A split's count: directories count as entries, filtered files count
// without bytes, a file's further names count nothing, a path walked
// before counts nothing, and a raised cancel flag stops the walk.
TEST(AnalyzeTreeTest, EntriesBytesLinksAndCancel) {
  const auto tree = std::make_shared<ScriptedFileTree>();
  tree->AddFile(u"/d/a", 100);
  tree->AddFile(u"/d/e", 200, Fdisk::Files::kEncryptedAttribute);
  tree->AddFile(u"/d/sub/one", 4096, 0, "id", 2);
  tree->AddFile(u"/d/sub/two", 4096, 0, "id", 2);
  tree->AddFile(u"/other", 7);
  struct Row {
    const char* what;
    std::vector<std::u16string> paths;  // walked with one visited set
    uint64_t bytes;
    uint64_t entries;
  };
  const std::vector<Row> rows{
      {"a folder", {u"/d"}, 100 + 4096, 1 + 2 + 1 + 1},
      {"a file", {u"/d/a"}, 100, 1},
      {"a filtered file", {u"/d/e"}, 0, 1},
      {"trailing separator", {u"/d/sub/"}, 4096, 2},
      {"the root", {u"."}, 100 + 4096 + 7, 1 + 1 + 2 + 1 + 1 + 1},
      {"twice", {u"/d/a", u"/d/a"}, 100, 1},
      {"a file inside a folder walked", {u"/d", u"/d/a"}, 100 + 4096, 5},
      {"nothing there", {u"/none"}, 0, 0},
  };
  Fakes::ScriptedDirectory root(tree);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fdisk::EncryptedFileFilter filter;
    Fdisk::Files::SharedFileMap links;
    std::set<std::u16string> visited;
    Fdisk::Files::CopyStatistics totals;
    for (const std::u16string& path : row.paths)
      totals.Add(Fdisk::Files::AnalyzeTree(root, path, &filter, links, nullptr, visited));
    EXPECT_EQ(totals.bytes, row.bytes);
    EXPECT_EQ(totals.entries, row.entries);
  }
  Fdisk::Files::SharedFileMap links;
  std::set<std::u16string> visited;
  (void)Fdisk::Files::AnalyzeTree(root, u"/d/sub", nullptr, links, nullptr, visited);
  ASSERT_EQ(links.count("id"), 1u);
  EXPECT_EQ(links["id"].met, 2u);
  EXPECT_EQ(links["id"].size, 4096u);
  volatile bool cancel = true;
  visited.clear();
  EXPECT_EQ(CodeOf([&] { (void)Fdisk::Files::AnalyzeTree(root, u"/d", nullptr, links, &cancel, visited); }),
            0x103030u);
}

// Below /loop every directory holds one more, "again": with `id` each is
// /loop itself come again; without ids the tree nests without end.
class EndlessDirectory : public Fakes::ScriptedDirectory {
 public:
  EndlessDirectory(std::shared_ptr<ScriptedFileTree> tree, std::string id)
      : ScriptedDirectory(std::move(tree)), id_(std::move(id)) {}
  bool List(const std::u16string& path, std::vector<FileEntry>& entries) override {
    if (path.rfind(u"/loop", 0) != 0) return ScriptedDirectory::List(path, entries);
    FileEntry again;
    again.path = path + u"/again";
    again.name = u"again";
    again.directory = true;
    again.fileId = id_;
    entries.push_back(again);
    return true;
  }

 private:
  std::string id_;
};

// The count, the split's count and the move all end at a directory met
// again on its own path, or at the bound of the depth, naming it.
TEST_F(InteractorTest, ALoopingOrEndlessTreeStopsEveryWalkNamingTheDirectory) {
  const struct {
    const char* what;
    std::string id;
    const char16_t* named;
  } cases[] = {
      {"a directory met again", "L", u"/loop/again: the directory comes again on its own path (it is /loop)"},
      {"no ids", "", u"directories nest deeper than 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    source = std::make_shared<ScriptedFileTree>();
    target = std::make_shared<ScriptedFileTree>();
    source->AddFile(u"/a", 10);
    source->AddDirectory(u"/loop");
    source->nodes[u"/loop"].entry.fileId = c.id;
    EndlessDirectory tree(source, c.id);
    const auto named = [&](const Common::Error& e) {
      EXPECT_EQ(e.Code(), Common::kErrFileCorrupted);
      EXPECT_NE(e.Text().find(c.named), std::u16string::npos);
    };
    Fdisk::Files::SharedFileMap links;
    std::set<std::u16string> visited;
    named(TestSupport::ErrorOf([&] { (void)Fdisk::Files::AnalyzeTree(tree, u"/", nullptr, links, nullptr, visited); }));
    Fdisk::Files::VolumeAccess from;
    from.root.reset(new EndlessDirectory(source, c.id));
    const std::unique_ptr<Fdisk::Files::Interactor> interactor =
        Fdisk::Files::CreateBatchInteractor(std::move(from), Access(target), nullptr, &cancel);
    CopyRequest request = Request();
    named(TestSupport::ErrorOf([&] { (void)interactor->Count(request); }));
    named(TestSupport::ErrorOf([&] { interactor->Move(request, nullptr, 1000); }));
    EXPECT_EQ(target->Files(), std::vector<std::u16string>{u"/a"});
  }
}

}  // namespace
