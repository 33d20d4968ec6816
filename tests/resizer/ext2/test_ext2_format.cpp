// New ext2 and ext3 volumes: e2fsck finds nothing to say, dumpe2fs shows
// the planned geometry, label and features, our own read agrees, nothing
// outside the region changes, features this processor cannot write are
// refused before a byte is written, and the primary superblock goes down
// last, alone, behind a barrier over every other write.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "engine/core/base/wise_ptr.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/resizer_callback.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace Ext2TestSupport;
using RawImageSupport::Region;
using RawImageSupport::Truncate;

constexpr uint64_t kMiB = 1024 * 1024;
// File system type numbers as FSType holds them. The power cut test also uses them as bit
// positions in a mask of accepted kinds.
constexpr uint32_t kExt3 = 5;
constexpr uint32_t kExt2 = 6;

resizer::OperationParameters Parameters(uint32_t kind) {
  resizer::OperationParameters p(kind);
  return p;
}

// Copies at most kLabelUnits - 1 UTF-16 units and leaves the last unit of the array alone, so a
// long label cannot run over its end. The shorter limit of the superblock, 16 bytes, is not
// applied here: that is for the resizer to do.
void SetLabel(resizer::OperationParameters& p, const std::string& label) {
  const std::u16string text = Common::ToUtf16(label);
  p.LabelGiven = 1;
  for (size_t i = 0; i < text.size() && i + 1 < resizer::OperationParameters::kLabelUnits; ++i)
    p.VolumeLabel[i] = text[i];
}

// What a format leaves behind for the checks. The drive is gone by then, so `record.Drive` is null
// and the record serves for its values alone.
struct Formatted {
  Common::Error error;
  resizer::PartitionInformation record;
  std::vector<TestSupport::FileSimpleDisk::Request> requests;
};

// Formats [start, start + size) of the image through the resizer's entry
// point.
Formatted FormatRegion(const std::string& image, uint32_t sectorSize, uint64_t start, uint64_t size,
                       const resizer::OperationParameters& p) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(sectorSize));
  Formatted f;
  // Type 0, because the region holds no file system yet that the record could name.
  f.record = Region(&disk, start, size, 0);
  f.error = resizer::Format(f.record, p);
  // The disk ends with this function. Its request log is copied out first, and the record's
  // pointer to it is cleared so that no test follows it later.
  f.requests = disk.Requests();
  f.record.Drive = nullptr;
  return f;
}

// Counts write requests, not sectors. Zero is how the refusal tests show that a plan failed before
// it reached the device.
uint64_t WritesOf(const std::vector<TestSupport::FileSimpleDisk::Request>& requests) {
  uint64_t n = 0;
  for (const auto& r : requests)
    if (r.op == Fdisk::DiskOp::Write) ++n;
  return n;
}

// e2fsck -fn: its exit status and the lines that are neither a pass line
// nor the summary.
struct Fsck {
  // `other` is the part that matters: an empty list with status 0 means e2fsck had nothing to
  // report. `all` is kept for the failure message.
  int status = 0;
  std::vector<std::string> other;
  std::string all;
};

// `-f` checks even a volume marked clean, and `-n` opens it read-only and answers no to every
// question, so the image can be examined further afterwards. Output and errors are joined because
// the version banner goes to stderr.
Fsck CheckWithFsck(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"e2fsck", "-fn", image});
  Fsck f;
  f.status = r.status;
  f.all = r.out + r.err;
  const std::regex pass(R"(^Pass [1-5]: .*$)");
  // The closing line, such as "new.img: 11/2048 files (0.0% non-contiguous), 300/8192 blocks". It
  // has to match as a whole, so a line with anything added lands in `other`.
  const std::regex summary(R"(^.*: \d+/\d+ files \([0-9.]+% non-contiguous\), \d+/\d+ blocks$)");
  const std::regex version(R"(^e2fsck \d+\.\d+.*$)");
  std::istringstream out(r.out + r.err);
  std::string line;
  while (std::getline(out, line)) {
    if (line.empty() || std::regex_match(line, pass) || std::regex_match(line, summary) ||
        std::regex_match(line, version))
      continue;
    f.other.push_back(line);
  }
  return f;
}

// Splits at white space into a set, so two feature lists compare equal whatever their order.
std::set<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> words;
  std::string w;
  while (in >> w) words.insert(w);
  return words;
}

// One row of the format table. Requested block sizes count in sectors, expected ones in bytes: 2
// sectors of 4096 bytes ask for 8192. `optionsSet` and `optionsCleared` are feature bits to force
// on or off; a bit in neither keeps the format's default.
struct FormatCase {
  const char* name;
  uint32_t kind;
  uint64_t bytes;
  uint32_t sectorSize;
  uint32_t blockSizeSectors;  // requested; 0: chosen
  uint32_t bytesPerInode;
  bool minimize;
  const char* label;
  uint32_t smallVolumeBlockSize;
  uint32_t optionsSet, optionsCleared;
  uint32_t expectedBlockSize;
  uint32_t expectedJournal;  // blocks; 0 for ext2
};

// The rows cover both sides of the choices the format makes. At 512-byte sectors 400 MiB gets 1
// KiB blocks and 600 MiB gets 4 KiB, but 4096-byte sectors rule out the smaller block. A
// small-volume size of 4 sectors turns the 1 KiB choice into 2048 bytes. 0x44 takes away dir_index
// and filetype.
const std::vector<FormatCase>& FormatCases() {
  static const std::vector<FormatCase> cases = {
      {"ext2_8MiB_default", kExt2, 8 * kMiB, 512, 0, 0, false, "", 0, 0, 0, 1024, 0},
      {"ext3_8MiB_labelled", kExt3, 8 * kMiB, 512, 0, 0, false, "small", 0, 0, 0, 1024, 1024},
      {"ext2_400MiB_1k", kExt2, 400 * kMiB, 512, 0, 0, false, "four hundred", 0, 0, 0, 1024, 0},
      {"ext2_400MiB_small_volume_2k", kExt2, 400 * kMiB, 512, 0, 0, false, "", 4, 0, 0, 2048, 0},
      {"ext3_400MiB_4k_sectors", kExt3, 400 * kMiB, 4096, 0, 0, false, "", 0, 0, 0, 4096, 4096},
      {"ext2_600MiB_4k", kExt2, 600 * kMiB, 512, 0, 0, false, "", 0, 0, 0, 4096, 0},
      {"ext3_600MiB_4k", kExt3, 600 * kMiB, 512, 0, 0, false, "six hundred", 0, 0, 0, 4096, 4096},
      {"ext2_64MiB_2k_dense_inodes", kExt2, 64 * kMiB, 512, 4, 2048, false, "", 0, 0, 0, 2048, 0},
      {"ext3_64MiB_8k", kExt3, 64 * kMiB, 512, 16, 0, false, "", 0, 0, 0, 8192, 1024},
      {"ext3_96MiB_8k_4k_sectors", kExt3, 96 * kMiB, 4096, 2, 65536, false, "", 0, 0, 0, 8192, 1024},
      {"ext2_32MiB_plain_dirs", kExt2, 32 * kMiB, 512, 0, 0, false, "plain", 0, 0, 0x44, 1024, 0},
      {"ext2_64MiB_minimized", kExt2, 64 * kMiB, 512, 0, 0, true, "", 0, 0, 0, 1024, 0},
      {"ext3_48MiB_minimized_4k", kExt3, 48 * kMiB, 512, 8, 0, true, "", 0, 0, 0, 4096, 1024},
      {"ext2_8GiB_4k_sectors", kExt2, 8192 * kMiB, 4096, 0, 0, false, "big", 0, 0, 0, 4096, 0},
      {"ext3_8GiB", kExt3, 8192 * kMiB, 512, 0, 0, false, "", 0, 0, 0, 4096, 8192},
  };
  return cases;
}

// Builds the feature list dumpe2fs should print. The ext3 default 0x56 is the ext2 default 0x46
// plus ext_attr (0x10), and the journal follows from the kind, not from a bit. Clearing comes
// after setting and wins: ext2 with 0x44 cleared leaves 0x02, so just sparse_super.
std::string FeaturesExpected(uint32_t kind, uint32_t set, uint32_t cleared) {
  uint32_t word = (kind == kExt3 ? 0x56u : 0x46u) | set;
  word &= ~cleared;
  std::string out;
  if (kind == kExt3) out += " has_journal";
  if (word & 0x10) out += " ext_attr";
  if (word & 0x40) out += " dir_index";
  if (word & 0x4) out += " filetype";
  if (word & 0x2) out += " sparse_super";
  return out;
}

// The journal inode's block map against the superblock's backup of it,
// read from the image by the format itself: descriptor 0 names the inode
// table, inode 8 is its eighth inode.
void ExpectJournalBackup(const std::string& image, uint32_t blockSize, uint32_t inodeSize) {
  // With 1 KiB blocks the superblock fills block 1, and the descriptors start in block 2. With
  // larger blocks it lies inside block 0, and they start in block 1.
  const uint32_t firstData = blockSize == 1024 ? 1 : 0;
  const uint64_t descriptor = uint64_t{firstData + 1} * blockSize;
  // Byte 8 of a group descriptor is the first block of that group's inode table.
  const uint32_t table = Common::GetLE32(ReadBytes(image, descriptor + 8, 4).data());
  // Inode numbers start at 1, so inode 8 has seven before it: with 256-byte inodes it begins 1792
  // bytes into the table.
  const std::vector<uint8_t> inode = ReadBytes(image, uint64_t{table} * blockSize + 7 * inodeSize, inodeSize);
  // The primary superblock is at byte 1024 whatever the block size.
  const std::vector<uint8_t> super = ReadBytes(image, 1024, 1024);
  EXPECT_EQ(super[253], 1) << "journal backup type";
  // The fifteen words of the inode's block map, twelve direct and three indirect, stand from byte
  // 40 of the inode and are repeated from byte 268 of the superblock.
  for (uint32_t n = 0; n < 15; ++n)
    EXPECT_EQ(Common::GetLE32(super.data() + 268 + 4 * n), Common::GetLE32(inode.data() + 40 + 4 * n))
        << "s_jnl_blocks word " << n;
  // Behind the map the backup keeps the journal's size in two words, the high half first. The high
  // half must be 0, and the low half equals the size at byte 4 of the inode.
  EXPECT_EQ(Common::GetLE32(super.data() + 268 + 60), 0u);
  EXPECT_EQ(Common::GetLE32(super.data() + 268 + 64), Common::GetLE32(inode.data() + 4));
  // A regular file that its owner alone may read and write.
  EXPECT_EQ(Common::GetLE16(inode.data()), 0x8180);
  // 1024 data blocks of 1 KiB need a single indirect block, a double one
  // and three under it.
  if (blockSize == 1024 && Common::GetLE32(inode.data() + 4) == 1024 * 1024)
    EXPECT_EQ(Common::GetLE32(inode.data() + 28), 2u * 1029);
}

// Every backup superblock dumpe2fs lists is the primary but for its own
// group number, and its descriptor copy is the primary table.
void ExpectBackupHeads(const std::string& image, uint64_t blockSize) {
  // dumpe2fs says where the copies are, the image what is in them. The listing names a group on
  // one line and its superblock copy on a later one, so `current` carries the group number forward
  // to the line that needs it.
  const std::string out = TestSupport::ToolOutput({"dumpe2fs", image});
  const std::regex group(R"(^Group (\d+):)");
  const std::regex backup(R"(Backup superblock at (\d+), Group descriptors at (\d+)-(\d+))");
  const uint64_t firstData = blockSize == 1024 ? 1 : 0;
  const std::vector<uint8_t> primary = ReadBytes(image, 1024, 1024);
  std::istringstream in(out);
  std::string line;
  std::smatch m;
  uint64_t current = 0, backups = 0;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, group)) current = std::stoull(m[1]);
    // The primary head says "Primary" and does not match, so group 0 is not compared with itself.
    if (!std::regex_search(line, m, backup)) continue;
    ++backups;
    const uint64_t at = std::stoull(m[1]), first = std::stoull(m[2]), last = std::stoull(m[3]);
    std::vector<uint8_t> copy = ReadBytes(image, at * blockSize, 1024);
    // Bytes 90 and 91 hold the number of the group a superblock stands in, the one field where a
    // copy may differ. It is checked, then set to 0 as in the primary, so that the rest can be
    // compared in one go.
    EXPECT_EQ(Common::GetLE16(copy.data() + 90), current) << "the backup in group " << current;
    Common::PutLE16(copy.data() + 90, 0);
    EXPECT_TRUE(copy == primary) << "the backup in group " << current << " differs from the primary";
    // dumpe2fs names the first and last block, both included, hence the plus one.
    const uint64_t bytes = (last - first + 1) * blockSize;
    EXPECT_TRUE(ReadBytes(image, first * blockSize, bytes) == ReadBytes(image, (firstData + 1) * blockSize, bytes))
        << "the descriptors in group " << current;
  }
  // A volume of one group has no copy to find. With more groups, finding none would mean the
  // checks in the loop had not run at all.
  if (current > 0) EXPECT_GT(backups, 0u);
}

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

// Plans the volume, formats it with the same parameters and compares the results of four sources:
// the plan, the returned record, the e2fsprogs tools and a fresh read by the resizer itself.
TEST_P(FormatTable, Fsck_CleanDumpe2fsShowsThePlanAndOurReadAgrees) {
  const FormatCase& c = GetParam();
  TestSupport::TempDir dir("ext2-format");
  const std::string image = dir / "new.img";
  Truncate(image, c.bytes);
  resizer::OperationParameters p = Parameters(c.kind);
  p.BlockSize = c.blockSizeSectors;
  p.BytesPerInode = c.bytesPerInode;
  p.MinimizeSize = c.minimize ? 1 : 0;
  p.SmallVolumeBlockSize = c.smallVolumeBlockSize;
  p.FSOptions = c.optionsSet;
  // The mask names the bits the caller decides and FSOptions gives their values. For the
  // plain_dirs row that is options 0 with mask 0x44: both features off, everything else at its
  // default.
  p.FSOptionsMask = c.optionsSet | c.optionsCleared;
  if (*c.label != 0) SetLabel(p, c.label);
  resizer::RegisterProcessors();
  // The plan gets a sector size and a length but no drive, so it is worked out without touching
  // the image.
  resizer::PartitionInformation plan;
  plan.SectorSize = c.sectorSize;
  plan.Size = c.bytes / c.sectorSize;
  const Common::Error planned = resizer::CalculateFormat(plan, p);
  ASSERT_FALSE(planned.Failed()) << TextOf(planned);
  const Formatted f = FormatRegion(image, c.sectorSize, 0, c.bytes / c.sectorSize, p);
  ASSERT_FALSE(f.error.Failed()) << TextOf(f.error);
  const resizer::PartitionInformation& r = f.record;
  // The volume written is the one planned.
  EXPECT_EQ(r.BlockCount, plan.BlockCount);
  EXPECT_EQ(r.FreeBlockCount, plan.FreeBlockCount);
  EXPECT_EQ(r.InodeCount, plan.InodeCount);
  EXPECT_EQ(r.JournalSize, plan.JournalSize);
  EXPECT_EQ(r.FSSize, plan.FSSize);
  EXPECT_EQ(r.FSType, c.kind);
  // The record counts a block in sectors: 8 sectors of 512 bytes and 1 sector of 4096 are both a 4
  // KiB block.
  EXPECT_EQ(r.BlockSize * c.sectorSize, c.expectedBlockSize);
  EXPECT_EQ(r.JournalSize, c.expectedJournal);
  // A minimized volume is cut down to what its own structures take: no block is left free, and it
  // ends short of the region.
  if (c.minimize) {
    EXPECT_EQ(r.FreeBlockCount, 0u);
    EXPECT_LT(r.BlockCount, c.bytes / c.expectedBlockSize);
  } else {
    // Without minimizing, every whole block of the region belongs to the volume: 8 MiB in 1 KiB
    // blocks are 8192.
    EXPECT_EQ(r.BlockCount, c.bytes / c.expectedBlockSize);
  }

  const Fsck fsck = CheckWithFsck(image);
  EXPECT_EQ(fsck.status, 0) << fsck.all;
  EXPECT_TRUE(fsck.other.empty()) << fsck.all;

  const auto fields = DumpFields(image);
  EXPECT_EQ(Number(fields, "Block size"), c.expectedBlockSize);
  EXPECT_EQ(Number(fields, "Block count"), r.BlockCount);
  EXPECT_EQ(Number(fields, "Free blocks"), r.FreeBlockCount);
  EXPECT_EQ(Number(fields, "Inode count"), r.InodeCount);
  EXPECT_EQ(Number(fields, "Free inodes"), r.FreeInodeCount);
  EXPECT_EQ(Number(fields, "Inode size"), c.kind == kExt3 ? 256u : 128u);
  EXPECT_EQ(Number(fields, "First block"), c.expectedBlockSize == 1024 ? 1u : 0u);
  EXPECT_EQ(Field(fields, "Filesystem volume name"), *c.label != 0 ? c.label : "<none>");
  EXPECT_EQ(Field(fields, "Filesystem state"), "clean");
  EXPECT_EQ(Field(fields, "Filesystem OS type"), "Linux");
  EXPECT_EQ(Words(Field(fields, "Filesystem features")),
            Words(FeaturesExpected(c.kind, c.optionsSet, c.optionsCleared)));
  const uint64_t perGroup = Number(fields, "Blocks per group");
  const uint64_t inodesPerGroup = Number(fields, "Inodes per group");
  // Blocks from the first data block on, divided by the group size and rounded up, since a short
  // last group counts too. For 400 MiB in 1 KiB blocks that is 409599 / 8192, so 50 groups.
  const uint64_t groups = (r.BlockCount - (c.expectedBlockSize == 1024 ? 1 : 0) + perGroup - 1) / perGroup;
  EXPECT_EQ(groups * inodesPerGroup, r.InodeCount);
  // Checked for full groups of a volume that was not shrunk. With 2 KiB blocks, 16384 blocks and
  // 16384 inodes per group come to the 2048 bytes per inode asked for.
  if (c.bytesPerInode != 0 && groups > 1 && !c.minimize)
    EXPECT_EQ(perGroup * c.expectedBlockSize / inodesPerGroup, c.bytesPerInode);
  // The record derives its density from the blocks the inode table takes in a group. For example,
  // 2048 inodes of 128 bytes fill 256 blocks of 1 KiB, and 128 * 8192 / 256 gives 4096 bytes per
  // inode.
  EXPECT_EQ(r.BytesPerInode, (c.kind == kExt3 ? 256u : 128u) * perGroup /
                                 (inodesPerGroup * (c.kind == kExt3 ? 256u : 128u) / c.expectedBlockSize));
  ExpectBackupHeads(image, c.expectedBlockSize);
  if (c.kind == kExt3) {
    EXPECT_EQ(Number(fields, "Journal inode"), 8u);
    EXPECT_EQ(Number(fields, "Total journal blocks"), c.expectedJournal);
    ExpectJournalBackup(image, c.expectedBlockSize, 256);
  } else {
    // dumpe2fs leaves the line out for a volume without a journal, so its absence is the check.
    EXPECT_EQ(fields.count("Journal inode"), 0u);
  }

  // Reads the finished image from scratch with the full check. The sector size must be the one it
  // was formatted with, as the record counts in sectors.
  const Read ours = ReadImage(image, c.kind, Entry::kCheck, c.sectorSize);
  ASSERT_FALSE(ours.error.Failed()) << TextOf(ours.error);
  EXPECT_EQ(ours.writes, 0u);
  EXPECT_EQ(ours.record.FSType, c.kind);
  EXPECT_EQ(ours.record.BlockCount, r.BlockCount);
  EXPECT_EQ(ours.record.FreeBlockCount, r.FreeBlockCount);
  EXPECT_EQ(ours.record.FreeInodeCount, r.FreeInodeCount);
  EXPECT_EQ(ours.record.JournalSize, r.JournalSize);
  EXPECT_EQ(ours.record.FSOptions, r.FSOptions);
  EXPECT_EQ(Common::ToUtf8(std::u16string(ours.record.VolumeLabel)), c.label);
  // The 16-byte volume id has to be the one the format reported, not one made up again between
  // writing and returning.
  EXPECT_EQ(std::vector<uint8_t>(ours.record.SerialNumber, ours.record.SerialNumber + 16),
            std::vector<uint8_t>(r.SerialNumber, r.SerialNumber + 16));
}

INSTANTIATE_TEST_SUITE_P(Volumes, FormatTable, ::testing::ValuesIn(FormatCases()),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// The superblock keeps 16 bytes of a label: the record a plan, a format or
// a relabel hands back names what a later read finds, not the request.
TEST(Ext2Format, RecordsHoldTheLabelAsTheSuperblockKeepsIt) {
  // `kept` is what 16 bytes of UTF-8 hold of `label`. The nine two-byte letters need 18 bytes, so
  // eight of them stay.
  struct Row {
    const char* label;
    const char* kept;
  } rows[] = {
      {"a label far longer than sixteen", "a label far long"},
      // Two-byte characters: the cut falls before a character, not inside.
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC",
       "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6"},
      {"exactly sixteen!", "exactly sixteen!"},
  };
  TestSupport::TempDir dir("ext2-format-label");
  const std::string image = dir / "label.img";
  const uint64_t sectors = 8 * kMiB / 512;
  auto labelOf = [](const resizer::PartitionInformation& r) { return Common::ToUtf8(std::u16string(r.VolumeLabel)); };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kept);
    Truncate(image, 8 * kMiB);
    resizer::OperationParameters p = Parameters(kExt2);
    SetLabel(p, row.label);
    resizer::RegisterProcessors();
    // The plan already has to carry the shortened label, before anything is written.
    resizer::PartitionInformation plan;
    plan.SectorSize = 512;
    plan.Size = sectors;
    ASSERT_FALSE(resizer::CalculateFormat(plan, p).Failed());
    EXPECT_EQ(labelOf(plan), row.kept);
    const Formatted f = FormatRegion(image, 512, 0, sectors, p);
    ASSERT_FALSE(f.error.Failed()) << TextOf(f.error);
    EXPECT_EQ(labelOf(f.record), row.kept);
    EXPECT_EQ(TestSupport::ToolOutput({"e2label", image}), std::string(row.kept) + "\n");

    // Relabelled from an unlabelled volume, through the record a read gave.
    ASSERT_FALSE(FormatRegion(image, 512, 0, sectors, Parameters(kExt2)).error.Failed());
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    // The second way to a label: the volume is formatted again without one, its record is read,
    // and SetLabel gets the same overlong request. The record passed in must come back with the
    // shortened form.
    resizer::PartitionInformation record = Region(&disk, 0, sectors, kExt2);
    ASSERT_FALSE(resizer::ReadInformation(record).Failed());
    EXPECT_EQ(labelOf(record), "");
    ASSERT_FALSE(resizer::SetLabel(record, p, nullptr).Failed());
    EXPECT_EQ(labelOf(record), row.kept);
    // Confirms the label from the volume itself, as the record above was filled in by the call
    // under test.
    const Read again = ReadImage(image, kExt2);
    ASSERT_FALSE(again.error.Failed()) << TextOf(again.error);
    EXPECT_EQ(labelOf(again.record), row.kept);
  }
}

// A volume in the middle of pattern-filled space, at a start that is no
// multiple of the block: the bytes around it stay as they were.
TEST(Ext2Format, SectorsOutsideTheRegionNeverChange) {
  // Sector 2051 is byte 1050112, in the middle of a 1 KiB unit of the disk, so a writer that
  // rounded to blocks of the disk instead of the volume would reach outside the region.
  struct Case {
    const char* name;
    uint32_t kind;
    uint32_t sectorSize;
    uint64_t start;
  } cases[] = {{"ext3 on 512-byte sectors", kExt3, 512, 2051}, {"ext2 on 4096-byte sectors", kExt2, 4096, 257}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("ext2-format-region");
    const std::string image = dir / "region.img";
    const uint64_t regionBytes = 20 * kMiB, total = 32 * kMiB;
    Truncate(image, total);
    // A pattern instead of zeros, so that zeroing a neighbouring sector shows up as a change.
    const std::vector<uint8_t> pattern = RawImageSupport::Pattern(total, 77);
    RawImageSupport::WriteBytes(image, 0, pattern);
    const Formatted f = FormatRegion(image, c.sectorSize, c.start, regionBytes / c.sectorSize, Parameters(c.kind));
    ASSERT_FALSE(f.error.Failed()) << TextOf(f.error);
    const uint64_t begin = c.start * c.sectorSize, end = begin + regionBytes;
    const std::vector<uint8_t> now = ReadBytes(image, 0, total);
    uint64_t changedOutside = 0;
    for (uint64_t i = 0; i < total; ++i)
      if ((i < begin || i >= end) && now[i] != pattern[i]) ++changedOutside;
    EXPECT_EQ(changedOutside, 0u);
    // The first 1024 bytes held the pattern, so finding zeros means the format cleared them
    // itself.
    EXPECT_TRUE(ReadBytes(image, begin, 1024) == std::vector<uint8_t>(1024, 0)) << "a new volume has no boot block";
    // The byte comparison misses a write that puts back what was there. The request log does not,
    // so each write must also lie within the region by its sector numbers.
    for (const auto& request : f.requests)
      if (request.op == Fdisk::DiskOp::Write) {
        EXPECT_GE(request.first, c.start);
        EXPECT_LE(request.first + request.count, c.start + regionBytes / c.sectorSize);
      }
    const std::string region = dir / "copy.img";
    // e2fsck expects the volume at the start of its file, so the region is copied out to one of
    // its own. The resizer's read below takes it in place.
    TestSupport::ToolOutput({"dd", "if=" + image, "of=" + region, "bs=" + std::to_string(c.sectorSize),
                             "skip=" + std::to_string(c.start), "count=" + std::to_string(regionBytes / c.sectorSize),
                             "status=none"});
    const Fsck fsck = CheckWithFsck(region);
    EXPECT_EQ(fsck.status, 0) << fsck.all;
    EXPECT_TRUE(fsck.other.empty()) << fsck.all;
    const Read ours = ReadRegion(image, c.sectorSize, c.start, regionBytes / c.sectorSize, c.kind, Entry::kCheck);
    EXPECT_FALSE(ours.error.Failed()) << TextOf(ours.error);
    EXPECT_EQ(ours.record.BlockCount, f.record.BlockCount);
  }
}

// Descriptor checksums, extent trees and flex groups would be announced
// by the superblock while the volume holds none of them: a format or copy
// that asks for one is refused before anything is written.
TEST(Ext2Format, FeaturesThatCannotBeWrittenAreRefusedUnwritten) {
  TestSupport::TempDir dir("ext2-format-refused");
  const std::string image = dir / "target.img";
  Truncate(image, 16 * kMiB);
  const std::string source = MakeImage(dir.Path(), "source.img", 16 * kMiB, {"-t", "ext2", "-b", "1024"});
  const std::string before = Sha256(image), sourceBefore = Sha256(source);
  // Each bit is both set and put in the mask, so it counts as a request and not as a default.
  struct Option {
    const char* name;
    uint32_t bit;
  } options[] = {{"GDT_CSUM", 0x1000}, {"EXTENTS", 0x4000}, {"FLEX_BG", 0x10000}};
  for (const Option& o : options)
    for (const uint32_t kind : {kExt2, kExt3}) {
      SCOPED_TRACE(std::string(o.name) + (kind == kExt3 ? " ext3" : " ext2"));
      resizer::OperationParameters p = Parameters(kind);
      p.FSOptions = o.bit;
      p.FSOptionsMask = o.bit;
      const Formatted f = FormatRegion(image, 512, 0, 16 * kMiB / 512, p);
      EXPECT_EQ(f.error.Code(), resizer::FormatImpossible::kCode) << TextOf(f.error);
      EXPECT_EQ(WritesOf(f.requests), 0u);

      resizer::RegisterProcessors();
      TestSupport::FileSimpleDisk from(source, 512, false);
      TestSupport::FileSimpleDisk to(image, TestSupport::ScratchDisk(512));
      resizer::PartitionInformation sourceRecord = Region(&from, 0, from.SectorCount(), kExt2);
      resizer::PartitionInformation target = Region(&to, 0, to.SectorCount(), 0);
      // Starts at 0 and has to stay there: a copy refused ahead of its first write has done the
      // target no harm.
      uint8_t damaged = 0;
      // The same request through the copy path. It is refused with that path's own code,
      // ResizeImpossible, where the format answered FormatImpossible.
      const Common::Error copy = resizer::Resize(target, sourceRecord, p, &damaged);
      EXPECT_EQ(copy.Code(), resizer::ResizeImpossible::kCode) << TextOf(copy);
      EXPECT_EQ(WritesOf(to.Requests()), 0u);
      EXPECT_EQ(damaged, 0);
    }
  // Hashes taken over the whole loop back up the request counts for target and source alike.
  EXPECT_EQ(Sha256(image), before);
  EXPECT_EQ(Sha256(source), sourceBefore);
}

// Invalid plans are refused before anything is written: block sizes this
// format has no place for, and regions too small for a single group.
TEST(Ext2Format, ImpossiblePlansWriteNothing) {
  // Sizes in sectors of 512 bytes: 1, 32 and 6 ask for blocks of 512, 16384 and 3072 bytes, the
  // last no power of two. The other two rows leave the block size open and run out of room
  // instead. Four 1 KiB blocks get past the format's own limits and fail later, when a group is
  // laid out, hence the different code.
  struct Case {
    const char* name;
    uint32_t sectorSize;
    uint64_t bytes;
    uint32_t blockSizeSectors;
    uint32_t code;
  } cases[] = {
      {"512-byte blocks", 512, 8 * kMiB, 1, resizer::FormatImpossible::kCode},
      {"16 KiB blocks", 512, 8 * kMiB, 32, resizer::FormatImpossible::kCode},
      {"3 KiB blocks", 512, 8 * kMiB, 6, resizer::FormatImpossible::kCode},
      {"one block", 512, 1024, 0, resizer::FormatImpossible::kCode},
      {"too few blocks for a group", 512, 4 * 1024, 0, resizer::ResizeImpossible::kCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("ext2-format-impossible");
    const std::string image = dir / "small.img";
    Truncate(image, c.bytes);
    resizer::OperationParameters p = Parameters(kExt2);
    p.BlockSize = c.blockSizeSectors;
    const Formatted f = FormatRegion(image, c.sectorSize, 0, c.bytes / c.sectorSize, p);
    EXPECT_EQ(f.error.Code(), c.code) << TextOf(f.error);
    EXPECT_EQ(WritesOf(f.requests), 0u);
  }
}

// The order the writes reach the device in: every bitmap, inode table,
// directory, journal block and backup head, then a barrier, and the
// primary superblock alone, then the barrier before success.
TEST(Ext2Format, ThePrimarySuperblockLandsLastBehindABarrier) {
  struct Case {
    const char* name;
    uint32_t kind;
    uint32_t sectorSize;
    uint64_t bytes;
  } cases[] = {{"ext2 with 1 KiB blocks", kExt2, 512, 64 * kMiB},
               {"ext3 with 4 KiB blocks", kExt3, 512, 600 * kMiB},
               {"ext3 on 4096-byte sectors", kExt3, 4096, 96 * kMiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("ext2-format-order");
    const std::string image = dir / "order.img";
    Truncate(image, c.bytes);
    const Formatted f = FormatRegion(image, c.sectorSize, 0, c.bytes / c.sectorSize, Parameters(c.kind));
    ASSERT_FALSE(f.error.Failed()) << TextOf(f.error);
    // Sectors per block, with the block size taken from the finished volume because these cases
    // let the format choose it.
    const uint64_t spb = Number(DumpFields(image), "Block size") / c.sectorSize;
    const std::vector<TestSupport::FileSimpleDisk::Request>& q = f.requests;
    // Positions in the full request log, so that the flushes between the writes can be found by
    // index.
    std::vector<size_t> writes;
    for (size_t i = 0; i < q.size(); ++i)
      if (q[i].op == Fdisk::DiskOp::Write) writes.push_back(i);
    // One write besides the superblock at least. This also makes the step back from the last write
    // valid.
    ASSERT_GE(writes.size(), 2u);
    // With 1 KiB blocks this is 2 sectors from sector 2, exactly bytes 1024 to 2047. With 4 KiB
    // blocks it is the whole of block 0, 8 sectors from sector 0, so boot area and superblock go
    // down together.
    const auto& primary = q[writes.back()];
    // The write that holds bytes 1024-2047, one block long.
    EXPECT_LE(primary.first * c.sectorSize, 1024u);
    EXPECT_GE((primary.first + primary.count) * c.sectorSize, 2048u);
    EXPECT_EQ(primary.count, spb);
    EXPECT_EQ(q.back().op, Fdisk::DiskOp::Flush) << "success came before a barrier";
    // The flush must be the request directly before. A write in between could reach the medium
    // after the superblock that vouches for it.
    EXPECT_EQ(q[writes.back() - 1].op, Fdisk::DiskOp::Flush) << "the primary superblock is not behind a barrier";
    // Earlier writes may end at byte 1024 or start at 2048 but not touch what lies between. A
    // superblock written twice would be valid too early.
    for (const size_t i : writes)
      if (i != writes.back())
        EXPECT_FALSE(q[i].first * c.sectorSize < 2048 && (q[i].first + q[i].count) * c.sectorSize > 1024)
            << "write " << i << " reaches the primary superblock early";
  }
}

// A barrier that fails ends the format before the primary superblock is
// written: the region keeps the superblock it had.
TEST(Ext2Format, AFailedBarrierLeavesThePrimarySuperblockUnwritten) {
  for (const uint32_t kind : {kExt2, kExt3}) {
    SCOPED_TRACE(kind == kExt3 ? "ext3" : "ext2");
    TestSupport::TempDir dir("ext2-format-barrier");
    // A real volume with a label of its own, so there is an old superblock to lose.
    const std::string image = MakeImage(dir.Path(), "old.img", 16 * kMiB, {"-t", "ext2", "-L", "OLD"});
    const std::vector<uint8_t> before = ReadBytes(image, 1024, 1024);
    resizer::RegisterProcessors();
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    disk.FailFlushes();
    resizer::PartitionInformation target = Region(&disk, 0, disk.SectorCount(), 0);
    const Common::Error e = resizer::Format(target, Parameters(kind));
    // The failure surfaces as a write error and carries the disk's injected code as its reason,
    // which shows that it was the flush that ended the format.
    EXPECT_EQ(e.Code(), resizer::WriteError::kCode) << TextOf(e);
    EXPECT_EQ(e.Reason().Code(), TestSupport::FileSimpleDisk::kInjectedFailure);
    // The bulk of the volume had been written by then, so the format got as far as the barrier.
    // Only the old superblock is promised to survive, not the old content.
    EXPECT_GT(WritesOf(disk.Requests()), 0u);
    EXPECT_TRUE(ReadBytes(image, 1024, 1024) == before);
  }
}

// Progress through the caller's callback: per mille never going back,
// ending at 1000 with every block the volume uses counted once.
TEST(Ext2Format, ProgressEndsWithEveryUsedBlockWritten) {
  // Keeps every report in the order it arrives. `reports` is touched under the lock here and in
  // the checks below.
  class Recorder : public ResizerCallback {
   public:
    void Progress(uint32_t done, uint32_t total, uint64_t amount, uint64_t) override {
      std::lock_guard<std::mutex> hold(lock);
      reports.push_back({done, total, amount});
    }
    std::mutex lock;
    std::vector<std::array<uint64_t, 3>> reports;
  };
  for (const uint32_t kind : {kExt2, kExt3}) {
    SCOPED_TRACE(kind == kExt3 ? "ext3" : "ext2");
    TestSupport::TempDir dir("ext2-format-progress");
    const std::string image = dir / "progress.img";
    Truncate(image, 96 * kMiB);
    Recorder recorder;
    uint64_t total = 0;
    resizer::OperationParameters p = Parameters(kind);
    p.Callback = &recorder;
    p.ProgressTotal = &total;
    const Formatted f = FormatRegion(image, 512, 0, 96 * kMiB / 512, p);
    ASSERT_FALSE(f.error.Failed()) << TextOf(f.error);
    // In bytes: used blocks times sectors per block times the 512-byte sector size this test
    // formats with.
    const uint64_t used = (f.record.BlockCount - f.record.FreeBlockCount) * f.record.BlockSize * 512;
    std::lock_guard<std::mutex> hold(recorder.lock);
    // The loop compares neighbours, so it takes two reports for it to check anything.
    ASSERT_GE(recorder.reports.size(), 2u);
    for (size_t i = 1; i < recorder.reports.size(); ++i) {
      EXPECT_GE(recorder.reports[i][0], recorder.reports[i - 1][0]);
      EXPECT_GE(recorder.reports[i][2], recorder.reports[i - 1][2]);
    }
    EXPECT_EQ(recorder.reports.back()[0], 1000u);
    EXPECT_EQ(recorder.reports.back()[1], 1000u);
    EXPECT_EQ(recorder.reports.back()[2], used);
    // The total announced through ProgressTotal is the same number of bytes that the last report
    // counts as done.
    EXPECT_EQ(total, used);
  }
}

// An old volume, holding a file, formatted over and cut at every write:
// until the primary superblock lands the old superblock is what a read
// finds, and reads never write; once it lands the volume is the new one.
TEST(Ext2Format, PowerCutsOverAnOldVolume) {
  // Old and new volume have the same block size in both rows. 0 lets the format choose, and 1
  // sector of 4096 bytes is the 4 KiB block the old volume has.
  struct Case {
    const char* name;
    uint32_t kind;
    uint32_t sectorSize;
    uint32_t blockSizeSectors;
    const char* oldBlockSize;
  } cases[] = {{"ext3 with 1 KiB blocks", kExt3, 512, 0, "1024"},
               {"ext2 with 4 KiB blocks on 4096-byte sectors", kExt2, 4096, 1, "4096"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("ext2-format-cuts");
    const std::string image =
        MakeImage(dir.Path(), "old.img", 8 * kMiB, {"-t", "ext2", "-L", "OLD", "-b", c.oldBlockSize});
    {
      // 300 KiB of file content put in through debugfs, so that the format overwrites a volume in
      // use and not an empty one.
      const std::string file = dir / "payload";
      Truncate(file, 0);
      RawImageSupport::WriteBytes(file, 0, RawImageSupport::Pattern(300 * 1024, 5));
      const TestSupport::RunResult w =
          TestSupport::RunProgram({"debugfs", "-w", "-R", "write " + file + " payload", image});
      ASSERT_EQ(w.status, 0) << w.err;
    }
    const uint64_t sectors = 8 * kMiB / c.sectorSize;
    resizer::OperationParameters p = Parameters(c.kind);
    p.BlockSize = c.blockSizeSectors;
    SetLabel(p, "NEW");
    // Summed up over every read of every cut image. It must end at 0: looking at a half-written
    // volume may not change it.
    uint64_t readerWrites = 0;

    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = image;
    edit.sectorSize = c.sectorSize;
    // The edit whose writes are cut short. An empty string reports success, a text the error.
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
      resizer::RegisterProcessors();
      resizer::PartitionInformation target = Region(device.get(), 0, sectors, 0);
      const Common::Error e = resizer::Format(target, p);
      return e.Failed() ? TextOf(e) : std::string();
    };
    // What a finished format must satisfy: e2fsck with status 0 and no line out of the ordinary.
    edit.verify = [&](const std::string& path) {
      const Fsck fsck = CheckWithFsck(path);
      if (fsck.status != 0 || !fsck.other.empty()) return "e2fsck: " + fsck.all;
      return std::string();
    };
    // Our superblock read: the kind, label and counts it reports.
    auto ours = [&, sectorSize = c.sectorSize](const std::string& path, Entry entry) {
      const Read r = ReadRegion(path, sectorSize, 0, sectors, c.kind, entry, (1u << kExt2) | (1u << kExt3));
      readerWrites += r.writes;
      if (r.error.Failed()) return TestSupport::PartitionSet{"refused " + std::to_string(r.error.Code())};
      std::ostringstream text;
      text << "kind=" << r.record.FSType << " label=" << Common::ToUtf8(std::u16string(r.record.VolumeLabel))
           << " blocks=" << r.record.BlockCount << " free=" << r.record.FreeBlockCount;
      return TestSupport::PartitionSet{text.str()};
    };
    const TestSupport::PowerCutReader superblockRead{"our read",
                                                     [&](const std::string& path) { return ours(path, Entry::kRead); }};
    const TestSupport::PowerCutReader fullCheck{"our check",
                                                [&](const std::string& path) { return ours(path, Entry::kCheck); }};
    // Any complaint collapses into the single state "damaged", so that the many ways a cut volume
    // can be broken need not be told apart.
    const TestSupport::PowerCutReader fsck{"e2fsck -fn", [](const std::string& path) {
                                             const Fsck f = CheckWithFsck(path);
                                             if (f.status != 0 || !f.other.empty())
                                               return TestSupport::PartitionSet{"damaged"};
                                             const auto fields = DumpFields(path);
                                             return TestSupport::PartitionSet{
                                                 "label=" + Field(fields, "Filesystem volume name") +
                                                 " blocks=" + Field(fields, "Block count") +
                                                 " features=" + Field(fields, "Filesystem features")};
                                           }};

    // The superblock alone never misreads: old up to the last write.
    const TestSupport::PowerCutReport strict = TestSupport::RunPowerCuts(edit, {superblockRead}, false);
    for (const std::string& problem : strict.problems) ADD_FAILURE() << problem;
    EXPECT_GT(strict.writes, 3u);
    // The whole volume may be unreadable until the primary superblock,
    // the last write, lands; the old one is lost once its tables are.
    edit.misreadWindows = {{1, strict.writes - 1}};
    // Repeats the cuts with the readers that look at the whole volume. With 10 writes the window
    // spans 1 to 9: nothing written yet and everything written are still held to the old and the
    // new volume.
    const TestSupport::PowerCutReport loose = TestSupport::RunPowerCuts(edit, {fsck, fullCheck}, false);
    for (const std::string& problem : loose.problems) ADD_FAILURE() << problem;
    EXPECT_EQ(readerWrites, 0u);
  }
}

}  // namespace
