// What a file filter learns of each entry agrees with debugfs's stat of the
// same inode, and costs an inode read only when the question needs one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/text.h"
#include "resizer/ext2/ext2_traversal.h"
#include "tests/resizer/ext2/ext2_selection_support.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/resizer/ext2/ext2_walk_support.h"
#include "tests/support/process.h"

namespace {

using namespace Ext2TestSupport;
using namespace Ext2SelectionSupport;
using namespace Ext2WalkSupport;

constexpr uint64_t kMiB = 1024 * 1024;

// One entry's answers, copied out while the walk's callback runs so that they can be held against
// debugfs once the walk is over. `type` keeps the whole word IsDirectory returns, not a yes or no.
struct Seen {
  std::string name;
  uint64_t size = 0;
  uint64_t allocated = 0;
  uint32_t type = 0;
  int64_t mtime = 0, ctime = 0, atime = 0;
  int32_t mode = 0, uid = 0, gid = 0;
  bool hidden = false;
  uint32_t links = 0, major = 0, minor = 0;
  uint64_t id = 0;
};

// Returns the pattern's first capture group as a number in the given base. A pattern that finds
// nothing marks the test failed and yields 0, so the caller's remaining comparisons still run.
uint64_t Match(const std::string& text, const std::string& pattern, int base = 10) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "no " << pattern << " in " << text;
    return 0;
  }
  return std::stoull(m[1], nullptr, base);
}

// Turns debugfs's word for the type into the number IsDirectory should give. The lazy match lets a
// name hold a space, as in "character special", yet stop before the gap ahead of "Mode:". An
// unknown word fails the test and gives 99, which no table entry has.
uint32_t TypeWordOf(const std::string& stat) {
  std::smatch m;
  std::regex_search(stat, m, std::regex(R"(Type: ([a-zA-Z ]+?)\s+Mode:)"));
  static const std::map<std::string, uint32_t> words = {{"regular", 0},  {"directory", 0x80}, {"symlink", 5},
                                                        {"FIFO", 3},     {"character special", 1},
                                                        {"block special", 2}, {"socket", 4}};
  const auto found = words.find(m[1]);
  EXPECT_NE(found, words.end()) << stat;
  return found == words.end() ? 99 : found->second;
}

std::string MakeTree(const std::string& tree) {
  TestSupport::ToolOutput({"mkdir", "-p", tree + "/dir"});
  WriteFile(tree + "/reg", Pattern(5000, 1));
  chmod((tree + "/reg").c_str(), 0640);
  // A hole larger than 4 GiB, which takes no data blocks and so fits the 16 MiB image. A reader
  // that used only the low 32 bits of the size would report 1 GiB.
  TestSupport::ToolOutput({"truncate", "-s", "5G", tree + "/huge"});
  symlink("reg", (tree + "/link").c_str());
  mkfifo((tree + "/fifo").c_str(), 0600);
  WriteFile(tree + "/.hidden", "x");
  WriteFile(tree + "/trail.", "y");
  return tree;
}

void Prepare(const std::string& image) {
  // Values that show a lost or wrongly joined half: minor 257 does not fit in 8 bits, uid 196610
  // is 3 * 65536 + 2, and gid 262147 is 4 * 65536 + 3. The directory's size is set to 2^32 + 1024,
  // but the test expects 1024, because the high word of a size counts for regular files only.
  for (const char* request : {"mknod old c 8 1", "mknod new c 8 257", "mknod blk b 7 3", "sif /reg uid 196610",
                              "sif /reg gid 262147", "sif /dir size 4294968320"}) {
    const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-w", "-R", request, image});
    ASSERT_EQ(r.status, 0) << request << ": " << r.err;
  }
}

// The parameter says whether directory entries carry a file type. Without it the type has to come
// from the inode's mode, and the answers must be the same.
class EntryInformation : public ::testing::TestWithParam<bool> {};

TEST_P(EntryInformation, AgreesWithDebugfsStat) {
  const bool filetype = GetParam();
  TestSupport::TempDir dir("ext2-info");
  MakeTree(dir.Path() + "/tree");
  std::vector<std::string> options = {"-t", "ext2", "-b", "1024", "-d", dir.Path() + "/tree"};
  if (!filetype) options.insert(options.end(), {"-O", "^filetype"});
  const std::string image = MakeImage(dir.Path(), "info", 16 * kMiB, options);
  Prepare(image);

  std::map<std::string, Seen> seen;
  const Walk walk = RunWalk(image, 6, [&](BackupFileInfo& e) {
    Seen s;
    s.name = Common::ToUtf8(e.GetName());
    // Asked before the size, so that with file types in the entries it is answered before a
    // question has needed the inode.
    s.type = e.IsDirectory();
    s.size = e.GetSize();
    s.allocated = e.GetAllocatedSize();
    s.mtime = e.GetModificationTime();
    s.ctime = e.GetCreationTime();
    s.atime = e.GetAccessTime();
    s.mode = e.GetMode();
    s.uid = e.GetUid();
    s.gid = e.GetGid();
    s.hidden = e.IsHidden();
    s.links = e.GetLinkCount();
    s.major = e.GetDeviceMajor();
    s.minor = e.GetDeviceMinor();
    s.id = e.GetFileId();
    seen[PathOf(e)] = s;
    return 3;
  });
  ASSERT_EQ(walk.error, "");

  // Sizes and device numbers are written out here instead of being taken from debugfs. A link's
  // size is the length of its target, 3 for "reg".
  const struct {
    const char* path;
    uint64_t size;
    uint32_t major, minor;
  } entries[] = {
      {"/reg", 5000, 0, 0},       {"/huge", 5ull << 30, 0, 0}, {"/dir", 1024, 0, 0},  {"/link", 3, 0, 0},
      {"/fifo", 0, 0, 0},         {"/.hidden", 1, 0, 0},       {"/trail.", 1, 0, 0},  {"/old", 0, 8, 1},
      {"/new", 0, 8, 0x101},      {"/blk", 0, 7, 3},
  };
  for (const auto& c : entries) {
    SCOPED_TRACE(c.path);
    // Must stop the test here: the lookup below would insert an empty record for a missing path
    // and compare its zeros.
    ASSERT_EQ(seen.count(c.path), 1u) << "not asked about";
    const Seen& s = seen[c.path];
    const std::string stat = Debugfs(image, std::string("stat ") + c.path);
    EXPECT_EQ(s.name, std::string(c.path).substr(1));
    EXPECT_EQ(s.size, c.size);
    // Blockcount is in units of 512 bytes whatever the block size: five 1 KiB data blocks count as
    // 10, or 5120 bytes.
    EXPECT_EQ(s.allocated, Match(stat, R"(Blockcount: (\d+))") * 512);
    EXPECT_EQ(s.type, TypeWordOf(stat));
    // debugfs prints the permission bits in octal, without the file type bits that the mask
    // removes from our mode.
    EXPECT_EQ(static_cast<uint32_t>(s.mode) & 07777, Match(stat, R"(Mode:\s+(\d+))", 8));
    EXPECT_EQ(static_cast<uint32_t>(s.uid), Match(stat, R"(User:\s+(\d+))"));
    EXPECT_EQ(static_cast<uint32_t>(s.gid), Match(stat, R"(Group:\s+(\d+))"));
    EXPECT_EQ(s.links, Match(stat, R"(Links: (\d+))"));
    EXPECT_EQ(s.id, Match(stat, R"(Inode: (\d+))"));
    // debugfs gives seconds in hex and the entry gives milliseconds. The pattern ends at the first
    // character that is no hex digit, so whole seconds are expected.
    EXPECT_EQ(s.mtime, static_cast<int64_t>(Match(stat, R"(mtime: 0x([0-9a-f]+))", 16)) * 1000);
    // The creation time a filter sees is the inode's ctime, which Unix updates whenever the inode
    // changes.
    EXPECT_EQ(s.ctime, static_cast<int64_t>(Match(stat, R"(ctime: 0x([0-9a-f]+))", 16)) * 1000);
    EXPECT_EQ(s.atime, static_cast<int64_t>(Match(stat, R"(atime: 0x([0-9a-f]+))", 16)) * 1000);
    EXPECT_EQ(s.hidden, std::string(c.path) == "/.hidden");
    EXPECT_EQ(s.major, c.major);
    EXPECT_EQ(s.minor, c.minor);
    // Only device nodes have this line in debugfs's output; for other entries Match would report a
    // failure.
    if (c.major != 0) {
      EXPECT_EQ(s.major, Match(stat, R"(Device major/minor number: (\d+):)"));
      EXPECT_EQ(s.minor, Match(stat, R"(Device major/minor number: \d+:(\d+))"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileTypes, EntryInformation, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "with_filetype" : "without_filetype");
                         });

// Reaches the entry outside a walk, to count the reads each question costs.
class Probe : public resizer::Ext2fsProcessor {
 public:
  // Sets up the traversal state and its one-block buffer without starting a walk. Call it after
  // ReadSuperblock, as the buffer's length comes from the volume's block size.
  void Prepare() {
    traversal_.reset(new TraversalState);
    resizer::AllocateAlignedBuffer(traversal_->cached, BlockSizeBytes(), 512);
  }
  // Takes the inode number as debugfs prints it, counted from 1, and passes MakeItem the index
  // counted from 0. The caller owns the item.
  std::unique_ptr<TraversalItem> Item(uint32_t number, uint8_t fileType, const std::u16string& path) {
    return MakeItem(number - 1, 1, fileType, TraversalItem::kAsk, nullptr, &path);
  }
};

TEST(EntryInformationReads, OnlyQuestionsAboutTheInodeReadIt) {
  TestSupport::TempDir dir("ext2-info-reads");
  MakeTree(dir.Path() + "/tree");
  const struct {
    const char* what;
    bool filetype;
    std::function<void(BackupFileInfo&)> ask;
    size_t reads;
  } cases[] = {
      {"the name and path", true,
       [](BackupFileInfo& e) {
         e.GetName();
         e.GetPath();
         e.IsHidden();
         e.GetFileId();
         e.GetDisplayName();
       },
       0},
      {"the size, then everything else", true,
       [](BackupFileInfo& e) {
         // This first question pays for the one read; those after it are answered from the inode
         // already loaded.
         EXPECT_EQ(e.GetSize(), 5000u);
         e.GetMode();
         e.GetUid();
         e.GetModificationTime();
         e.IsDirectory();
       },
       1},
      {"the type from the entry", true, [](BackupFileInfo& e) { EXPECT_EQ(e.IsDirectory(), 0u); }, 0},
      {"the type without file types in entries", false, [](BackupFileInfo& e) { EXPECT_EQ(e.IsDirectory(), 0u); },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> options = {"-t", "ext2", "-b", "4096", "-d", dir.Path() + "/tree"};
    if (!c.filetype) options.insert(options.end(), {"-O", "^filetype"});
    const std::string image = MakeImage(dir.Path(), std::string("reads-") + (c.filetype ? "on" : "off"), 16 * kMiB,
                                        options);
    const uint32_t number = InodeOf(image, "/reg");
    TestSupport::FileSimpleDisk disk(image, 512, false);
    Probe p;
    p.SetPlacement(&disk, 512, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.ReadControlStructures(1, nullptr);
    p.Prepare();
    // Type 1 is a regular file in an ext2 directory entry. It is passed in the case without file
    // types too, where the expected read shows that the byte is not relied on.
    std::unique_ptr<resizer::Ext2fsProcessor::TraversalItem> item = p.Item(number, 1, u"/reg");
    // Drops the requests made while opening the volume, so that only those caused by the questions
    // are counted.
    disk.ClearRequests();
    {
      resizer::Ext2fsProcessor::FileInfo info(p, *item);
      c.ask(info);
      // Next is no iterator's move here: it only records that it is not offered.
      info.Next();
      EXPECT_EQ(info.LastError().Code(), 0x4000Eu);
    }
    ASSERT_EQ(disk.Requests().size(), c.reads);
    for (const auto& r : disk.Requests()) EXPECT_EQ(r.count, 8u) << "one block of 4096 bytes";
    // Checked after `info` is gone: the loaded inode belongs to the item, not to the object that
    // asked for it.
    EXPECT_EQ(item->loaded, c.reads != 0) << "the inode stays with the entry once read";
  }
}

}  // namespace
