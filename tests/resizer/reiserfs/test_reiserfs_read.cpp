// Recognition of mkfs.reiserfs volumes as debugreiserfs shows them, the
// refusals of superblocks this processor cannot handle, and the walk over
// volumes with files.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "resizer/framework/errors.h"
#include "resizer/reiserfs/reiserfs_processor.h"
#include "tests/resizer/reiserfs/reiserfs_test_support.h"

namespace {

using namespace ReiserTestSupport;

struct ImageCase {
  const char* name;
  uint64_t bytes;
  std::vector<std::string> options;
  bool oldFormat;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class ReiserImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ReiserImages, ReadsAsDebugreiserfsShows) {
  const ImageCase& c = GetParam();
  TestSupport::TempDir dir("reiserfs-read");
  const std::string path = MakeImage(dir.Path(), "v.img", c.bytes, c.options);
  // Hashing a sparse 8 GiB file costs more than the rest together; the
  // device's write count says the same.
  const bool small = c.bytes <= (256ull << 20);
  const std::string before = small ? Sha256(path) : "";
  const auto fields = DebugFields(path);
  const Read r = ReadImage(path, 512, true);
  ASSERT_FALSE(r.error.Failed()) << TextOf(r.error);
  EXPECT_EQ(r.record.FSType, kKind);
  const uint64_t blocks = DebugNumber(fields, "Count of blocks on the device");
  const uint64_t blockSize = DebugNumber(fields, "Blocksize");
  EXPECT_EQ(r.record.BlockCount, blocks);
  EXPECT_EQ(r.record.BlockSize * 512, blockSize);
  EXPECT_EQ(r.record.FreeBlockCount,
            DebugNumber(fields, "Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks)"));
  EXPECT_EQ(r.record.FSSize, blocks * blockSize / 512);
  EXPECT_EQ(r.record.FSOptions, c.oldFormat ? 0x200u : 0u);
  EXPECT_EQ(r.record.DirectoriesCount, 1u);
  EXPECT_EQ(r.record.FilesCount, 0u);
  // The journal size without its header block.
  EXPECT_EQ(r.record.JournalSize + 1, DebugJournalSize(path));
  if (!c.oldFormat) {
    const std::string label = fields.count("LABEL") ? fields.at("LABEL") : "";
    EXPECT_EQ(Common::ToUtf8(std::u16string(r.record.VolumeLabel)), label);
  }
  EXPECT_EQ(r.writes, 0u);
  if (small) EXPECT_EQ(Sha256(path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Mkfs, ReiserImages,
    ::testing::Values(ImageCase{"v36", 64ull << 20, {}, false},
                      ImageCase{"v35", 64ull << 20, {"--format", "3.5"}, true},
                      ImageCase{"label", 40ull << 20, {"-l", "RF-LABEL", "-b", "4096"}, false},
                      ImageCase{"small", 32ull << 20, {"-b", "1024"}, false},
                      ImageCase{"large", 8ull << 30, {"-l", "BIG"}, false}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

TEST(ReiserRead, FilesWrittenByTheHelperPassFsckAndAreCounted) {
  TestSupport::TempDir dir("reiserfs-files");
  const std::string path = MakeImage(dir.Path(), "v.img", 256ull << 20, {});
  AddFiles(path, SampleFiles(4096, 40), 2, true, 7);
  const Fsck f = CheckVolume(path);
  ASSERT_TRUE(f.Clean()) << f.out;
  const Read r = ReadImage(path, 512, true);
  ASSERT_FALSE(r.error.Failed()) << TextOf(r.error);
  EXPECT_EQ(r.record.FilesCount, 6u);
  EXPECT_EQ(r.record.DirectoriesCount, 1u);
  EXPECT_EQ(r.record.HardLinkCount, 1u);
  EXPECT_EQ(r.record.FifoCount, 1u);
  EXPECT_EQ(r.record.CharDeviceCount, 1u);
  EXPECT_GT(r.record.SafeShrinkSize, 0u);
}

}  // namespace

namespace {

using namespace ReiserTestSupport;

TEST(ReiserRead, RecordRoundTripAndMaps) {
  TestSupport::TempDir dir("reiserfs-record");
  const std::string path = MakeImage(dir.Path(), "v.img", 40ull << 20, {"--format", "3.5", "-b", "1024"});
  TestSupport::FileSimpleDisk disk(path, 512, false);
  resizer::ReiserFSProcessor p;
  p.SetPlacement(&disk, 512, 0, FileSize(path) / 512, nullptr, nullptr, nullptr, nullptr);
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  resizer::PartitionInformation record;
  p.GetPartitionInformation(record);
  EXPECT_EQ(record.FSOptions, 0x200u);
  EXPECT_EQ(record.SafeShrinkSize, uint64_t{p.RootBlock() + 1} * 2);
  resizer::ReiserFSProcessor back;
  back.SetPartitionInformation(record);
  EXPECT_TRUE(back.IsOldFormat());
  EXPECT_EQ(back.SuperblockBlock(), 64u);
  EXPECT_EQ(back.UsedExtentEnd(), p.RootBlock() + 1);

  // The quick read takes the bitmaps only; the map handed out has every
  // fixed block set: reserved area, superblock, journal with its header
  // and each bitmap block.
  resizer::ReiserFSProcessor quick;
  quick.SetPlacement(&disk, 512, 0, FileSize(path) / 512, nullptr, nullptr, nullptr, nullptr);
  quick.ReadSuperblock();
  quick.ReadControlStructures(1, &record);
  EXPECT_EQ(quick.CurrentStage(), resizer::ReiserFSProcessor::kBitmapsRead);
  resizer::Bitmap map;
  quick.GetBitmap(map);
  ASSERT_EQ(map.BitCount(), quick.BlockCount());
  for (uint32_t b = 0; b <= quick.RootBlock(); ++b) ASSERT_TRUE(map.Test(b)) << b;
  for (uint32_t b = 8192; b < map.BitCount(); b += 8192) EXPECT_TRUE(map.Test(b)) << b;
  uint32_t set = 0;
  for (uint32_t b = 0; b < map.BitCount(); ++b) set += map.Test(b) ? 1 : 0;
  EXPECT_EQ(set, quick.BlockCount() - quick.FreeBlocks());
  for (const auto& request : disk.Requests()) EXPECT_EQ(request.op, Fdisk::DiskOp::Read);
}

// A block count that leaves the last bitmap block with whole words, a few
// bytes and a part byte, files placed at the top: the map handed out holds
// exactly the bits of the on-disk bitmap blocks, none past the end.
TEST(ReiserRead, MapMatchesTheBitmapBlocksOfAnOddSizedVolume) {
  TestSupport::TempDir dir("reiserfs-oddmap");
  const uint32_t blocks = 32768 + 205;
  const std::string path = MakeImage(dir.Path(), "v.img", uint64_t{blocks} * 4096, {"-b", "4096"});
  AddFiles(path, SampleFiles(4096, 40), 1, true, 11);
  TestSupport::FileSimpleDisk disk(path, 512, false);
  const Read full = ReadImage(path, 512, true);
  ASSERT_FALSE(full.error.Failed()) << TextOf(full.error);
  resizer::PartitionInformation record = full.record;
  resizer::ReiserFSProcessor quick;
  quick.SetPlacement(&disk, 512, 0, FileSize(path) / 512, nullptr, nullptr, nullptr, nullptr);
  quick.ReadSuperblock();
  quick.ReadControlStructures(1, &record);
  ASSERT_EQ(quick.BlockCount(), blocks);
  resizer::Bitmap map;
  quick.GetBitmap(map);
  ASSERT_EQ(map.BitCount(), blocks);

  // Bitmap block k covers blocks k * 32768 on; the first sits right after
  // the superblock at 64 KiB, the others at the first block they cover.
  std::ifstream image(path, std::ios::binary);
  std::vector<uint8_t> bitmap(4096);
  uint32_t set = 0;
  for (uint32_t k = 0; k * 32768u < blocks; ++k) {
    const uint64_t at = k == 0 ? 65536 / 4096 + 1 : uint64_t{k} * 32768;
    image.seekg(static_cast<std::streamoff>(at * 4096));
    image.read(reinterpret_cast<char*>(bitmap.data()), 4096);
    ASSERT_TRUE(image.good());
    for (uint32_t b = k * 32768u; b < blocks && b < (k + 1) * 32768u; ++b) {
      const uint32_t i = b - k * 32768u;
      const bool onDisk = (bitmap[i >> 3] >> (i & 7)) & 1;
      ASSERT_EQ(map.Test(b), onDisk) << b;
      set += onDisk ? 1 : 0;
    }
  }
  EXPECT_TRUE(map.Test(blocks - 1));
  EXPECT_EQ(set, blocks - quick.FreeBlocks());
  EXPECT_EQ(resizer::CountBitsInRange(map.Bytes(), 0, blocks), set);
}

}  // namespace
