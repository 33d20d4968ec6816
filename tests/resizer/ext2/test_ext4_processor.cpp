// ext4 volumes as this machine's mkfs.ext4 makes them: detection names the
// kind, its figures and its used blocks as dumpe2fs reads them, damaged or
// unknown metadata is refused, and looking never writes.
#include <gtest/gtest.h>

#include <ext2fs/ext2fs.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/resizer/linux/linux_test_support.h"

namespace {

using namespace LinuxTestSupport;

// One byte a block, 1 where dumpe2fs lists the block free.
std::vector<uint8_t> FreeBlocks(const std::string& image, uint64_t blocks) {
  // A block that no list names stays 0 and so counts as used. With 1 KiB blocks that includes
  // block 0, which belongs to no group.
  std::vector<uint8_t> free(blocks, 0);
  std::istringstream in(TestSupport::ToolOutput({"dumpe2fs", image}));
  for (std::string line; std::getline(in, line);) {
    // The two leading spaces pick the per-group lines and pass over the volume-wide "Free blocks:"
    // total, which starts its line. The 15 below is the length of this text.
    const size_t at = line.find("  Free blocks: ");
    if (at == std::string::npos) continue;
    std::istringstream runs(line.substr(at + 15));
    // From "100-103, 200" the first run marks 100 to 103 and the second marks 200 alone. stoull
    // skips the space after the comma and stops at the dash. A full group has nothing after the
    // label and yields no run.
    for (std::string run; std::getline(runs, run, ',');) {
      const size_t dash = run.find('-');
      const uint64_t first = std::stoull(run);
      const uint64_t last = dash == std::string::npos ? first : std::stoull(run.substr(dash + 1));
      // The second bound keeps a listed block beyond `blocks` from writing outside the vector.
      for (uint64_t b = first; b <= last && b < blocks; ++b) free[b] = 1;
    }
  }
  return free;
}

// The error is returned rather than asserted, so that a refusal can be checked together with what
// the record still says.
struct Detected {
  Common::Error error;
  resizer::PartitionInformation record;
};

// Detection over every kind, as the engine's view asks.
Detected Detect(const std::string& image, uint32_t sectorSize = 512) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(image, sectorSize, false);
  Detected d;
  d.record.Drive = &disk;
  d.record.SectorSize = sectorSize;
  // GetMaxAbsSector gives the last sector's number, hence the 1 added to get a count.
  d.record.Size = disk.GetMaxAbsSector() + 1;
  d.record.CandidateTypes = 0x1FFFFE;
  d.error = resizer::ReadInformation(d.record);
  // `disk` dies with this function, so the returned record must not keep pointing to it.
  d.record.Drive = nullptr;
  return d;
}

// Gives each test its own temporary directory, and each volume made by Make a numbered name inside
// it, so the images of one test don't collide.
class Ext4Processor : public ::testing::Test {
 protected:
  std::string Make(const std::vector<std::string>& options, uint64_t bytes = 64 * kMiB) {
    const std::string image = dir_.Path() + "/v" + std::to_string(++count_) + ".img";
    const std::string tree = dir_.Path() + "/t" + std::to_string(count_);
    std::filesystem::create_directories(tree + "/sub");
    std::ofstream(tree + "/small") << "small file\n";
    std::ofstream big(tree + "/sub/big", std::ios::binary);
    // The 5 bytes past 3 MiB leave the last block partly filled. The product is shifted after the
    // multiplication and stays below 2^32 for every i.
    for (uint32_t i = 0; i < 3 * kMiB + 5; ++i) big.put(static_cast<char>(i * 131 >> 3));
    // mkfs reads this file by path, so the buffered bytes must reach it first.
    big.close();
    MakeSparse(image, bytes);
    std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F", "-d", tree};
    // The caller's options follow the fixed ones, and the image comes last, where mkfs expects the
    // device.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    TestSupport::ToolOutput(argv);
    std::filesystem::remove_all(tree);
    return image;
  }
  const TestSupport::TempDir dir_{"corvane-ext4-processor"};
  int count_ = 0;
};

TEST_F(Ext4Processor, FiguresAndUsedBlocksAreWhatDumpe2fsReads) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint64_t bytes;
    uint32_t sectorSize;
  };
  const std::vector<Case> cases = {
      {"defaults", {"-L", "plain"}, 64 * kMiB, 512},
      {"defaults_4096_blocks", {"-b", "4096", "-L", "four-k"}, 300 * kMiB, 512},
      {"4096_byte_sectors", {"-b", "4096"}, 300 * kMiB, 4096},
      {"no_64bit", {"-O", "^64bit", "-b", "1024"}, 64 * kMiB, 512},
      {"no_metadata_csum", {"-O", "^metadata_csum", "-L", "gdtcsum"}, 64 * kMiB, 512},
      {"csum_seed_no_flex_bg", {"-O", "metadata_csum_seed,^flex_bg"}, 64 * kMiB, 512},
      {"meta_bg", {"-O", "^resize_inode,meta_bg", "-b", "1024"}, 300 * kMiB, 512},
      {"inline_data_orphan_file", {"-O", "inline_data,orphan_file", "-I", "256"}, 64 * kMiB, 512},
      {"sparse_super2", {"-O", "sparse_super2"}, 300 * kMiB, 512},
      // Hundreds of small groups, most never initialised: the bitmaps are
      // read in batches, and groups of both sorts share one.
      {"many_small_groups", {"-b", "1024", "-g", "256", "-O", "^resize_inode"}, 96 * kMiB, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = Make(c.options, c.bytes);
    // Taken before detection and compared after the bitmap is read, so a write by either one
    // shows.
    const std::string before = Sha256(image);
    const Detected d = Detect(image, c.sectorSize);
    ASSERT_FALSE(d.error.Failed()) << TextOf(d.error);
    const auto h = HostTest::Dumpe2fs(image);
    EXPECT_EQ(d.record.FSType, 4u);
    const uint64_t blockBytes = std::stoull(h.at("Block size"));
    EXPECT_EQ(d.record.BlockCount, std::stoull(h.at("Block count")));
    // The record counts a block in sectors: 1024-byte blocks on 512-byte sectors give 2, 4096 on
    // 4096 give 1. FSSize is in sectors too, so 65536 blocks of 1 KiB make 131072.
    EXPECT_EQ(d.record.BlockSize, blockBytes / c.sectorSize);
    EXPECT_EQ(d.record.FreeBlockCount, std::stoull(h.at("Free blocks")));
    EXPECT_EQ(d.record.FSSize, d.record.BlockCount * (blockBytes / c.sectorSize));
    EXPECT_EQ(UuidText(d.record.SerialNumber), h.at("Filesystem UUID"));
    const std::string label = h.at("Filesystem volume name");
    EXPECT_EQ(Common::ToUtf8(std::u16string(d.record.VolumeLabel)), label == "<none>" ? "" : label);
    EXPECT_EQ(Blkid(image).at("TYPE"), "ext4");

    // The used map block for block against the free lists.
    TestSupport::FileSimpleDisk disk(image, c.sectorSize, false);
    resizer::PartitionInformation place = Region(disk, 0, disk.GetMaxAbsSector() + 1, 4);
    std::unique_ptr<resizer::FSProcessor> processor(resizer::CreateProcessor(4));
    // The placement goes in first because ReadSuperblock takes no argument and needs to know the
    // drive and range. `disk` is declared before the processor and so outlives it.
    processor->SetPlacement(place);
    processor->ReadSuperblock();
    resizer::Bitmap used;
    processor->GetBitmap(used);
    ASSERT_EQ(used.BitCount(), d.record.BlockCount);
    const std::vector<uint8_t> free = FreeBlocks(image, used.BitCount());
    uint64_t mismatches = 0;
    // Used and free must be opposites, so equal answers are the mismatch. The counter goes up for
    // every one, but only the first five are printed.
    for (uint32_t b = 0; b < used.BitCount(); ++b)
      if (used.Test(b) == (free[b] != 0) && mismatches++ < 5) ADD_FAILURE() << "block " << b;
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(Sha256(image), before);
  }
}

// The 64 MiB default volume, 1 KiB blocks: its primary superblock at 1024,
// descriptors in block 2.
void ResealSuperblock(const std::string& image) {
  // The last four bytes, at 0x3FC, hold the CRC32C of the 0x3FC bytes before them. After a
  // deliberate edit this makes the superblock valid again, so detection gets as far as the edited
  // field.
  std::vector<uint8_t> sb = ReadBytes(image, 1024, 1024);
  Common::PutLE32(sb.data() + 0x3FC, ext2fs_crc32c_le(~0u, sb.data(), 0x3FC));
  WriteBytes(image, 1024, sb);
}

// Sets bits in a little-endian 32-bit word and keeps those already there.
void OrInto(const std::string& image, uint64_t at, uint32_t bits) {
  std::vector<uint8_t> word = ReadBytes(image, at, 4);
  Common::PutLE32(word.data(), Common::GetLE32(word.data()) | bits);
  WriteBytes(image, at, word);
}

TEST_F(Ext4Processor, DamagedOrUnknownMetadataIsRefusedWithoutAWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // Null when the volume is to be refused just as mkfs made it.
    void (*damage)(const std::string& image);
    // 0 stands for no error at all: detection succeeds but must not name ext4.
    uint32_t code;
    bool kindNamed;  // the view still names ext4 beside the error
  };
  const std::vector<Case> cases = {
      {"descriptor checksum", {}, [](const std::string& i) { WriteBytes(i, 2048 + 0x0E, {0x12, 0x34}); },
       resizer::CorruptGroupDescriptor::kCode, false},
      // No kind takes it: the engine carries it as raw sectors.
      {"superblock checksum", {}, [](const std::string& i) { WriteBytes(i, 1024 + 0x3FC, {1, 2, 3, 4}); }, 0, false},
      {"block bitmap checksum",
       {},
       [](const std::string& i) {
         // The first word of the first descriptor is the low half of its block bitmap's block
         // number, which is enough on a 64 MiB volume.
         const std::vector<uint8_t> d = ReadBytes(i, 2048, 4);
         const uint64_t bitmap = Common::GetLE32(d.data());
         std::vector<uint8_t> byte = ReadBytes(i, bitmap * 1024 + 1000, 1);
         // Flipping a bit changes the byte whatever it held, and the bitmap's checksum is left as
         // it was. Byte 1000, bit 4 stands for the group's block 8004, counted from 0.
         byte[0] ^= 0x10;
         WriteBytes(i, bitmap * 1024 + 1000, byte);
       },
       resizer::CorruptBlockBitmap::kCode, false},
      {"unknown incompatible feature",
       {},
       [](const std::string& i) {
         // The incompatible feature word is at 0x60 in the superblock. The reseal has to come
         // after this edit; otherwise the case would end like the superblock checksum one, with no
         // kind taking the volume.
         OrInto(i, 1024 + 0x60, 0x40000000);
         ResealSuperblock(i);
       },
       resizer::UnsupportedFSVersion::kCode, true},
      {"bigalloc", {"-O", "bigalloc", "-C", "16384"}, nullptr, resizer::UnsupportedFSVersion::kCode, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The damage functions use fixed offsets that hold only for 1 KiB blocks, so the size is not
    // left to mkfs.
    std::vector<std::string> options = {"-b", "1024"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const std::string image = Make(options);
    if (c.damage) c.damage(image);
    const std::string before = Sha256(image);
    const Detected d = Detect(image);
    EXPECT_EQ(d.error.Code(), c.code) << TextOf(d.error);
    // Where kindNamed is false and an error is expected, the kind in the record is left unchecked.
    if (c.kindNamed) EXPECT_EQ(d.record.FSType, 4u);
    if (c.code == 0) EXPECT_NE(d.record.FSType, 4u);
    EXPECT_EQ(Sha256(image), before);
  }
}

TEST_F(Ext4Processor, Ext2AndExt3KeepTheirKinds) {
  const struct {
    const char* tool;
    uint32_t kind;
  } cases[] = {{"mkfs.ext2", 6}, {"mkfs.ext3", 5}};
  // Detect offers the same candidate kinds as for ext4, so this shows that the ext4 kind does not
  // claim its older relatives.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string image = dir_.Path() + "/old.img";
    MakeSparse(image, 32 * kMiB);
    TestSupport::ToolOutput({c.tool, "-q", "-F", image});
    const Detected d = Detect(image);
    ASSERT_FALSE(d.error.Failed()) << TextOf(d.error);
    EXPECT_EQ(d.record.FSType, c.kind);
  }
}

}  // namespace
