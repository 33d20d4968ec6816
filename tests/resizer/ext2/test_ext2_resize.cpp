// Grows, shrinks, moves and copies ext2 and ext3 volumes made by mke2fs
// from a generated tree, and holds each result to e2fsck, dumpe2fs and the
// source's files as debugfs sees them.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/resizer/ext2/ext2_resize_support.h"

namespace {

using namespace Ext2ResizeSupport;

// Kind numbers as ResizeVolume and the readers take them. Base turns kExt3 into "ext3" and every
// other value into "ext2".
constexpr uint32_t kExt2 = 6;
constexpr uint32_t kExt3 = 5;
constexpr uint64_t kMiB = 1024 * 1024;

// Bits of the FSOptions word, not the on-disk feature masks, where filetype is 0x2 and dir_index
// 0x20.
constexpr uint32_t kFiletype = 0x4;
constexpr uint32_t kDirIndex = 0x40;

// How the target size is chosen. kMinimize and kSame both offer the source's own size; they differ
// only in the MinimizeSize parameter.
enum class Size { kGrow2, kGrow16, kToolMinimum, kSafeShrink, kMinimize, kSame };

// The table fills this by position, so a new field belongs at the end with a default, or every row
// shifts.
struct Case {
  const char* name;
  uint32_t sourceKind;
  uint32_t blockSize;
  std::vector<std::string> options;  // more mke2fs options
  uint64_t sourceMiB;
  uint32_t smallFiles;
  Size size;
  uint32_t destinationKind;
  // Ignored when otherImage is set, as the target then starts at 0. On the same image it must lie
  // between -64 and 64, the margin kept on either side, and be a multiple of sectorSize / 512,
  // since the start is divided down to volume sectors.
  int64_t shift;  // sectors the start moves by; on the same image
  bool otherImage;
  uint32_t featuresOn = 0;   // feature-word bits the copy switches on
  uint32_t featuresOff = 0;  // and off
  bool unclean = false;      // a committed transaction waits in the journal
  // Must be a multiple of 512, because the test counts in 512-byte sectors and converts by
  // sectorSize / 512.
  uint32_t sectorSize = 512;
};

std::string Base(uint32_t kind) { return kind == kExt3 ? "ext3" : "ext2"; }

// The region [start, start + sectors) of `image` as a file of its own.
std::string Extract(const std::string& image, uint64_t start, uint64_t sectors, const std::string& out) {
  // Both counts are in 512-byte sectors whatever the volume's sector size. conv=sparse leaves runs
  // of zeros as holes in the output.
  TestSupport::ToolOutput({"dd", "if=" + image, "of=" + out, "bs=512", "skip=" + std::to_string(start),
                           "count=" + std::to_string(sectors), "conv=sparse", "status=none"});
  return out;
}

// Answers in file system blocks, not sectors. The number follows the last colon of the tool's
// output; without a colon the result is 0, which the callers reject before using it.
uint64_t ToolMinimumBlocks(const std::string& image) {
  const std::string out = TestSupport::RunProgram({"resize2fs", "-P", image}).out;
  const size_t colon = out.rfind(':');
  return colon == std::string::npos ? 0 : std::stoull(out.substr(colon + 1));
}

class Ext2Resize : public ::testing::TestWithParam<Case> {};

TEST_P(Ext2Resize, KeepsEveryFile) {
  const Case& c = GetParam();
  const TestSupport::TempDir dir("corvane-ext2-resize");
  const std::string tree = dir / "tree";
  // The tree gets a quarter of the volume's size as its byte figure: 6 MiB for a 24 MiB source.
  MakeTree(tree, c.smallFiles, c.sourceMiB * kMiB / 4);
  const uint64_t sourceBytes = c.sourceMiB * kMiB;
  std::vector<std::string> options = {"-t", Base(c.sourceKind), "-b", std::to_string(c.blockSize), "-d", tree};
  options.insert(options.end(), c.options.begin(), c.options.end());
  const std::string pristine = MakeImage(dir.Path(), "pristine.img", sourceBytes, options);
  AddSpecials(pristine);
  AddLateFiles(pristine, dir.Path(), sourceBytes * 2 / 5);
  // Indexed folders, for a copy that drops the index.
  if ((c.featuresOff & kDirIndex) != 0) TestSupport::RunProgram({"e2fsck", "-fyD", pristine});
  // A source that already had errors would make every later finding about the result meaningless.
  ASSERT_TRUE(FsckClean(CheckVolume(pristine))) << CheckVolume(pristine).out;
  // Taken before any transaction is logged, as the baseline for the repairs the result may still
  // need.
  const std::set<std::string> sourceRepairs = SilentRepairs(pristine);
  // What the files hold once the journal is replayed: the source as the
  // result must show it.
  std::string expected = pristine;
  // The new content of one file block goes into the journal only, so its home block still holds
  // the old data. A resize that ignored the journal would then show the wrong file content.
  if (c.unclean) {
    const std::string block = dir / "logged";
    WriteFile(block, c.blockSize, 4242);
    // bmap prints the physical block behind the file's logical block 0. Going through a number
    // strips the newline, which would otherwise split the jw command.
    const std::string logged = std::to_string(std::stoull(TestSupport::RunProgram(
        {"debugfs", "-R", "bmap /docs/thirteen 0", pristine}).out));
    const std::string script = dir / "journal.cmds";
    // Opens the journal, logs the block with the prepared content and closes it. The stream is a
    // temporary, so the script is flushed and closed before debugfs reads it.
    std::ofstream(script) << "jo\njw -b " << logged << " " << block << "\njc\n";
    ASSERT_EQ(TestSupport::RunProgram({"debugfs", "-w", "-f", script, pristine}).status, 0);
    // Offset 96 is the incompatible-features word and 0x4 its needs-recovery bit; the equal value
    // of kFiletype belongs to another word.
    ASSERT_NE(SuperblockWord(pristine, 96) & 0x4, 0u) << "debugfs left the journal empty";
    expected = dir / "replayed.img";
    // Only the copy is replayed. The pristine image must keep its waiting transaction, as it is
    // what gets resized.
    TestSupport::ToolOutput({"cp", "--sparse=always", pristine, expected});
    TestSupport::RunProgram({"e2fsck", "-E", "journal_only", "-y", expected});
    ASSERT_TRUE(FsckClean(CheckVolume(expected)));
  }

  const uint64_t sourceSectors = sourceBytes / 512;
  const uint32_t perBlock = c.blockSize / 512;
  const Read before = ReadImage(pristine, c.sourceKind, Entry::kCheck, c.sectorSize);
  ASSERT_FALSE(before.error.Failed()) << TextOf(before.error);

  uint64_t targetSectors = sourceSectors;
  resizer::OperationParameters parameters;
  switch (c.size) {
    case Size::kGrow2: targetSectors = 2 * sourceSectors; break;
    case Size::kGrow16: targetSectors = 16 * sourceSectors; break;
    // The estimate plus 1% and one block of slack: 5000 blocks of 1 KiB become 5051, or 10102
    // sectors. It is measured on the replayed image, and the braces are needed for the local
    // variable.
    case Size::kToolMinimum: {
      const uint64_t blocks = ToolMinimumBlocks(expected);
      ASSERT_GT(blocks, 0u);
      targetSectors = (blocks + blocks / 100 + 1) * perBlock;
      break;
    }
    // SafeShrinkSize counts volume sectors, so with 4096-byte sectors it is multiplied by 8.
    case Size::kSafeShrink: targetSectors = before.record.SafeShrinkSize * (c.sectorSize / 512); break;
    case Size::kMinimize: parameters.MinimizeSize = 1; break;
    case Size::kSame: break;
  }
  // The mask names the bits to change and FSOptions gives their new value. Switching filetype off
  // is thus FSOptions 0 with mask 0x4.
  parameters.FSOptions = c.featuresOn;
  parameters.FSOptionsMask = c.featuresOn | c.featuresOff;
  ASSERT_GT(targetSectors, 0u);

  // The source sits a few blocks in, so that its start may move both ways.
  const uint64_t margin = 64;
  // 512-byte sectors per volume sector: 1 or 8 in this table. Sizes and starts are divided by it
  // only when they go into a Region.
  const uint64_t unit = c.sectorSize / 512;
  const uint64_t sourceStart = c.otherImage ? 0 : margin;
  // Signed arithmetic lets a negative shift work: 64 - 40 gives 24, which is volume sector 3 when
  // sectors are 4096 bytes.
  const uint64_t targetStart = static_cast<uint64_t>(static_cast<int64_t>(sourceStart) + c.shift);
  const std::string disk = dir / "disk.img";
  // The second margin leaves room behind the volume for a move up: a start of 64 + 40 still fits
  // within the 128 spare sectors.
  const uint64_t diskSectors = margin * 2 + std::max(sourceSectors, targetSectors);
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(diskSectors * 512), disk});
  // notrunc keeps the length set by truncate; without it dd would cut the disk off at the end of
  // the source.
  TestSupport::ToolOutput({"dd", "if=" + pristine, "of=" + disk, "bs=512", "seek=" + std::to_string(sourceStart),
                           "conv=sparse,notrunc", "status=none"});
  Region from{disk, sourceStart / unit, sourceSectors / unit};
  Region to{disk, targetStart / unit, targetSectors / unit};
  if (c.otherImage) {
    to.image = dir / "target.img";
    to.start = 0;
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(targetSectors * 512), to.image});
  }
  // Compared after the resize only if the target is another image; in place, the source is meant
  // to be overwritten.
  const std::string sourceBefore = Sha256(disk);
  resizer::PartitionInformation planned;
  const Common::Error error =
      ResizeVolume(from, c.sourceKind, to, c.destinationKind, c.sectorSize, &parameters, &planned);
  ASSERT_FALSE(error.Failed()) << TextOf(error);
  if (c.otherImage) EXPECT_EQ(Sha256(disk), sourceBefore);

  // Where the result lies: the start may have been fitted to the blocks.
  const uint32_t unitsPerBlock = std::max<uint32_t>(perBlock / unit, 1);
  // The start must keep the source's offset within a block. For a source at 64 with 4 KiB blocks,
  // a requested 67 can only become 72, and 61 only 64.
  EXPECT_EQ(planned.Start % unitsPerBlock, from.start % unitsPerBlock);
  // The subtraction is unsigned, so a start placed before the requested one wraps to a huge value
  // and fails too.
  EXPECT_LT(planned.Start - to.start, unitsPerBlock);
  const Read after = ReadRegion(to.image, c.sectorSize, planned.Start, planned.Size, c.destinationKind);
  ASSERT_FALSE(after.error.Failed()) << TextOf(after.error);
  // FSSize is in volume sectors; from here on the result is again measured in 512-byte sectors.
  const uint64_t resultSectors = after.record.FSSize * unit;
  EXPECT_EQ(after.record.BlockCount, planned.BlockCount);
  EXPECT_EQ(after.record.InodeCount, planned.InodeCount);
  const std::string result = Extract(to.image, planned.Start * unit, resultSectors, dir / "result.img");
  const Fsck fsck = CheckVolume(result);
  EXPECT_TRUE(FsckClean(fsck)) << fsck.out;
  // Some repairs e2fsck makes silently unless it may write: none beyond
  // those the source needs (its unindexed large folders).
  const std::set<std::string> repairs = SilentRepairs(result);
  // The result may need fewer repairs than the source, but no new ones.
  for (const std::string& line : repairs) EXPECT_EQ(sourceRepairs.count(line), 1u) << line;

  const auto fields = DumpFields(result);
  EXPECT_EQ(Number(fields, "Block count") * perBlock, resultSectors);
  EXPECT_EQ(Number(fields, "Block size"), c.blockSize);
  EXPECT_EQ(Number(fields, "Free blocks"), after.record.FreeBlockCount);
  EXPECT_EQ(Number(fields, "Inode count"), after.record.InodeCount);
  const bool journal = Field(fields, "Filesystem features").find("has_journal") != std::string::npos;
  // The journal has to follow the destination kind, so converting to ext3 adds one and converting
  // to ext2 drops it.
  EXPECT_EQ(journal, c.destinationKind == kExt3);
  const std::string sourceFeatures = Field(DumpFields(pristine), "Filesystem features");
  const std::string features = Field(fields, "Filesystem features");
  // Switched on explicitly, or inherited from the source unless switched off.
  const bool typed = (c.featuresOn & kFiletype) != 0 ||
                     ((c.featuresOff & kFiletype) == 0 && sourceFeatures.find("filetype") != std::string::npos);
  EXPECT_EQ(features.find("filetype") != std::string::npos, typed) << features;
  // Half as much again is enough here, which leaves room for a result somewhat smaller than the
  // region offered.
  if (c.size == Size::kGrow2 || c.size == Size::kGrow16) EXPECT_GT(resultSectors, sourceSectors * 3 / 2);
  if (c.size == Size::kToolMinimum || c.size == Size::kSafeShrink || c.size == Size::kMinimize)
    EXPECT_LT(resultSectors, sourceSectors);
  if ((c.featuresOff & kDirIndex) != 0) {
    EXPECT_EQ(features.find("dir_index"), std::string::npos) << features;
    // Guards the case itself: had the source no index, its absence from the result would prove
    // nothing.
    EXPECT_NE(Field(DumpFields(pristine), "Filesystem features").find("dir_index"), std::string::npos);
  }
  if ((c.featuresOn & kDirIndex) != 0) EXPECT_NE(features.find("dir_index"), std::string::npos) << features;
  // Compared with the replayed image, so a logged block must show its new content in the result.
  ExpectSameFiles(expected, result, dir.Path(), (c.featuresOff & kDirIndex) != 0);
}

// The inode total must stay above what the tree needs, and the rows using it already ask for 300
// small files.
const std::vector<std::string> kFewInodes = {"-N", "600"};
// Groups of 2048 blocks are 8 MiB at 4 KiB per block, so a 32 MiB volume spans four groups. With
// the usual 32768 blocks per group it would fit into one, and no resize would add or remove a
// group.
const std::vector<std::string> k4kGroups = {"-g", "2048", "-N", "800"};

// Each name becomes part of a test name, so it must be unique and use only letters, digits and
// underscores. Omitted trailing fields mean no feature changes, an empty journal and 512-byte
// sectors.
const Case kCases[] = {
    {"ext2_1k_grow2", kExt2, 1024, kFewInodes, 24, 300, Size::kGrow2, kExt2, 0, false},
    {"ext2_1k_grow16", kExt2, 1024, {}, 12, 100, Size::kGrow16, kExt2, 0, false},
    {"ext2_1k_shrink_tool_minimum", kExt2, 1024, kFewInodes, 24, 300, Size::kToolMinimum, kExt2, 0, false},
    {"ext2_1k_shrink_safe", kExt2, 1024, kFewInodes, 24, 300, Size::kSafeShrink, kExt2, 0, false},
    {"ext2_1k_minimize", kExt2, 1024, kFewInodes, 24, 300, Size::kMinimize, kExt2, 0, false},
    {"ext2_4k_grow2", kExt2, 4096, k4kGroups, 32, 300, Size::kGrow2, kExt2, 0, false},
    {"ext2_4k_grow16", kExt2, 4096, {}, 8, 100, Size::kGrow16, kExt2, 0, false},
    {"ext2_4k_shrink_tool_minimum", kExt2, 4096, k4kGroups, 32, 300, Size::kToolMinimum, kExt2, 0, false},
    {"ext2_4k_shrink_safe", kExt2, 4096, k4kGroups, 32, 300, Size::kSafeShrink, kExt2, 0, false},
    {"ext2_128_byte_inodes_shrink", kExt2, 1024, {"-I", "128", "-N", "600"}, 24, 300, Size::kToolMinimum, kExt2, 0,
     false},
    {"ext3_1k_grow2", kExt3, 1024, kFewInodes, 24, 300, Size::kGrow2, kExt3, 0, false},
    {"ext3_1k_shrink_tool_minimum", kExt3, 1024, kFewInodes, 24, 300, Size::kToolMinimum, kExt3, 0, false},
    {"ext3_4k_grow16", kExt3, 4096, {}, 8, 100, Size::kGrow16, kExt3, 0, false},
    {"ext3_4k_shrink_safe", kExt3, 4096, k4kGroups, 32, 300, Size::kSafeShrink, kExt3, 0, false},
    {"ext3_4k_minimize", kExt3, 4096, k4kGroups, 32, 300, Size::kMinimize, kExt3, 0, false},
    {"ext2_1k_move_up_3_sectors", kExt2, 1024, kFewInodes, 24, 300, Size::kSame, kExt2, 3, false},
    {"ext2_1k_move_down_3_sectors", kExt2, 1024, kFewInodes, 24, 300, Size::kSame, kExt2, -3, false},
    {"ext3_4k_move_up_3_sectors", kExt3, 4096, k4kGroups, 32, 300, Size::kSame, kExt3, 3, false},
    {"ext3_4k_move_down_3_sectors", kExt3, 4096, k4kGroups, 32, 300, Size::kSame, kExt3, -3, false},
    {"ext2_1k_move_up_blocks_grow2", kExt2, 1024, kFewInodes, 24, 300, Size::kGrow2, kExt2, 40, false},
    {"ext2_4k_move_down_blocks_shrink", kExt2, 4096, k4kGroups, 32, 300, Size::kToolMinimum, kExt2, -40, false},
    {"ext3_1k_move_down_blocks", kExt3, 1024, kFewInodes, 24, 300, Size::kSame, kExt3, -40, false},
    {"ext2_1k_other_image_shrink", kExt2, 1024, kFewInodes, 24, 300, Size::kToolMinimum, kExt2, 0, true},
    {"ext3_4k_other_image_grow2", kExt3, 4096, k4kGroups, 32, 300, Size::kGrow2, kExt3, 0, true},
    {"ext2_to_ext3_1k_grow2", kExt2, 1024, kFewInodes, 24, 300, Size::kGrow2, kExt3, 0, false},
    {"ext2_to_ext3_4k_other_image", kExt2, 4096, k4kGroups, 32, 300, Size::kSame, kExt3, 0, true},
    {"ext3_to_ext2_1k_shrink", kExt3, 1024, kFewInodes, 24, 300, Size::kToolMinimum, kExt2, 0, false},
    {"ext3_to_ext2_4k_same_size", kExt3, 4096, k4kGroups, 32, 300, Size::kSame, kExt2, 0, false},
    {"ext2_filetype_on", kExt2, 1024, {"-O", "^filetype", "-N", "600"}, 24, 300, Size::kGrow2, kExt2, 0, false,
     kFiletype, 0},
    {"ext2_filetype_off", kExt2, 4096, k4kGroups, 32, 300, Size::kToolMinimum, kExt2, 0, false, 0, kFiletype},
    {"ext2_dir_index_off", kExt2, 1024, kFewInodes, 24, 300, Size::kToolMinimum, kExt2, 0, false, 0, kDirIndex},
    {"ext2_dir_index_on", kExt2, 1024, {"-O", "^dir_index", "-N", "600"}, 24, 300, Size::kGrow2, kExt2, 0, false,
     kDirIndex, 0},
    {"ext3_unclean_grow_in_place", kExt3, 1024, kFewInodes, 24, 300, Size::kGrow2, kExt3, 0, false, 0, 0, true},
    {"ext3_unclean_move_down_blocks", kExt3, 4096, k4kGroups, 32, 300, Size::kSame, kExt3, -40, false, 0, 0, true},
    {"ext3_unclean_other_image", kExt3, 1024, kFewInodes, 24, 300, Size::kToolMinimum, kExt3, 0, true, 0, 0, true},
    {"ext3_unclean_to_ext2", kExt3, 4096, k4kGroups, 32, 300, Size::kSafeShrink, kExt2, 0, false, 0, 0, true},
    {"ext3_4k_256MiB_shrink_safe_moved", kExt3, 4096, {}, 256, 300, Size::kSafeShrink, kExt3, -40, false},
    {"ext2_4k_sectors_grow2", kExt2, 4096, k4kGroups, 32, 300, Size::kGrow2, kExt2, 0, false, 0, 0, false, 4096},
    {"ext3_4k_sectors_shrink_moved", kExt3, 4096, k4kGroups, 32, 300, Size::kToolMinimum, kExt3, -40, false, 0, 0,
     false, 4096},
};

// A target below what the files take is refused before anything is
// written, in place and on another image.
TEST(Ext2ResizeRefusal, BelowTheUsedSizeNothingIsWritten) {
  struct Row {
    const char* name;
    uint32_t kind;
    bool otherImage;
  };
  const Row rows[] = {{"ext2 in place", kExt2, false}, {"ext3 in place", kExt3, false}, {"ext2 elsewhere", kExt2, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TestSupport::TempDir dir("corvane-ext2-refusal");
    MakeTree(dir / "tree", 50, 6 * kMiB);
    const std::string image =
        MakeImage(dir.Path(), "source.img", 24 * kMiB, {"-t", Base(row.kind), "-b", "1024", "-d", dir / "tree"});
    const uint64_t minimum = ToolMinimumBlocks(image);
    ASSERT_GT(minimum, 0u);
    const std::string target = dir / "target.img";
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(24 * kMiB), target});
    // Both images are hashed in every row, so an in-place attempt may not touch the idle target
    // either.
    const std::string before = Sha256(image), targetBefore = Sha256(target);
    // Half of what the tool needs at least cannot hold the files.
    const Region from{image, 0, 24 * kMiB / 512};
    // The minimum counts 1 KiB blocks but is passed as 512-byte sectors, which halves it: 8000
    // blocks become 8000 sectors, or 4000 KiB.
    const Region to{row.otherImage ? target : image, 0, minimum};
    const Common::Error error = ResizeVolume(from, row.kind, to, row.kind);
    EXPECT_TRUE(error.Failed());
    // Failing is not enough: the refusal must also carry a code other than this one.
    EXPECT_NE(error.Code(), 0x70001u) << TextOf(error);
    EXPECT_EQ(Sha256(image), before);
    EXPECT_EQ(Sha256(target), targetBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Ext2Resize, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
