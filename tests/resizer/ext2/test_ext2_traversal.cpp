// The filter's walk of the tree: what it keeps is exactly what the filter
// chose (with every folder on the way and the blocks of nothing else), and
// a copy that keeps only that passes e2fsck with the rest gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/fakes/fake_snapshot_volume.h"
#include "tests/resizer/ext2/ext2_selection_support.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/resizer/ext2/ext2_walk_support.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace Ext2TestSupport;
using namespace Ext2SelectionSupport;
using namespace Ext2WalkSupport;

constexpr uint64_t kMiB = 1024 * 1024;

// IsDirectory returns an attribute value and not a bool, so folders are told by comparing with
// 0x80.
bool IsFolder(BackupFileInfo& entry) { return entry.IsDirectory() == 0x80; }

// One filter and what it should leave. As the cases use them, the answers mean: 0 keeps the entry
// alone, 1 keeps a folder and goes into it, 2 keeps it with all below, 3 leaves it out, and 4 goes
// into a folder but keeps it only if something below is kept.
struct Selection {
  const char* name;
  Answer decide;
  // Beside the reserved inodes and lost+found.
  std::vector<std::string> kept;
  std::vector<std::string> gone;
  // Set when nothing is left out, so that the selection can also be held against the volume's own
  // count of inodes in use.
  bool everything;
};

// Paths of the tree that MakeSelectionTree builds. One added to that tree has to be listed here as
// well, or the comparison of the inode sets fails.
const std::vector<std::string> kKeepTree = {"/keep",      "/keep/a",    "/keep/sub",       "/keep/sub/c",
                                            "/keep/shared", "/keep/fast", "/keep/slow", "/keep/attributed"};
// The folders /drop and /drop/deeper are left out of this list because one selection keeps them
// while their files go. A second name of /keep/shared must not be listed either: its blocks stay
// kept through the other name, and the check for cleared blocks would fail.
const std::vector<std::string> kDropTree = {"/drop/x", "/drop/deeper/y", "/drop/attributed", "/drop/plain"};

// Takes the first list by value, so the shared constants are not changed.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first two selections reach the same result by different answers: one takes /keep whole, the
// other enters all folders and lets the files decide. In the fourth no file is kept, so the
// folders answered with 4 vanish too and just the reserved inodes remain.
std::vector<Selection> Selections() {
  return {
      {"the keep folder with all below it",
       [](BackupFileInfo& e) { return PathOf(e) == "/keep" ? 2 : 3; }, kKeepTree,
       Join(kDropTree, {"/drop", "/drop/deeper"}), false},
      {"folders kept when something below is",
       [](BackupFileInfo& e) { return IsFolder(e) ? 4 : StartsWith(PathOf(e), "/keep/") ? 0 : 3; }, kKeepTree,
       Join(kDropTree, {"/drop", "/drop/deeper"}), false},
      {"folders entered and kept, files of keep only",
       [](BackupFileInfo& e) { return IsFolder(e) ? 1 : StartsWith(PathOf(e), "/keep/") ? 0 : 3; },
       Join(kKeepTree, {"/drop", "/drop/deeper"}), kDropTree, false},
      {"no file anywhere", [](BackupFileInfo& e) { return IsFolder(e) ? 4 : 3; }, {},
       Join(Join(kKeepTree, kDropTree), {"/drop", "/drop/deeper"}), false},
      {"everything", [](BackupFileInfo&) { return 2; }, Join(kKeepTree, Join(kDropTree, {"/drop", "/drop/deeper"})),
       {}, true},
  };
}

// The block must not be smaller than the sector, so the volume with 4096-byte sectors has
// 4096-byte blocks.
struct Volume {
  const char* name;
  const char* type;
  uint32_t blockSize;
  uint32_t sectorSize;
};

class FilterWalk : public ::testing::TestWithParam<Volume> {};

// Each selection is checked twice: first the inodes and blocks the walk reports on the untouched
// image, then a copy reduced to that selection, as e2fsck and debugfs see it.
TEST_P(FilterWalk, KeepsExactlyTheChosenFilesAndACopyOfThemIsClean) {
  const Volume& v = GetParam();
  TestSupport::TempDir dir("ext2-walk");
  // False when the tree was built without extended attributes; the sharing of an attribute block
  // is then left out of the test.
  const bool attributes = MakeSelectionTree(dir.Path() + "/tree");
  WriteFile(dir.Path() + "/tree/drop/plain", "");
  const std::string image = MakeImage(dir.Path(), "walk", 24 * kMiB,
                                      {"-t", v.type, "-b", std::to_string(v.blockSize), "-d", dir.Path() + "/tree"});
  if (attributes) {
    // /drop/plain shares the attribute block of /keep/attributed, counted
    // twice: a selection of both reaches the block twice.
    const std::string out = Debugfs(image, "stat /keep/attributed");
    // The match keeps iterators into the string it searched, so debugfs's output has to stay in a
    // named variable until the last use of m.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(File ACL: (\d+))")));
    ASSERT_NE(std::stoull(m[1]), 0u) << "the attribute went inside the inode";
    TestSupport::RunProgram({"debugfs", "-w", "-R", "sif /drop/plain file_acl " + m[1].str(), image});
    // An inode counts its blocks in units of 512 bytes, and the attribute block belongs to that
    // count: 2 for blocks of 1024 bytes, 8 for 4096.
    TestSupport::RunProgram({"debugfs", "-w", "-R", "sif /drop/plain blocks " + std::to_string(v.blockSize / 512), image});
    std::vector<uint8_t> two(4);
    Common::PutLE32(two.data(), 2);
    // The reference count follows the 4-byte magic at the start of the attribute block. It has to
    // say 2, or e2fsck would object to the second owner.
    WriteBytes(image, std::stoull(m[1]) * v.blockSize + 4, two);
  }
  // Shows that the sharing made by hand is valid, so later complaints can be put down to the
  // reduced copy.
  ASSERT_EQ(E2fsckComplaints(image), "");
  const uint32_t kind = std::string(v.type) == "ext3" ? 5 : 6;
  const std::string before = Sha256(image);
  const auto fields = DumpFields(image);
  const uint64_t inUse = Number(fields, "Inode count") - Number(fields, "Free inodes");
  std::set<uint32_t> reserved;
  // Inodes 1 to 10 are reserved, with the root folder as 2, and 11 is lost+found. They belong to
  // every expected selection, whatever the filter answers.
  for (uint32_t n = 1; n <= 11; ++n) reserved.insert(n);

  for (const Selection& s : Selections()) {
    SCOPED_TRACE(s.name);
    const Walk walk = RunWalk(image, kind, s.decide, v.sectorSize);
    ASSERT_EQ(walk.error, "");
    EXPECT_EQ(walk.writes, 0u);
    EXPECT_EQ(Sha256(image), before);
    EXPECT_EQ(walk.contexts, std::set<uint32_t>{0x5EED});
    // This means the one in the root. A folder of that name further down is asked about like any
    // other, as the edge cases below show.
    for (const std::string& path : walk.asked) EXPECT_NE(path, "/lost+found") << "lost+found is never asked about";
    std::set<uint32_t> expected = reserved;
    // A set, since several names may lead to the same inode, which is then expected once.
    for (const std::string& path : s.kept) expected.insert(InodeOf(image, path));
    if (s.everything) {
      // The count comes from the superblock and not from the lists above, so a file that both the
      // lists and the walk missed would show here.
      EXPECT_EQ(walk.selected.size(), inUse);
    }
    EXPECT_EQ(walk.selected, expected);
    // A fast link and an empty file have no blocks.
    const auto hasBlocks = [](const std::string& path) { return path != "/keep/fast" && path != "/drop/plain"; };
    for (const std::string& path : s.kept) {
      if (hasBlocks(path)) {
        EXPECT_TRUE(AllSet(*walk.blocks, BlocksOf(image, path))) << path << " kept without its blocks";
      }
    }
    for (const std::string& path : s.gone) {
      // With attributes, the one block of /drop/plain is that of /keep/attributed. It rightly
      // stays set when the first is left out and the second kept, so the check would fail for no
      // reason.
      if (!hasBlocks(path)) continue;
      EXPECT_TRUE(NoneSet(*walk.blocks, BlocksOf(image, path))) << path << " left out with its blocks";
    }

    // The copy of the selection.
    const std::string copy = dir.Path() + "/copy";
    // A fresh copy for each selection, because KeepOnly changes the volume and the image has to
    // stay whole for the next walk.
    TestSupport::ToolOutput({"cp", "--sparse=always", image, copy});
    const FixRun fix = KeepOnly(copy, kind, walk.selected, v.sectorSize);
    ASSERT_EQ(fix.error, "");
    EXPECT_EQ(E2fsckComplaints(copy), "");
    // debugfs prints "Inode:" when the path resolves, so the word tells whether the name is still
    // there.
    for (const std::string& path : s.kept) EXPECT_NE(Debugfs(copy, "stat " + path).find("Inode:"), std::string::npos) << path;
    for (const std::string& path : s.gone)
      EXPECT_EQ(Debugfs(copy, "stat " + path).find("Inode:"), std::string::npos) << path << " is still there";
    const bool sharedKept = std::find(s.kept.begin(), s.kept.end(), "/keep/shared") != s.kept.end();
    // The link from /drop goes with it.
    const bool dropGone = std::find(s.gone.begin(), s.gone.end(), "/drop") != s.gone.end();
    if (sharedKept) {
      // When the folders of drop stay, the count stays 2 although the filter turned down the name
      // below them: the inode is kept through /keep/shared, and the other entry still leads to it.
      EXPECT_EQ(LinksOf(copy, "/keep/shared"), dropGone ? 1u : 2u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FilterWalk,
                         ::testing::Values(Volume{"ext2_1k", "ext2", 1024, 512}, Volume{"ext2_4k", "ext2", 4096, 512},
                                           Volume{"ext3_1k", "ext3", 1024, 512},
                                           Volume{"ext3_4k_sectors_4k", "ext3", 4096, 4096}),
                         [](const ::testing::TestParamInfo<Volume>& info) { return std::string(info.param.name); });

// The rules of the walk on a tree made for each of them.
TEST(FilterWalkEdges, FoldersOnTheWayLostAndFoundAndAnswersOutOfRange) {
  TestSupport::TempDir dir("ext2-walk-edges");
  const std::string tree = dir.Path() + "/tree";
  // The folder /a/lost+found is an ordinary one that merely bears the name, and /a/b/empty gives a
  // folder that has nothing below it to be kept for.
  TestSupport::ToolOutput({"mkdir", "-p", tree + "/a/b/c", tree + "/a/b/empty", tree + "/a/lost+found", tree + "/z"});
  WriteFile(tree + "/a/b/c/deep", Pattern(9000, 7));
  WriteFile(tree + "/a/other", Pattern(3000, 8));
  WriteFile(tree + "/z/one", Pattern(100, 9));
  // Gives one inode two names in different folders. mke2fs -d carries the hard link over into the
  // image.
  link((tree + "/z/one").c_str(), (tree + "/a/one").c_str());
  const std::string image = MakeImage(dir.Path(), "edges", 8 * kMiB, {"-t", "ext2", "-b", "1024", "-d", tree});
  ASSERT_EQ(E2fsckComplaints(image), "");
  std::set<uint32_t> reserved;
  for (uint32_t n = 1; n <= 11; ++n) reserved.insert(n);

  // A code of 0 stands for a walk that succeeds. The paths in askedToo must have been put to the
  // filter, whatever was decided about them.
  const struct {
    const char* name;
    Answer decide;
    std::vector<std::string> kept;
    std::vector<std::string> gone;
    uint32_t code;
    std::vector<std::string> askedToo;
  } cases[] = {
      {"one file deep below keeps every folder on its way",
       [](BackupFileInfo& e) { return PathOf(e) == "/a/b/c/deep" ? 0 : IsFolder(e) ? 4 : 3; },
       {"/a", "/a/b", "/a/b/c", "/a/b/c/deep"},
       {"/a/other", "/a/b/empty", "/a/lost+found", "/z", "/z/one"},
       0,
       {"/a/lost+found"}},
      {"both links of a file chosen keep it once",
       [](BackupFileInfo& e) { return IsFolder(e) ? 1 : 0; },
       {"/a", "/a/one", "/z", "/z/one", "/a/b", "/a/b/c", "/a/b/c/deep", "/a/b/empty", "/a/lost+found", "/a/other"},
       {},
       0,
       {"/a/one", "/z/one"}},
      {"a folder kept alone is not entered",
       [](BackupFileInfo& e) { return PathOf(e) == "/a" ? 0 : 3; }, {"/a"}, {"/a/b", "/a/other", "/z"}, 0, {}},
      {"an answer above the last", [](BackupFileInfo&) { return 5; }, {}, {}, 0x70022, {}},
      {"a negative answer", [](BackupFileInfo&) { return -1; }, {}, {}, 0x70022, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk walk = RunWalk(image, 6, c.decide);
    EXPECT_EQ(walk.code, c.code) << walk.error;
    EXPECT_EQ(walk.writes, 0u);
    // After a refused answer there is no selection to compare; the code and the absence of writes
    // are all that counts.
    if (c.code != 0) continue;
    std::set<uint32_t> expected = reserved;
    for (const std::string& path : c.kept) expected.insert(InodeOf(image, path));
    EXPECT_EQ(walk.selected, expected);
    // Folders are checked as well: their own directory blocks must be kept, or the names below
    // them would be lost.
    for (const std::string& path : c.kept) EXPECT_TRUE(AllSet(*walk.blocks, BlocksOf(image, path))) << path;
    for (const std::string& path : c.gone) EXPECT_TRUE(NoneSet(*walk.blocks, BlocksOf(image, path))) << path;
    for (const std::string& path : c.askedToo)
      EXPECT_NE(std::find(walk.asked.begin(), walk.asked.end(), path), walk.asked.end()) << path << " was not asked";
    for (const std::string& path : walk.asked) EXPECT_NE(path, "/lost+found");
  }
}

// The whole way of a selective copy: the incremental-maps entry walks the
// source with the filter, only the blocks it hands out are copied to an
// empty target, and the finishing pass over the selection leaves a volume
// that e2fsck accepts with exactly the chosen files, their contents intact.
TEST(SelectiveCopy, CarriesOnlyTheChosenSubtree) {
  for (const char* type : {"ext2", "ext3"}) {
    SCOPED_TRACE(type);
    const uint32_t kind = std::string(type) == "ext3" ? 5 : 6;
    TestSupport::TempDir dir("ext2-selective-copy");
    MakeSelectionTree(dir.Path() + "/tree");
    const std::string image =
        MakeImage(dir.Path(), "source", 24 * kMiB, {"-t", type, "-b", "1024", "-d", dir.Path() + "/tree"});
    const std::string before = Sha256(image);
    resizer::RegisterProcessors();
    // Declared outside the blocks below, because the used map steers the copying and the inode map
    // the finishing pass, long after the source has been closed.
    resizer::Bitmap inodes, used, digests, unchanged, metadata;
    uint8_t* digestBytes = nullptr;
    {
      TestSupport::FileSimpleDisk source(image, 512, false);
      Fakes::FakeSnapshotVolume snapshot(source);
      resizer::PartitionInformation record;
      record.Drive = &source;
      record.Size = source.SectorCount();
      record.FSType = kind;
      Filter filter([](BackupFileInfo& e) { return PathOf(e) == "/keep" ? 2 : 3; });
      try {
        resizer::CollectIncrementalMaps(&snapshot, record, nullptr, &filter, 0, &inodes, &used, &digests, &digestBytes,
                                        &unchanged, &metadata);
      } catch (const Common::Error& e) {
        FAIL() << TextOf(e);
      }
      // The collecting call hands this buffer over to the caller, who releases it with std::free;
      // it is still null if none was allocated.
      std::free(digestBytes);
      for (const auto& r : source.Requests()) EXPECT_NE(r.op, Fdisk::DiskOp::Write);
    }
    EXPECT_EQ(Sha256(image), before);
    // The inode map is checked before anything is copied, so a wrong selection shows here and not
    // as damage in the target.
    EXPECT_EQ(NumbersOf(inodes), KeptInodes(image));

    // Only the handed-out blocks reach the target.
    const std::string target = dir.Path() + "/target";
    // The target starts as zeros throughout, so a block that the map forgets cannot be there by
    // luck.
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(24 * kMiB), target});
    {
      std::ifstream in(image, std::ios::binary);
      // Opened for reading as well as writing, since opening for output alone would truncate the
      // target to nothing.
      std::fstream out(target, std::ios::binary | std::ios::in | std::ios::out);
      std::vector<char> block(1024);
      // The map is indexed by block number from the start of the volume, and the image was made
      // with 1024-byte blocks, so block b lies at byte b * 1024 in both files.
      for (uint32_t b = 0; b < used.BitCount(); ++b) {
        if (!used.Test(b)) continue;
        in.seekg(static_cast<std::streamoff>(b) * 1024);
        in.read(block.data(), 1024);
        out.seekp(static_cast<std::streamoff>(b) * 1024);
        out.write(block.data(), 1024);
      }
    }
    {
      TestSupport::FileSimpleDisk disk(target, TestSupport::ScratchDisk(512));
      resizer::PartitionInformation record;
      record.Drive = &disk;
      record.Size = disk.SectorCount();
      record.FSType = kind;
      // At this point the target holds the kept blocks but not yet a consistent volume. Its
      // superblock must already be readable, as this fills the record that the finishing pass
      // takes.
      ASSERT_FALSE(resizer::ReadInformation(record).Failed());
      resizer::OperationParameters parameters;
      parameters.FSType = kind;
      try {
        // The inodes chosen on the source go in here, so that the pass can remove what still
        // refers to files that were not carried over.
        resizer::FinishReceivedVolumeFiltered(record, parameters, inodes);
      } catch (const Common::Error& e) {
        FAIL() << TextOf(e);
      }
    }
    EXPECT_EQ(E2fsckComplaints(target), "");
    // 70 blocks are more than the 12 an inode addresses directly. The other 58 hang on an indirect
    // block, so this also shows that the map included that one. The 5000 bytes of /keep/a fit in 5
    // direct blocks.
    EXPECT_EQ(Debugfs(target, "cat /keep/sub/c"), Pattern(70 * 1024, 2));
    EXPECT_EQ(Debugfs(target, "cat /keep/a"), Pattern(5000, 1));
    EXPECT_EQ(Debugfs(target, "stat /drop").find("Inode:"), std::string::npos);
    EXPECT_EQ(LinksOf(target, "/keep/shared"), 1u);
  }
}

// An unclean ext3 volume is walked as its journal has it: a root folder
// whose committed copy no longer names /drop keeps nothing of it.
TEST(FilterWalkJournal, ReadsFoldersThroughAnUncleanJournal) {
  TestSupport::TempDir dir("ext2-walk-journal");
  MakeSelectionTree(dir.Path() + "/tree");
  const std::string image =
      MakeImage(dir.Path(), "unclean", 24 * kMiB, {"-t", "ext3", "-b", "1024", "-d", dir.Path() + "/tree"});
  // The first block of the root folder, where the entry for /drop is looked for.
  const uint64_t root = BlockOf(image, "/", 0);
  std::vector<char> block(1024);
  {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(root) * 1024);
    in.read(block.data(), 1024);
  }
  bool found = false;
  // A directory entry starts with 8 bytes: the inode number, the record length at 4, the name
  // length at 6 and the file type at 7. The name follows at 8, and the length leads to the next
  // entry.
  for (uint32_t offset = 0; offset + 8 <= 1024;) {
    uint8_t* entry = reinterpret_cast<uint8_t*>(block.data()) + offset;
    const uint32_t length = Common::GetLE16(entry + 4);
    // A length of zero would keep the loop on the same entry for ever.
    if (length == 0) break;
    if (entry[6] == 4 && std::string(reinterpret_cast<char*>(entry) + 8, 4) == "drop") {
      // Inode number 0 marks an entry as unused. Its record length stays, so the entries behind it
      // can still be reached.
      Common::PutLE32(entry, 0);
      found = true;
    }
    offset += length;
  }
  ASSERT_TRUE(found);
  WriteFile(dir.Path() + "/root", std::string(block.data(), block.size()));
  // The commands open the journal, write the altered root block into it as a transaction and close
  // it. The block in its usual place still names /drop, so a walk that ignored the journal would
  // find it.
  WriteFile(dir.Path() + "/commands", "jo\njw -b " + std::to_string(root) + " " + dir.Path() + "/root\njc\n");
  ASSERT_EQ(TestSupport::RunProgram({"debugfs", "-w", "-f", dir.Path() + "/commands", image}).status, 0);
  // The RECOVER bit says that the journal has yet to be replayed. Without it the test would walk
  // an ordinary clean volume and prove nothing about the journal.
  ASSERT_NE(SuperblockWord(image, 96) & 0x4, 0u) << "debugfs left the volume clean";
  const std::set<uint32_t> kept = KeptInodes(image);

  const std::string before = Sha256(image);
  // The filter keeps whatever it is asked about, so /drop can be missing from the result only
  // because the walk did not see it.
  const Walk walk = RunWalk(image, 5, [](BackupFileInfo&) { return 2; });
  ASSERT_EQ(walk.error, "");
  EXPECT_EQ(Sha256(image), before);
  EXPECT_EQ(walk.selected, kept);
  for (const std::string& path : walk.asked) EXPECT_NE(path, "/drop");
  const std::string copy = dir.Path() + "/copy";
  TestSupport::ToolOutput({"cp", "--sparse=always", image, copy});
  ASSERT_EQ(KeepOnly(copy, 5, walk.selected).error, "");
  EXPECT_EQ(E2fsckComplaints(copy), "");
  EXPECT_EQ(Debugfs(copy, "stat /drop").find("Inode:"), std::string::npos);
  // Reducing the copy must not lose the contents of what was kept, even though the volume started
  // out unclean.
  EXPECT_EQ(Debugfs(copy, "cat /keep/sub/c"), Pattern(70 * 1024, 2));
}

// Directories that break the rules of their entries are the volume's fault,
// found before anything is selected, and nothing is written.
TEST(FilterWalkHostile, BrokenEntriesAreCorruptDirectories) {
  TestSupport::TempDir dir("ext2-walk-hostile");
  const std::string tree = dir.Path() + "/tree";
  TestSupport::ToolOutput({"mkdir", "-p", tree + "/keep"});
  WriteFile(tree + "/keep/a", Pattern(2000, 3));
  const std::string clean = MakeImage(dir.Path(), "clean", 4 * kMiB, {"-t", "ext2", "-b", "1024", "-d", tree});
  const uint64_t folderBlock = BlockOf(clean, "/keep", 0);
  const uint64_t folder = folderBlock * 1024;
  // The folder's block map: its first block moved to the second place.
  const uint64_t map = InodeByte(clean, InodeOf(clean, "/keep"), 1024) + 40;
  std::vector<uint8_t> moved(8, 0);
  Common::PutLE32(moved.data() + 4, static_cast<uint32_t>(folderBlock));
  using Patch = std::pair<uint64_t, std::vector<uint8_t>>;
  // "." at 0, ".." at 12, the first name at 24.
  const struct {
    const char* what;
    std::vector<Patch> patches;
    uint32_t code;
  } cases[] = {
      {"nothing broken", {}, 0},
      {"\".\" naming another folder", {{folder + 0, {2, 0, 0, 0}}}, 0x7000E},
      {"\"..\" naming another folder than the parent", {{folder + 12, {11, 0, 0, 0}}}, 0x7000E},
      {"a record length not a multiple of four", {{folder + 4, {13, 0}}}, 0x7000E},
      {"a record past the block", {{folder + 24 + 4, {0xD0, 0x07}}}, 0x7000E},
      {"a name longer than its record", {{folder + 24 + 4, {16, 0, 20}}}, 0x7000E},
      {"a file without a name", {{folder + 24 + 6, {0}}}, 0x7000E},
      {"an inode number past the inodes", {{folder + 24, {0xFF, 0xFF, 0xFF, 0}}}, 0x7000E},
      // Its "." would then name the folder among its own entries.
      {"a folder without its first block", {{map, moved}}, 0x7000E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.Path() + "/broken";
    // Starts again from the clean image, so that the patches of one case do not reach the next.
    TestSupport::ToolOutput({"cp", "--sparse=always", clean, image});
    for (const Patch& patch : c.patches) WriteBytes(image, patch.first, patch.second);
    const std::string before = Sha256(image);
    // Folders are answered with 1 so that the walk goes into /keep, where the patches are; a
    // folder left out or kept alone would not be entered.
    const Walk walk = RunWalk(image, 6, [](BackupFileInfo& e) { return e.IsDirectory() == 0x80 ? 1 : 0; });
    EXPECT_EQ(walk.code, c.code) << walk.error;
    EXPECT_EQ(walk.writes, 0u);
    EXPECT_EQ(Sha256(image), before);
  }
}

// A journal no folder names cannot be carried by a walk: the walk stops
// with its own plain error instead of leaving the journal out, and writes
// nothing.
TEST(FilterWalkHostile, AJournalNoFolderNamesStopsTheWalk) {
  TestSupport::TempDir dir("ext2-walk-journal-unnamed");
  const std::string tree = dir.Path() + "/tree";
  TestSupport::ToolOutput({"mkdir", "-p", tree + "/keep"});
  WriteFile(tree + "/keep/a", Pattern(2000, 3));
  const std::string image = MakeImage(dir.Path(), "ext3", 8 * kMiB, {"-t", "ext3", "-b", "1024", "-d", tree});
  // Looked up now because the name is about to be removed, and after that the path no longer leads
  // to the inode.
  const uint32_t file = InodeOf(image, "/keep/a");
  // The journal's inode moves into the slot of a file whose entry is gone;
  // the reserved slot is left empty.
  ASSERT_EQ(TestSupport::RunProgram({"debugfs", "-w", "-R", "unlink /keep/a", image}).status, 0);
  // The inode size is a 16-bit field at offset 88; the upper half of the word belongs to the next
  // field and is masked off.
  const uint32_t inodeSize = SuperblockWord(image, 88) & 0xFFFF;
  const uint64_t journal = InodeByte(image, 8, 1024);
  // The copy must come before the journal's own slot, inode 8, is cleared. The inode keeps its
  // block map, so the journal itself stays where it was and merely gets a new number.
  WriteBytes(image, InodeByte(image, file, 1024), ReadBytes(image, journal, inodeSize));
  WriteBytes(image, journal, std::vector<uint8_t>(inodeSize, 0));
  // The superblock names the journal's inode at offset 224, so this lets the volume find its
  // journal in the new slot.
  PutSuperblockWord(image, 224, file);
  const std::string before = Sha256(image);
  // Even a filter that keeps everything cannot save this journal: the walk finds inodes by their
  // names, and this one has none and is outside the reserved numbers.
  const Walk walk = RunWalk(image, 5, [](BackupFileInfo&) { return 2; });
  EXPECT_EQ(walk.code, 0x70001u);
  // The text is compared as well as the code, so that another internal error cannot pass for this
  // one.
  EXPECT_EQ(walk.error, "Internal error: unsupported case - journal filtered out");
  EXPECT_EQ(walk.writes, 0u);
  EXPECT_EQ(Sha256(image), before);
}

}  // namespace
