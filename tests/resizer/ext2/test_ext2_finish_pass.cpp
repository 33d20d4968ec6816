// The end of a copy: with a selection of files only those remain, as
// e2fsck and debugfs see the volume; without one the group copies of the
// superblock and descriptors are written again and nothing else. And the
// used-block map a source drive delivers itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/ext2/ext2_bitmap_source.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext3_processor.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "tests/resizer/ext2/ext2_selection_support.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace Ext2TestSupport;
using namespace Ext2SelectionSupport;

constexpr uint64_t kMiB = 1024 * 1024;

// One mke2fs variant to run the selection test on. `type` goes to mke2fs as it is and also picks
// the processor kind later: "ext3" gives 5, any other string 6. `unclean` therefore needs an ext3
// row, since ext2 has no journal to leave a transaction in.
struct FixCase {
  const char* name;
  const char* type;
  uint32_t blockSize;
  uint32_t sectorSize;
  std::vector<std::string> options;
  // Leaves a transaction in the journal that rewrites the first block of
  // /keep/a.
  bool unclean;
};

class SelectedFiles : public ::testing::TestWithParam<FixCase> {};

// Tells whether a recorded write touches a byte range. Requests count in sectors and the range in
// bytes, so both ends are scaled first, and both ranges are half-open. With 512-byte sectors a
// write of 2 sectors at sector 2 covers bytes 1024 to 2047, so it does not overlap a range that
// starts at 2048. An empty list gives false.
bool Overlaps(const std::vector<TestSupport::FileSimpleDisk::Request>& writes, uint32_t sectorSize, uint64_t byte,
              uint64_t length) {
  for (const auto& w : writes)
    if (w.first * sectorSize < byte + length && byte < (w.first + w.count) * sectorSize) return true;
  return false;
}

// Builds the volume, proves it clean, optionally leaves a transaction in its journal, notes what
// the later checks compare against, fills the dropped blocks with noise and then runs the pass.
// The order matters: once the noise is down, nothing about /drop can be looked up by name any
// more.
TEST_P(SelectedFiles, OnlyTheSelectionRemainsConsistently) {
  const FixCase& c = GetParam();
  TestSupport::TempDir dir("ext2-fix");
  // False drops both attribute parts of this test, the sharing set up here and the reference count
  // checked at the end.
  const bool attributes = MakeSelectionTree(dir.Path() + "/tree");
  // Has to exist before MakeImage, which copies the tree into the volume. The file is empty so
  // that it owns no data block, and the attribute block it gets below is all its block count has
  // to cover.
  WriteFile(dir.Path() + "/tree/drop/plain", "");
  std::vector<std::string> options = {"-t", c.type, "-b", std::to_string(c.blockSize), "-d", dir.Path() + "/tree"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  const std::string image = MakeImage(dir.Path(), "fix", 16 * kMiB, options);
  const std::string a = dir.Path() + "/tree/keep/a";
  std::string expectedA = Pattern(5000, 1);
  if (attributes) {
    // /drop/plain shares the attribute block of /keep/attributed, counted
    // twice.
    const std::string out = Debugfs(image, "stat /keep/attributed");
    // debugfs prints the number of the block holding the extended attributes as "File ACL", and 0
    // if the inode has none outside itself. With 0 there would be nothing to share.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(File ACL: (\d+))")));
    const uint64_t block = std::stoull(m[1]);
    ASSERT_NE(block, 0u) << "the attribute went inside the inode";
    // `sif` sets a bare inode field and adjusts nothing else, so the inode's block count and the
    // attribute block's reference count follow by hand. The block count is in 512-byte units: 2
    // for a 1 KiB block, 8 for a 4 KiB one.
    TestSupport::RunProgram({"debugfs", "-w", "-R", "sif /drop/plain file_acl " + m[1].str(), image});
    TestSupport::RunProgram({"debugfs", "-w", "-R", "sif /drop/plain blocks " + std::to_string(c.blockSize / 512), image});
    // The reference count is a little-endian 32-bit word at byte 4 of the attribute block: two
    // inodes now point at it.
    std::vector<uint8_t> two(4);
    Common::PutLE32(two.data(), 2);
    WriteBytes(image, block * c.blockSize + 4, two);
  }
  // The hand edits above must add up to a volume e2fsck accepts. Otherwise a complaint after the
  // pass could come from the setup.
  ASSERT_EQ(E2fsckComplaints(image), "") << "the volume was not clean before the pass";
  if (c.unclean) {
    const std::string logged = Pattern(c.blockSize, 9);
    WriteFile(dir.Path() + "/logged", logged);
    const std::string commands = dir.Path() + "/commands";
    // `jo` opens the journal, `jw -b` logs the file's content as the new version of that block,
    // and `jc` closes it. The new bytes lie in the journal alone; the block itself keeps its old
    // content until a replay.
    WriteFile(commands, "jo\njw -b " + std::to_string(BlockOf(image, "/keep/a", 0)) + " " + dir.Path() +
                            "/logged\njc\n");
    const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-w", "-f", commands, image});
    ASSERT_EQ(r.status, 0) << r.err;
    // Word 96 of the superblock holds the incompatible features, and bit 0x4 there is
    // needs_recovery.
    ASSERT_NE(SuperblockWord(image, 96) & 0x4, 0u) << "debugfs left the volume clean";
    // The replay replaces the first block and leaves the length alone: with 1 KiB blocks, 1024
    // logged bytes are followed by the remaining 3976 of the 5000.
    expectedA = logged + expectedA.substr(c.blockSize);
  }
  const uint32_t kind = std::string(c.type) == "ext3" ? 5 : 6;
  // Inode and block numbers are taken now, while the paths still resolve. After the pass /drop/x
  // has no name to look it up by.
  const std::set<uint32_t> kept = KeptInodes(image);
  const uint32_t shared = InodeOf(image, "/keep/shared");
  const uint32_t dropped = InodeOf(image, "/drop/x");
  const uint64_t keepBlock = BlockOf(image, "/keep", 0);
  const uint64_t rootBlock = BlockOf(image, "/", 0);
  const uint64_t inodes = Number(DumpFields(image), "Inode count");
  // One name lies in /keep and one in the dropped folder. The check for a count of 1 after the
  // pass means something only if it starts at 2.
  ASSERT_EQ(LinksOf(image, "/keep/shared"), 2u);

  // A copy of the selection carries nothing of the rest: what the dropped
  // files and folders held is noise the pass must not read.
  for (const char* path : {"/drop/x", "/drop/deeper", "/drop"}) {
    // The children stand before /drop in the list because debugfs finds them through the directory
    // block of /drop, which the last round overwrites. /drop/plain is left out: its one block is
    // the attribute block that a kept file still needs.
    std::istringstream blocks(Debugfs(image, std::string("blocks ") + path));
    uint64_t block = 0;
    // Grows with each block, so no two blocks of a path get the same seed, and a seed still at 77
    // after the loop shows that no block was listed.
    uint32_t seed = 77;
    while (blocks >> block) {
      const std::string noise = Pattern(c.blockSize, seed++);
      WriteBytes(image, block * c.blockSize, std::vector<uint8_t>(noise.begin(), noise.end()));
    }
    ASSERT_GT(seed, 77u) << "debugfs lists no blocks of " << path;
  }

  const FixRun run = KeepOnly(image, kind, kept, c.sectorSize);
  ASSERT_EQ(run.error, "");

  EXPECT_EQ(E2fsckComplaints(image), "");
  // The names of dropped inodes stay as unused entries (inode 0).
  const std::string listing = Debugfs(image, "ls -p /");
  // `ls -p` prints /inode/mode/uid/gid/name/size/, with the size left empty for a directory, hence
  // the two slashes after the name. The inode number must not be 0, which would mark an unused
  // entry.
  EXPECT_TRUE(std::regex_search(listing, std::regex(R"(/[1-9]\d*/040755/\d+/\d+/keep//)"))) << listing;
  // An entry for drop with inode 0 may remain, and [1-9] does not match it. A live entry of
  // whatever mode fails the test.
  EXPECT_FALSE(std::regex_search(listing, std::regex(R"(/[1-9]\d*/[0-7]+/\d+/\d+/drop/)"))) << listing;
  // In the unclean case this also shows that the logged block reached its place, as expectedA then
  // starts with the logged bytes.
  EXPECT_EQ(Debugfs(image, "cat /keep/a"), expectedA);
  EXPECT_EQ(Debugfs(image, "cat /keep/sub/c"), Pattern(70 * 1024, 2));
  EXPECT_EQ(Debugfs(image, "cat /keep/shared"), Pattern(100, 4));
  EXPECT_EQ(LinksOf(image, "/keep/shared"), 1u) << "the link from the dropped folder still counts";
  // The pass keeps inode numbers: a kept file stays in the slot it had.
  EXPECT_EQ(InodeOf(image, "/keep/shared"), shared);
  // A dropped inode's slot is all zero.
  const std::vector<uint8_t> slot = ReadBytes(image, InodeByte(image, dropped, c.blockSize), 128);
  EXPECT_EQ(slot, std::vector<uint8_t>(128, 0));
  // The root lost an entry and is written; /keep lost none and is not.
  EXPECT_TRUE(Overlaps(run.writes, c.sectorSize, rootBlock * c.blockSize, c.blockSize));
  // A lowered link count of /keep/shared changes the inode table, not the folder naming it, so the
  // block of /keep has no reason to be written.
  EXPECT_FALSE(Overlaps(run.writes, c.sectorSize, keepBlock * c.blockSize, c.blockSize));
  const auto fields = DumpFields(image);
  // The kept set has to include the reserved inodes, since ext2 counts those as used as well. With
  // them the free count is exactly the total less the set.
  EXPECT_EQ(Number(fields, "Free inodes"), inodes - kept.size());
  EXPECT_EQ(Field(fields, "Filesystem features").find("needs_recovery"), std::string::npos);
  if (attributes) {
    EXPECT_NE(Debugfs(image, "ea_list /keep/attributed").find("user.note"), std::string::npos);
    const std::string out = Debugfs(image, "stat /keep/attributed");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(File ACL: (\d+))")));
    // Down from the 2 written above, now that /drop/plain is gone. The block number is read again
    // from the inode instead of being reused from before.
    EXPECT_EQ(Common::GetLE32(ReadBytes(image, std::stoull(m[1]) * c.blockSize + 4, 4).data()), 1u)
        << "the attribute block still counts the dropped file";
  }
  // Our read sees the selection.
  const Read again = ReadImage(image, kind, Entry::kCheck, c.sectorSize);
  // A new read from the image, so the counts come from what the pass wrote and not from anything
  // it held in memory.
  ASSERT_FALSE(again.error.Failed()) << TextOf(again.error);
  EXPECT_EQ(again.record.FreeInodeCount, inodes - kept.size());
}

// The rows vary what changes the layout. 128-byte inodes have no room for attributes inside,
// `^filetype` takes the type byte out of directory entries, and with 4096-byte sectors a 1 KiB
// superblock cannot be written without its neighbours. The unclean row is ext3 because it needs a
// journal.
INSTANTIATE_TEST_SUITE_P(
    Tree, SelectedFiles,
    ::testing::Values(FixCase{"ext2_1k", "ext2", 1024, 512, {"-I", "128"}, false},
                      FixCase{"ext2_1k_plain_dirs", "ext2", 1024, 512, {"-I", "128", "-O", "^dir_index,^filetype"}, false},
                      FixCase{"ext3_4k_256", "ext3", 4096, 512, {"-I", "256"}, false},
                      FixCase{"ext2_4k_large_sectors", "ext2", 4096, 4096, {"-I", "256"}, false},
                      FixCase{"ext3_1k_unclean", "ext3", 1024, 512, {"-I", "256"}, true}),
    [](const ::testing::TestParamInfo<FixCase>& info) { return std::string(info.param.name); });

// The entry points that finish a received volume run the same passes.
TEST(Ext2FixPass, TheReceivedVolumeEntryPointsFinishTheCopy) {
  // 24 MiB in 1 KiB blocks make three groups of up to 8192 blocks, so group 1 exists and starts
  // with the superblock copy read at the end of the loop.
  for (const bool filtered : {true, false}) {
    SCOPED_TRACE(filtered);
    TestSupport::TempDir dir("ext2-fix-entry");
    MakeSelectionTree(dir.Path() + "/tree");
    const std::string image = MakeImage(dir.Path(), "entry", 24 * kMiB,
                                        {"-t", "ext3", "-b", "1024", "-L", "OLD", "-d", dir.Path() + "/tree"});
    // Byte 120 starts the volume name. The little-endian word puts 4E 45 57 00 on disk, "NEW" and
    // its terminator, while the copies still say OLD.
    if (!filtered) PutSuperblockWord(image, 120, 0x0057454E);  // "NEW" in the primary only
    resizer::RegisterProcessors();
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    resizer::PartitionInformation record;
    record.Drive = &disk;
    record.Size = disk.SectorCount();
    record.FSType = 5;
    // Fills in the record from the volume; the selection below takes its size from InodeCount.
    ASSERT_FALSE(resizer::ReadInformation(record).Failed());
    // A copy that knew the file system says so in its parameters.
    resizer::OperationParameters parameters;
    parameters.FSType = 5;
    try {
      if (filtered) {
        resizer::Bitmap selection;
        selection.Reset(static_cast<uint32_t>(record.InodeCount));
        // Inode numbers start at 1 and bits at 0: the root, inode 2, is bit 1.
        for (const uint32_t n : KeptInodes(image)) selection.Set(n - 1, true);
        // Both finishing calls report failure by throwing, not by a returned error as
        // ReadInformation does, hence the try block.
        resizer::FinishReceivedVolumeFiltered(record, parameters, selection);
      } else {
        resizer::FinishReceivedVolume(record, parameters);
      }
    } catch (const Common::Error& e) {
      FAIL() << TextOf(e);
    }
    EXPECT_EQ(E2fsckComplaints(image), "");
    // debugfs prints an "Inode:" line for a path it can resolve. Comparing with `filtered` covers
    // both rounds: /drop must be gone after one and still there after the other.
    EXPECT_EQ(Debugfs(image, "stat /drop").find("Inode:") == std::string::npos, filtered);
    EXPECT_EQ(LinksOf(image, "/keep/shared"), filtered ? 1u : 2u);
    // Opens the volume through the copy in group 1, which is block 1 + 8192 = 8193 for 1 KiB
    // blocks. dumpe2fs needs the block size given along with it.
    const TestSupport::RunResult backup =
        TestSupport::RunProgram({"dumpe2fs", "-h", "-o", "superblock=8193", "-o", "blocksize=1024", image});
    EXPECT_NE(backup.out.find(filtered ? "volume name:   OLD" : "volume name:   NEW"), std::string::npos) << backup.out;
  }
}

// Selections the pass cannot mend by dropping names: a file with more names
// in the selection than links, and a file that no selected folder names.
TEST(Ext2FixPass, SelectionsThatCannotBeMendedAreRefused) {
  // `make` spoils either the image or the selection. A null `text` marks the row where the volume
  // itself is defective: the message is then not compared, and e2fsck is expected to complain
  // beforehand.
  struct Row {
    const char* what;
    std::function<void(const std::string& image, std::set<uint32_t>& kept)> make;
    uint32_t code;
    const char* text;
  };
  // The first row gives /keep/a one name more than its link count. The second keeps the inode of
  // /drop/x but not the folder /drop, which leaves that file without a name.
  const Row rows[] = {
      {"more names than links",
       [](const std::string& image, std::set<uint32_t>&) {
         // debugfs's ln leaves the link count as it is.
         TestSupport::RunProgram({"debugfs", "-w", "-R", "ln /keep/a /keep/again", image});
       },
       resizer::InconsistentLinkCount::kCode, nullptr},
      {"a file no selected folder names",
       [](const std::string& image, std::set<uint32_t>& kept) { kept.insert(InodeOf(image, "/drop/x")); }, 0x70001,
       "Internal error: failed to update link count"},
  };
  for (const Row& row : rows) {
    TestSupport::TempDir dir("ext2-fix-refused");
    MakeSelectionTree(dir.Path() + "/tree");
    const std::string image =
        MakeImage(dir.Path(), "refused", 16 * kMiB, {"-t", "ext2", "-b", "1024", "-d", dir.Path() + "/tree"});
    std::set<uint32_t> kept = KeptInodes(image);
    row.make(image, kept);
    // A defect of the volume is one e2fsck sees too; a bad selection is not.
    EXPECT_EQ(E2fsckComplaints(image).empty(), row.text != nullptr) << row.what;
    const FixRun run = KeepOnly(image, 6, kept);
    EXPECT_EQ(run.code, row.code) << row.what << ": " << run.error;
    if (row.text != nullptr) {
      EXPECT_EQ(run.error, row.text) << row.what;
    }
  }
}

// Without a selection the group copies carry the primary superblock (a new
// label, say) and nothing but the group heads is written.
TEST(Ext2FinishPass, GroupCopiesTakeThePrimarySuperblock) {
  struct Row {
    const char* type;
    uint32_t blockSize;
    std::vector<std::string> options;
  };
  // Three layouts of the group heads. The first uses sparse_super, which gives just some groups a
  // copy. The second has 24576 blocks in three groups of 8192, and each carries one. With meta_bg
  // the descriptors no longer lie together behind the primary superblock but are spread over the
  // groups.
  const Row rows[] = {{"ext2", 1024, {}},
                      {"ext3", 4096, {"-g", "8192", "-O", "^sparse_super,^resize_inode"}},
                      {"ext2", 1024, {"-O", "meta_bg,^resize_inode"}}};
  for (const Row& row : rows) {
    TestSupport::TempDir dir("ext2-heads");
    std::vector<std::string> options = {"-t", row.type, "-b", std::to_string(row.blockSize), "-L", "OLD"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    const std::string image = MakeImage(dir.Path(), "heads", 96 * kMiB, options);
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    std::unique_ptr<resizer::Ext2fsProcessor> p(std::string(row.type) == "ext3" ? new resizer::Ext3fsProcessor
                                                                                : new resizer::Ext2fsProcessor);
    try {
      // The order is fixed: the processor needs its place on the disk before it can read the
      // superblock, and a superblock before it can change the label.
      p->SetPlacement(&disk, 512, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
      p->ReadSuperblock();
      resizer::OperationParameters parameters;
      parameters.LabelGiven = 1;
      const std::u16string label = u"NEW";
      std::copy(label.begin(), label.end(), parameters.VolumeLabel);
      p->SetLabel(parameters);
      // Gets fresh parameters without a label, so the NEW found in the copies can have come from
      // the primary superblock alone.
      p->FinishPass(resizer::OperationParameters());
    } catch (const Common::Error& e) {
      FAIL() << TextOf(e);
    }
    EXPECT_EQ(E2fsckComplaints(image), "");
    // Where dumpe2fs places every superblock copy and descriptor block.
    const std::string groups = TestSupport::ToolOutput({"dumpe2fs", image});
    // `heads` collects the blocks the processor may write, `copies` those that hold a superblock.
    std::set<uint64_t> heads;
    std::vector<uint64_t> copies;
    std::smatch m;
    std::istringstream in(groups);
    std::string line;
    while (std::getline(in, line)) {
      // Matches dumpe2fs's "Primary superblock at" and "Backup superblock at" alike.
      if (std::regex_search(line, m, std::regex(R"(superblock at (\d+))"))) {
        heads.insert(std::stoull(m[1]));
        copies.push_back(std::stoull(m[1]));
      }
      // The range is optional: "at 2-3" adds blocks 2 and 3, while a single number adds just that
      // one.
      if (std::regex_search(line, m, std::regex(R"(Group descriptors? at (\d+)(?:-(\d+))?)")))
        for (uint64_t b = std::stoull(m[1]); b <= (m[2].matched ? std::stoull(m[2]) : std::stoull(m[1])); ++b)
          heads.insert(b);
    }
    ASSERT_GT(copies.size(), 1u);
    for (const uint64_t copy : copies) {
      const TestSupport::RunResult r = TestSupport::RunProgram(
          {"dumpe2fs", "-h", "-o", "superblock=" + std::to_string(copy), "-o",
           "blocksize=" + std::to_string(row.blockSize), image});
      EXPECT_NE(r.out.find("Filesystem volume name:   NEW"), std::string::npos) << "copy at " << copy;
    }
    for (const auto& request : disk.Requests()) {
      if (request.op != Fdisk::DiskOp::Write) continue;
      for (uint64_t s = request.first; s < request.first + request.count; ++s) {
        // Turns a 512-byte sector into its block: with 1 KiB blocks, sectors 2 and 3 are block 1.
        // Block 0 passes for larger blocks because the superblock at byte 1024 then lies inside
        // it. With 1 KiB blocks it is the boot block and must stay unwritten.
        const uint64_t block = s * 512 / row.blockSize;
        EXPECT_TRUE(heads.count(block) != 0 || (block == 0 && row.blockSize > 1024))
            << "block " << block << " is no group head";
      }
    }
  }
}

// A last group shorter than its superblock copy and descriptors: nothing is
// written past the volume's last block, nor anywhere else.
TEST(Ext2FinishPass, AGroupHeadPastTheLastBlockIsRefusedUnwritten) {
  TestSupport::TempDir dir("ext2-heads-short");
  // 16384 blocks make two groups. Without resize_inode no blocks are reserved behind the
  // descriptors, so the head of group 1 is the superblock copy in block 8193 and one descriptor
  // block, 8194.
  const std::string image = MakeImage(dir.Path(), "short", 16 * kMiB, {"-t", "ext2", "-b", "1024", "-O", "^resize_inode"});
  // Group 1 keeps one block of its two-block head, in the primary
  // superblock and in its copy there.
  for (const uint64_t start : {uint64_t{0}, uint64_t{8192} * 1024}) {
    // A block count of 8194 makes 8193 the last block, which leaves room for the superblock copy
    // but not for the descriptors. The free and reserved counts at bytes 12 and 8 go down with it
    // so that they fit the smaller volume.
    PutSuperblockWord(image, 4, 8194, start);
    PutSuperblockWord(image, 12, 100, start);
    PutSuperblockWord(image, 8, 10, start);
  }
  const std::string before = Sha256(image);
  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
  resizer::Ext2fsProcessor p;
  uint32_t code = 0;
  try {
    p.SetPlacement(&disk, 512, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.FinishPass(resizer::OperationParameters());
  } catch (const Common::Error& e) {
    code = e.Code();
  }
  EXPECT_EQ(code, resizer::CorruptGroupDescriptor::kCode);
  EXPECT_EQ(Sha256(image), before);
}

// A drive that knows the used blocks of the volume: here it reads the
// block bitmaps itself, from the places the processor describes.
class KnowingDrive : public TestSupport::FileSimpleDisk, public resizer::Ext2BlockBitmapSource {
 public:
  KnowingDrive(const std::string& path, bool willing) : FileSimpleDisk(path, 512, false), willing_(willing) {}

  bool CanDeliverBlockBitmaps() override { return willing_; }
  // Reads each group's bitmap and moves its bits to volume-wide positions: bit 0 of group 1 with 1
  // KiB blocks is block 1 + 8192 = 8193, so byte 1024, bit 1 of the result. Used blocks are ORed
  // in and free ones not touched, so the buffer has to arrive zeroed.
  Common::Error DeliverBlockBitmaps(const resizer::Ext2GroupsDescription& volume, uint8_t* bitmap) override {
    ++calls;
    // The call is counted before it fails, so the failing row expects one call too. 0x1234 is a
    // marker the test looks for as the reason of the error it catches.
    if (fail) return Common::Error(0, 0x1234, u"no map");
    std::vector<uint8_t> block(volume.blockSize);
    for (uint32_t g = 0; g < volume.groupCount; ++g) {
      const Common::Error read = IoOp(Fdisk::DiskOp::Read, uint64_t{volume.groups[g].blockBitmap} * volume.blockSize / 512,
                                      block.data(), volume.blockSize / 512);
      if (read.Failed()) return read;
      for (uint32_t j = 0; j < volume.blocksPerGroup; ++j) {
        const uint64_t b = uint64_t{volume.firstDataBlock} + uint64_t{g} * volume.blocksPerGroup + j;
        // The last group may be short. Its bitmap has bits beyond the volume's end, and those have
        // no place in the result.
        if (b >= volume.blockCount) break;
        if ((block[j / 8] >> (j % 8)) & 1) bitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
      }
    }
    // Blocks before the first data block belong to no group, so no bitmap mentions them. They
    // count as used: block 0 with 1 KiB blocks.
    for (uint32_t b = 0; b < volume.firstDataBlock; ++b) bitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    // Reports one used block as free, as a wrong map would. 0 means forget none.
    if (forget != 0) bitmap[forget / 8] &= static_cast<uint8_t>(~(1u << (forget % 8)));
    return Common::NoError;
  }

  bool willing_;
  bool fail = false;
  uint32_t forget = 0;
  int calls = 0;
};

// Loads the volume from `drive` and returns its used-block map as bytes, through GetBitmapEx or
// GetBitmap. The three calls before must come in this order. The size is the highest sector plus
// one because GetMaxAbsSector names the last sector, not the count. Errors leave as exceptions.
std::vector<uint8_t> UsedBlocks(resizer::Ext2fsProcessor& p, Fdisk::SimpleDisk& drive, bool ex) {
  p.SetPlacement(&drive, 512, 0, drive.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  resizer::Bitmap bitmap;
  if (ex)
    p.GetBitmapEx(bitmap);
  else
    p.GetBitmap(bitmap);
  return std::vector<uint8_t>(bitmap.Bytes(), bitmap.Bytes() + resizer::Bitmap::StorageSize(bitmap.BitCount()));
}

TEST(Ext2BitmapEx, DeliveredMapsAreCheckedAndEqualTheReadOnes) {
  TestSupport::TempDir dir("ext2-bitmap-ex");
  MakeSelectionTree(dir.Path() + "/tree");
  const std::string image =
      MakeImage(dir.Path(), "ex", 24 * kMiB, {"-t", "ext2", "-b", "1024", "-d", dir.Path() + "/tree"});
  // Replaces the whole dumpe2fs text by the one number it captures, the start of group 1's inode
  // table. [\s\S] stands where a dot would stop at a line end.
  const uint32_t inodeTable = static_cast<uint32_t>(
      std::stoul(std::regex_replace(TestSupport::ToolOutput({"dumpe2fs", image}),
                                    std::regex(R"([\s\S]*?Group 1:[\s\S]*?Inode table at (\d+)[\s\S]*)"), "$1")));
  // The reference map comes from a drive that is no bitmap source, through the plain GetBitmap.
  std::vector<uint8_t> expected;
  {
    TestSupport::FileSimpleDisk plain(image, 512, false);
    resizer::Ext2fsProcessor p;
    expected = UsedBlocks(p, plain, false);
  }
  struct Row {
    const char* name;
    bool willing;
    bool fail;
    uint32_t forget;
    uint32_t code;
    int calls;
  };
  // A drive that declines is not called, and the map still comes out right. One that fails ends
  // the read with an error instead of a fall back to the bitmaps. The last row forgets the second
  // block of an inode table, which must be in use, so the delivered map is found to be wrong.
  const Row rows[] = {
      {"delivered", true, false, 0, 0, 1},
      {"declined", false, false, 0, 0, 0},
      {"failed", true, true, 0, resizer::SnapshotError::kCode, 1},
      {"an inode table block missing", true, false, inodeTable + 1, resizer::CorruptBlockBitmap::kCode, 1},
  };
  const std::string before = Sha256(image);
  for (const Row& row : rows) {
    KnowingDrive drive(image, row.willing);
    drive.fail = row.fail;
    drive.forget = row.forget;
    resizer::Ext2fsProcessor p;
    try {
      // Throws before comparing if the read fails. The check on the next line is thus reached on
      // success alone, where the row must expect code 0.
      EXPECT_EQ(UsedBlocks(p, drive, true), expected) << row.name;
      EXPECT_EQ(row.code, 0u) << row.name;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), row.code) << row.name << ": " << TextOf(e);
      if (row.fail) {
        EXPECT_EQ(TextOf(e), "Unable to create volume snapshot");
        EXPECT_EQ(e.Reason().Code(), 0x1234u);
      }
    }
    EXPECT_EQ(drive.calls, row.calls) << row.name;
  }
  EXPECT_EQ(Sha256(image), before);
}

// A journal that waits to be replayed holds block bitmaps newer than the
// drive's: the map is read through the journal, the drive is not asked.
TEST(Ext2BitmapEx, AnUncleanJournalIsReadNotAsked) {
  TestSupport::TempDir dir("ext2-bitmap-ex-unclean");
  const std::string image = MakeImage(dir.Path(), "unclean", 16 * kMiB, {"-t", "ext3", "-b", "1024"});
  WriteFile(dir.Path() + "/B1", Pattern(1024, 31));
  // Logs a new version of block 9000 in the journal and leaves it there, so the volume needs a
  // replay before its blocks are current.
  WriteFile(dir.Path() + "/commands", "jo\njw -b 9000 " + dir.Path() + "/B1\njc\n");
  ASSERT_EQ(TestSupport::RunProgram({"debugfs", "-w", "-f", dir.Path() + "/commands", image}).status, 0);
  ASSERT_NE(SuperblockWord(image, 96) & 0x4, 0u);
  std::vector<uint8_t> expected;
  {
    TestSupport::FileSimpleDisk plain(image, 512, false);
    resizer::Ext3fsProcessor p;
    expected = UsedBlocks(p, plain, false);
  }
  // The drive is willing, so zero calls at the end are the processor's decision and not the
  // drive's.
  KnowingDrive drive(image, true);
  resizer::Ext3fsProcessor p;
  EXPECT_EQ(UsedBlocks(p, drive, true), expected);
  EXPECT_EQ(drive.calls, 0);
}

}  // namespace
