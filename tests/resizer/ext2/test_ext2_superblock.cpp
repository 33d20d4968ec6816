// Recognition of mke2fs volumes: the partition information against
// dumpe2fs field by field, the kind split between ext2 and ext3, the
// refusals, and the label written in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace Ext2TestSupport;

constexpr uint64_t kMiB = 1024 * 1024;

// The name becomes both the image file's name and the test's suffix, so it must be unique and hold
// nothing but letters, digits and underscores. The options go to mke2fs as they stand.
struct ImageCase {
  const char* name;
  const char* type;
  uint64_t bytes;
  std::vector<std::string> options;
};

// The table spans block sizes of 1 to 8 KiB, both inode sizes and the features that move metadata
// about. The label of 16 characters fills its field with no room for a terminator. The literal of
// the umlaut label is split before its last letter, because a hex escape would otherwise swallow
// the e as another digit.
const std::vector<ImageCase>& Cases() {
  static const std::vector<ImageCase> cases = {
      {"ext2_1k_128", "ext2", 8 * kMiB, {"-b", "1024", "-I", "128", "-L", "small"}},
      {"ext2_2k_no_resize_inode", "ext2", 64 * kMiB, {"-b", "2048", "-I", "256", "-O", "^resize_inode"}},
      {"ext3_4k_256", "ext3", 256 * kMiB, {"-b", "4096", "-I", "256", "-L", "Gr\xC3\xBC\xC3\x9F" "e"}},
      {"ext2_1k_plain_dirs", "ext2", 32 * kMiB, {"-b", "1024", "-I", "128", "-O", "^dir_index,^filetype"}},
      {"ext3_4k_no_sparse_super", "ext3", 128 * kMiB, {"-b", "4096", "-O", "^sparse_super,^resize_inode"}},
      {"ext2_1k_fewest_inodes", "ext2", 16 * kMiB, {"-b", "1024", "-I", "128", "-N", "16"}},
      {"ext2_4k_most_inodes", "ext2", 64 * kMiB, {"-b", "4096", "-I", "128", "-N", "65536"}},
      {"ext2_1k_meta_bg", "ext2", 64 * kMiB, {"-b", "1024", "-I", "128", "-O", "meta_bg,^resize_inode"}},
      {"ext3_1k_2GiB", "ext3", 2048 * kMiB, {"-b", "1024", "-I", "256"}},
      {"ext2_4k_3GiB", "ext2", 3072 * kMiB, {"-b", "4096", "-I", "128", "-L", "0123456789abcdef"}},
      {"ext2_8k", "ext2", 64 * kMiB, {"-b", "8192", "-I", "256"}},
      {"ext3_4k_8GiB", "ext3", 8192 * kMiB, {"-b", "4096", "-I", "256", "-L", "large"}},
  };
  return cases;
}

// The type goes first and the options of the case follow, so that a feature such as ^resize_inode
// is taken away from the defaults of that type.
std::string MakeCase(const std::string& dir, const ImageCase& c) {
  std::vector<std::string> options = {"-t", c.type};
  options.insert(options.end(), c.options.begin(), c.options.end());
  return MakeImage(dir, c.name, c.bytes, options);
}

// The feature word a volume's dumpe2fs feature list stands for.
uint32_t FeatureWordOf(const std::string& features) {
  std::istringstream in(features);
  std::string name;
  uint32_t word = 0;
  while (in >> name) {
    // All names land in one word, whichever of the superblock's feature fields they come from. For
    // example "ext_attr resize_inode dir_index filetype sparse_super large_file" gives 0x10 +
    // 0x100 + 0x40 + 0x4 + 0x2 + 0x8 = 0x15E. The journal adds no bit, since the kind already
    // tells of it, and an unknown name fails the test instead of being dropped silently.
    if (name == "sparse_super") word |= 0x2;
    else if (name == "filetype") word |= 0x4;
    else if (name == "large_file") word |= 0x8;
    else if (name == "ext_attr") word |= 0x10;
    else if (name == "dir_prealloc") word |= 0x20;
    else if (name == "dir_index") word |= 0x40;
    else if (name == "meta_bg") word |= 0x80;
    else if (name == "resize_inode") word |= 0x100;
    else if (name != "has_journal") ADD_FAILURE() << "unexpected feature " << name;
  }
  return word;
}

// Turns dumpe2fs's dashed hex text into bytes in the order written: "0a1b-2c" gives 0x0A, 0x1B,
// 0x2C. Text that is not hex makes std::stoul throw, which fails the test.
std::vector<uint8_t> UuidBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// The sector size must be the one the record was read with, because the record counts its block
// and volume size in sectors while dumpe2fs reports bytes and blocks. A failed ASSERT in here
// leaves this helper but not the calling test.
void ExpectMatchesDump(const Read& r, const std::string& path, const ImageCase& c, uint32_t sectorSize) {
  const auto fields = DumpFields(path);
  const resizer::PartitionInformation& record = r.record;
  const uint64_t blockSize = Number(fields, "Block size");
  EXPECT_EQ(record.FSType, std::string(c.type) == "ext3" ? 5u : 6u);
  EXPECT_EQ(record.BlockCount, Number(fields, "Block count"));
  EXPECT_EQ(record.FreeBlockCount, Number(fields, "Free blocks"));
  EXPECT_EQ(uint64_t{record.BlockSize} * sectorSize, blockSize);
  // An 8 MiB volume of 8192 blocks of 1024 bytes gives 8192 * 1024 / 512 = 16384 sectors.
  EXPECT_EQ(record.FSSize, Number(fields, "Block count") * blockSize / sectorSize);
  EXPECT_EQ(record.InodeCount, Number(fields, "Inode count"));
  EXPECT_EQ(record.FreeInodeCount, Number(fields, "Free inodes"));
  EXPECT_EQ(record.InodeSize, Number(fields, "Inode size"));
  // Inode size over the inode blocks of a group is the same ratio as block size over its inodes,
  // so the block size cancels out. With 128-byte inodes, 8192 blocks and 256 inode blocks per
  // group, this is 128 * 8192 / 256 = 4096.
  EXPECT_EQ(record.BytesPerInode, Number(fields, "Inode size") * Number(fields, "Blocks per group") /
                                      Number(fields, "Inode blocks per group"));
  EXPECT_EQ(record.FSOptions, FeatureWordOf(Field(fields, "Filesystem features")));
  std::string label = Field(fields, "Filesystem volume name");
  // dumpe2fs prints this word for an empty label, where the record holds an empty string.
  if (label == "<none>") label.clear();
  EXPECT_EQ(Common::ToUtf8(std::u16string(record.VolumeLabel)), label);
  const std::vector<uint8_t> uuid = UuidBytes(Field(fields, "Filesystem UUID"));
  // std::equal below reads as many bytes of the serial number as the text gave, so the count has
  // to be settled first.
  ASSERT_EQ(uuid.size(), 16u);
  EXPECT_TRUE(std::equal(uuid.begin(), uuid.end(), record.SerialNumber));
  // PrivatePart starts with a little-endian 64-bit count of the blocks in use that are not
  // metadata: all blocks, less the free ones, less those the listing gives to metadata.
  const uint64_t metadata = MetadataBlocksListed(path, Number(fields, "First block"));
  EXPECT_EQ(Common::GetLE64(record.PrivatePart),
            Number(fields, "Block count") - Number(fields, "Free blocks") - metadata);
  EXPECT_EQ(record.JournalSize, 0u);
  EXPECT_EQ(r.writes, 0u);
}

class Ext2Images : public ::testing::TestWithParam<ImageCase> {};

// Reads one mke2fs image three ways: as its own kind, by probing, and with large sectors. The
// first read is compared with dumpe2fs in full and serves as the yardstick for the branch on the
// block size below.
TEST_P(Ext2Images, PartitionInformationMatchesDumpe2fs) {
  const ImageCase& c = GetParam();
  TestSupport::TempDir dir("ext2-read");
  const std::string path = MakeCase(dir.Path(), c);
  const uint32_t kind = std::string(c.type) == "ext3" ? 5 : 6;
  const Read r = ReadImage(path, kind);
  ASSERT_FALSE(r.error.Failed()) << TextOf(r.error);
  ExpectMatchesDump(r, path, c, 512);

  // Probing every Linux kind finds the same, and 4096-byte sectors read
  // the same unless the block is smaller than the sector.
  const Read probed = ReadRegion(path, 512, 0, FileSize(path) / 512, 0, Entry::kRead, 0x6E7C);
  ASSERT_FALSE(probed.error.Failed()) << TextOf(probed.error);
  EXPECT_EQ(probed.record.FSType, kind);
  const Read large = ReadImage(path, kind, Entry::kRead, 4096);
  // The first read used 512-byte sectors, hence the factor. A 1024-byte block is 2 sectors there
  // and cannot be expressed in 4096-byte ones, so the read must be refused; a 4096-byte block
  // becomes exactly 1 sector.
  if (r.record.BlockSize * 512 < 4096) {
    EXPECT_EQ(large.error.Code(), resizer::InvalidFileSystem::kCode);
  } else {
    ASSERT_FALSE(large.error.Failed()) << TextOf(large.error);
    ExpectMatchesDump(large, path, c, 4096);
  }
  // The refused read is counted too: turning a volume down must not write either.
  EXPECT_EQ(probed.writes + large.writes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Mke2fs, Ext2Images, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

TEST(Ext2Recognition, JournalDecidesBetweenExt2AndExt3) {
  TestSupport::TempDir dir("ext2-kinds");
  const std::string ext2 = MakeImage(dir.Path(), "ext2", 16 * kMiB, {"-t", "ext2"});
  const std::string ext3 = MakeImage(dir.Path(), "ext3", 16 * kMiB, {"-t", "ext3"});
  // Holds a reference to the path, so the two strings above must outlive the rows.
  struct Row {
    const std::string& path;
    uint32_t kind;
    bool accepted;
  };
  for (const Row& row : {Row{ext2, 6, true}, Row{ext2, 5, false}, Row{ext3, 5, true}, Row{ext3, 6, false}}) {
    const Read r = ReadImage(row.path, row.kind);
    if (row.accepted) {
      EXPECT_FALSE(r.error.Failed()) << row.path << " as " << row.kind << ": " << TextOf(r.error);
      EXPECT_EQ(r.record.FSType, row.kind);
    } else {
      // Asking for the wrong one of the two kinds is answered like any foreign format, with the
      // same code and text, and not as a defect of the volume.
      EXPECT_EQ(r.error.Code(), resizer::InvalidFileSystem::kCode) << row.path << " as " << row.kind;
      EXPECT_EQ(TextOf(r.error), "Invalid format");
    }
  }
  // RECOVER without a journal passes the ext3 feature rule and is still
  // refused by both.
  PutSuperblockWord(ext2, 96, SuperblockWord(ext2, 96) | 0x4);
  // The bit was added with an OR, so the other incompatible features stay as mke2fs set them, and
  // RECOVER is the sole difference from the image that was accepted as kind 6 above.
  EXPECT_EQ(ReadImage(ext2, 5).error.Code(), resizer::InvalidFileSystem::kCode);
  EXPECT_EQ(ReadImage(ext2, 6).error.Code(), resizer::InvalidFileSystem::kCode);
}

TEST(Ext2Recognition, Ext4IsInvalidForBothAndProbesAsExt4) {
  TestSupport::TempDir dir("ext2-ext4");
  // The second round drops the metadata checksums, so that the refusal is shown not to hang on
  // that one feature.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-t", "ext4"}, std::vector<std::string>{"-t", "ext4", "-O", "^metadata_csum"}}) {
    const std::string path = MakeImage(dir.Path(), "ext4", 64 * kMiB, options);
    const std::string before = Sha256(path);
    for (const uint32_t kind : {5u, 6u}) {
      const Read r = ReadImage(path, kind);
      EXPECT_EQ(r.error.Code(), resizer::InvalidFileSystem::kCode) << kind;
      EXPECT_EQ(r.writes, 0u);
      // Nor is it relabelled as either.
      uint64_t writes = 0;
      // Relabelling is the writing path, so it has to recognise the format before it touches the
      // disk; the counter shows that it stopped in time.
      EXPECT_EQ(Relabel(path, kind, u"X", &writes).Code(), resizer::InvalidFileSystem::kCode) << kind;
      EXPECT_EQ(writes, 0u) << kind;
    }
    const Read probed = ReadRegion(path, 512, 0, FileSize(path) / 512, 0, Entry::kRead, 0x6E7C);
    EXPECT_FALSE(probed.error.Failed()) << TextOf(probed.error);
    EXPECT_EQ(probed.record.FSType, 4u);
    // The hash covers the two reads, the two attempts to relabel and the probe together.
    EXPECT_EQ(Sha256(path), before);
  }
}

TEST(Ext2Recognition, DefectsOfARecognisedVolumeStopTheProbe) {
  TestSupport::TempDir dir("ext2-defects");
  // Offset 0 is special as well: the value is ignored and the inode count found there is raised by
  // one. The code is what a read as kind 6 must return.
  struct Row {
    const char* what;
    uint32_t offset;  // superblock word to change; 0xFFFF: shrink the region
    uint32_t value;
    uint32_t code;
  };
  // The first four rows are still ext2, but in a form that is not supported or does not fit its
  // region; the others break recognition itself. The block size is stored as a shift, so 4 means
  // 1024 << 4 = 16384. The word at 56 also covers the 16-bit field behind the magic, which becomes
  // zero.
  const Row rows[] = {
      {"another creator", 72, 1, resizer::UnsupportedFSVersion::kCode},
      {"revision 2", 76, 2, resizer::UnsupportedFSVersion::kCode},
      {"fragments of another size", 28, 1, resizer::UnsupportedFSVersion::kCode},
      {"more blocks than the region", 0xFFFF, 0, resizer::InvalidPartitionSize::kCode},
      {"no magic", 56, 0xEF54, resizer::InvalidFileSystem::kCode},
      {"block size 16384", 24, 4, resizer::InvalidFileSystem::kCode},
      {"no blocks", 4, 0, resizer::InvalidFileSystem::kCode},
      {"first inode 10", 84, 10, resizer::InvalidFileSystem::kCode},
      {"inodes count off by one", 0, 0, resizer::InvalidFileSystem::kCode},
      {"imagic inodes", 92, 0x2 | 0x38, resizer::InvalidFileSystem::kCode},
      {"ro-compat 4", 100, 0x4 | 0x3, resizer::InvalidFileSystem::kCode},
  };
  for (const Row& row : rows) {
    // The image is made anew for each row, so that the defects do not add up.
    const std::string path = MakeImage(dir.Path(), "defect", 16 * kMiB, {"-t", "ext2", "-b", "1024", "-I", "128"});
    uint64_t sectors = FileSize(path) / 512;
    // The volume fills its file: 16384 blocks of 1024 bytes need 32768 sectors. A region of 32767
    // is one too short for the last block.
    if (row.offset == 0xFFFF)
      --sectors;
    else if (row.offset == 0)
      PutSuperblockWord(path, 0, SuperblockWord(path, 0) + 1);
    else
      PutSuperblockWord(path, row.offset, row.value);
    // Taken after the damage was done, so that the comparison at the end shows what the reads
    // changed and not what the test did.
    const std::string before = Sha256(path);
    const Read r = ReadRegion(path, 512, 0, sectors, 6);
    EXPECT_EQ(r.error.Code(), row.code) << row.what << ": " << TextOf(r.error);
    // A defect stops the probe with the kind that met it; another format
    // lets it fall through to the raw sectors.
    const Read probed = ReadRegion(path, 512, 0, sectors, 0, Entry::kRead, 0x6E7C);
    if (row.code == resizer::InvalidFileSystem::kCode) {
      EXPECT_FALSE(probed.error.Failed()) << row.what << ": " << TextOf(probed.error);
      EXPECT_EQ(probed.record.FSType, 0u) << row.what;
    } else {
      EXPECT_EQ(probed.error.Code(), row.code) << row.what;
      // The record names the kind that met the defect even though the read failed, which lets a
      // caller tell whose volume it is.
      EXPECT_EQ(probed.record.FSType, 6u) << row.what;
    }
    EXPECT_EQ(Sha256(path), before) << row.what;
  }
  // A region too small to hold a superblock is not read at all.
  const std::string path = MakeImage(dir.Path(), "tiny", 16 * kMiB, {"-t", "ext2"});
  TestSupport::FileSimpleDisk disk(path, 512, false);
  resizer::PartitionInformation record;
  record.Drive = &disk;
  // Three sectors are 1536 bytes, while the superblock occupies bytes 1024 to 2047 and so needs
  // four. The refusal must come from the size alone, which the empty request list confirms.
  record.Size = 3;
  record.FSType = 6;
  EXPECT_EQ(resizer::ReadInformation(record).Code(), resizer::InvalidFileSystem::kCode);
  EXPECT_TRUE(disk.Requests().empty());
}

TEST(Ext2Recognition, RevisionZeroImpliesSmallInodesAndFirstInodeEleven) {
  TestSupport::TempDir dir("ext2-rev0");
  const std::string path = MakeImage(dir.Path(), "rev0", 16 * kMiB, {"-t", "ext2", "-r", "0"});
  // Revision 0 ignores whatever these fields say.
  PutSuperblockWord(path, 84, 5);
  // The same field with 10 in it gets a revision 1 volume refused in the test above. Here 5 must
  // do no harm, because revision 0 fixes the first inode at 11 and the inode size at 128.
  const Read r = ReadImage(path, 6);
  ASSERT_FALSE(r.error.Failed()) << TextOf(r.error);
  EXPECT_EQ(r.record.InodeSize, 128u);
}

TEST(Ext2Recognition, VolumeAtAnOffsetReadsOnlyItsRegion) {
  TestSupport::TempDir dir("ext2-offset");
  const std::string fs = MakeImage(dir.Path(), "fs", 32 * kMiB, {"-t", "ext3", "-b", "2048", "-L", "inside"});
  const std::string image = dir.Path() + "/disk";
  // The disk is 8 MiB larger than the volume: 3 MiB lie before it and 5 MiB behind, so a read that
  // strays to either side can be noticed.
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(40 * kMiB), image});
  // Without notrunc, dd would cut the disk off behind the volume and the space after it would be
  // gone.
  TestSupport::ToolOutput({"dd", "if=" + fs, "of=" + image, "bs=1M", "seek=3", "conv=notrunc,sparse", "status=none"});
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(image, 512, false);
  resizer::PartitionInformation record;
  record.Drive = &disk;
  // In 512-byte sectors a MiB is 2048, so the region runs from 6144 up to, but not including,
  // 71680.
  record.Start = 3 * 2048;
  record.Size = 32 * 2048;
  record.FSType = 5;
  const Common::Error error = resizer::ReadInformation(record);
  ASSERT_FALSE(error.Failed()) << TextOf(error);
  EXPECT_EQ(std::u16string(record.VolumeLabel), u"inside");
  EXPECT_EQ(record.FSSize, 32u * 2048);
  for (const auto& request : disk.Requests()) {
    EXPECT_EQ(request.op, Fdisk::DiskOp::Read);
    EXPECT_GE(request.first, record.Start);
    EXPECT_LE(request.first + request.count, record.Start + record.Size);
  }
}

// The label lands in the primary superblock only; e2label reads it back.
TEST(Ext2Label, SetLabelWritesOnlyThePrimarySuperblock) {
  struct Row {
    uint32_t sectorSize;
    const char* type;
    std::u16string label;
    std::string expected;
  };
  // The label field takes 16 bytes of UTF-8, not 16 characters. The second label is cut in the
  // middle of a word. In the third, nine umlauts need 18 bytes, so eight of them remain.
  const Row rows[] = {
      {512, "ext2", u"DATA", "DATA"},
      {4096, "ext3", u"a label far longer than sixteen", "a label far long"},
      {512, "ext3", u"\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6"},
  };
  TestSupport::TempDir dir("ext2-label");
  for (const Row& row : rows) {
    const std::string path = MakeImage(dir.Path(), "label", 64 * kMiB, {"-t", row.type, "-b", "4096", "-L", "OLD"});
    const std::string copy = path + ".before";
    // The copy has to be made before the label is set, since cmp later compares the two byte by
    // byte.
    TestSupport::ToolOutput({"cp", "--sparse=always", path, copy});
    resizer::RegisterProcessors();
    {
      TestSupport::FileSimpleDisk disk(path, TestSupport::ScratchDisk(row.sectorSize));
      resizer::PartitionInformation record;
      record.Drive = &disk;
      record.Size = FileSize(path) / row.sectorSize;
      record.FSType = std::string(row.type) == "ext3" ? 5 : 6;
      resizer::OperationParameters parameters;
      parameters.LabelGiven = 1;
      std::copy(row.label.begin(), row.label.end(), parameters.VolumeLabel);
      uint8_t damaged = 0;
      const Common::Error error = resizer::SetLabel(record, parameters, &damaged);
      ASSERT_FALSE(error.Failed()) << TextOf(error);
      EXPECT_EQ(damaged, 0);
      for (const auto& request : disk.Requests()) {
        if (request.op != Fdisk::DiskOp::Write) continue;
        // The superblock lies at byte 1024 and is 1024 bytes long. With 512-byte sectors that is
        // sectors 2 and 3 exactly; with 4096-byte ones it lies inside sector 0, which has to be
        // written whole.
        EXPECT_EQ(request.first * row.sectorSize, row.sectorSize == 512 ? 1024u : 0u);
        EXPECT_EQ(request.count * row.sectorSize, row.sectorSize == 512 ? 1024u : 4096u);
      }
    }
    EXPECT_EQ(TestSupport::ToolOutput({"e2label", path}), row.expected + "\n");
    // cmp -l prints a line for each differing byte: its position counted from 1, then both values
    // in octal. The loop reads the position and discards the rest of the line.
    const TestSupport::RunResult diff = TestSupport::RunProgram({"cmp", "-l", copy, path});
    std::istringstream lines(diff.out);
    uint64_t position = 0;
    std::string rest;
    while (lines >> position && std::getline(lines, rest)) {
      // The label sits at offset 120 of the superblock and ends before 136. Counted from 1, its
      // bytes are 1145 to 1160 of the file, and no others may differ, the rest of the rewritten
      // sector included.
      EXPECT_GE(position, 1024u + 120 + 1) << row.expected;
      EXPECT_LE(position, 1024u + 136) << row.expected;
    }
    // -f checks even a volume marked clean, and -n keeps e2fsck from repairing anything it finds.
    const TestSupport::RunResult fsck = TestSupport::RunProgram({"e2fsck", "-fn", path});
    EXPECT_EQ(fsck.status, 0) << fsck.out;
  }
}

TEST(Ext2Label, WithoutALabelNothingIsWritten) {
  TestSupport::TempDir dir("ext2-nolabel");
  const std::string path = MakeImage(dir.Path(), "nolabel", 16 * kMiB, {"-t", "ext2", "-L", "KEEP"});
  const std::string before = Sha256(path);
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(path, TestSupport::ScratchDisk(512));
  resizer::PartitionInformation record;
  record.Drive = &disk;
  record.Size = FileSize(path) / 512;
  record.FSType = 6;
  resizer::OperationParameters parameters;
  // A label that was not given is no error: the call succeeds and leaves the old label, and it
  // takes a null pointer for the damage flag.
  ASSERT_FALSE(resizer::SetLabel(record, parameters, nullptr).Failed());
  EXPECT_EQ(Sha256(path), before);
}

}  // namespace
