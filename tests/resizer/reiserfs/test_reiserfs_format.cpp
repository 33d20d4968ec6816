// Our format over the layouts the planner chooses: reiserfsck accepts each
// volume and debugreiserfs shows the planned fields; refusals write
// nothing.
#include <gtest/gtest.h>

#include "resizer/framework/errors.h"
#include "tests/resizer/reiserfs/reiserfs_test_support.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace ReiserTestSupport;

struct Formatted {
  Common::Error error;
  resizer::PartitionInformation record;
  uint64_t writes = 0;
};

resizer::OperationParameters FormatParameters(uint32_t sectorsPerBlock, bool minimal, const std::string& label) {
  resizer::RegisterProcessors();
  resizer::OperationParameters p(kKind);
  p.BlockSize = sectorsPerBlock;
  p.MinimizeSize = minimal ? 1 : 0;
  if (!label.empty()) {
    p.LabelGiven = 1;
    const std::u16string units(label.begin(), label.end());
    std::copy(units.begin(), units.end(), p.VolumeLabel);
  }
  return p;
}

Formatted FormatImage(const std::string& image, uint32_t sectorSize, const resizer::OperationParameters& p) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(sectorSize));
  Formatted f;
  f.record = RawImageSupport::Region(&disk, 0, FileSize(image) / sectorSize, 0);
  f.error = resizer::Format(f.record, p);
  for (const auto& r : disk.Requests())
    if (r.op == Fdisk::DiskOp::Write) ++f.writes;
  f.record.Drive = nullptr;
  return f;
}

struct FormatCase {
  const char* name;
  uint64_t bytes;
  uint32_t sectorSize;
  uint32_t sectorsPerBlock;  // requested; 0 lets the planner choose
  bool minimal;
  uint32_t blockSize;  // expected
  uint32_t blocks;     // expected; 0: not fixed here
  uint32_t journal;    // expected journal blocks without the header
  uint32_t root;       // expected root block
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class ReiserFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ReiserFormat, FsckAcceptsAndDebugreiserfsShowsThePlan) {
  const FormatCase& c = GetParam();
  TestSupport::TempDir dir("reiserfs-format");
  const std::string image = dir / "v.img";
  RawImageSupport::Truncate(image, c.bytes);
  const resizer::OperationParameters p = FormatParameters(c.sectorsPerBlock, c.minimal, "RF");
  resizer::PartitionInformation plan;
  plan.SectorSize = c.sectorSize;
  plan.Size = c.bytes / c.sectorSize;
  const Common::Error planned = resizer::CalculateFormat(plan, p);
  ASSERT_FALSE(planned.Failed()) << TextOf(planned);
  const Formatted f = FormatImage(image, c.sectorSize, p);
  ASSERT_FALSE(f.error.Failed()) << TextOf(f.error);
  EXPECT_EQ(f.record.BlockCount, plan.BlockCount);
  EXPECT_EQ(f.record.FreeBlockCount, plan.FreeBlockCount);
  EXPECT_EQ(f.record.BlockSize * c.sectorSize, c.blockSize);
  if (c.blocks != 0) EXPECT_EQ(f.record.BlockCount, c.blocks);
  EXPECT_EQ(f.record.JournalSize, c.journal);
  if (c.minimal) EXPECT_EQ(f.record.FreeBlockCount, 0u);

  // reiserfsck takes a journal of another size than its own default
  // (8192 blocks, or what fits the first bitmap's blocks) only on volumes
  // with a relocatable-journal magic, which this format never writes. A
  // plain format always has the default, with a free block beside it; only
  // a minimized one (a plan of the smallest size) gets that one complaint.
  const Fsck fsck = CheckVolume(image);
  const uint32_t standard = std::min<uint32_t>(8192, c.blockSize * 8 - 65536 / c.blockSize - 3);
  if (!c.minimal) {
    EXPECT_EQ(c.journal, standard);
    EXPECT_GT(f.record.FreeBlockCount, 0u);
  }
  if (c.journal == standard)
    EXPECT_TRUE(fsck.Clean()) << fsck.out;
  else
    EXPECT_NE(fsck.out.find("wrong journal parameters found in the super block"), std::string::npos) << fsck.out;
  const auto fields = DebugFields(image);
  EXPECT_EQ(DebugNumber(fields, "Count of blocks on the device"), f.record.BlockCount);
  EXPECT_EQ(DebugNumber(fields, "Blocksize"), c.blockSize);
  EXPECT_EQ(DebugNumber(fields, "Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks)"),
            f.record.FreeBlockCount);
  EXPECT_EQ(DebugNumber(fields, "Root block"), c.root);
  EXPECT_EQ(DebugNumber(fields, "Number of bitmaps"), (f.record.BlockCount - 1) / (c.blockSize * 8) + 1);
  EXPECT_EQ(DebugNumber(fields, "Tree height"), 2u);
  EXPECT_EQ(DebugJournalSize(image), c.journal + 1);
  EXPECT_EQ(fields.count("LABEL") ? fields.at("LABEL") : "", "RF");
  EXPECT_EQ(fields.count("sb_version") ? fields.at("sb_version") : "", "2");

  // Our reader takes the volume back with the same figures.
  const Read r = ReadRegion(image, 0, c.bytes / c.sectorSize, c.sectorSize, true);
  ASSERT_FALSE(r.error.Failed()) << TextOf(r.error);
  EXPECT_EQ(r.record.BlockCount, f.record.BlockCount);
  EXPECT_EQ(r.record.FreeBlockCount, f.record.FreeBlockCount);
  EXPECT_EQ(r.record.DirectoriesCount, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.record.SerialNumber), 16),
            std::string(reinterpret_cast<const char*>(f.record.SerialNumber), 16));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReiserFormat,
    ::testing::Values(FormatCase{"default64M", 64ull << 20, 512, 0, false, 4096, 16384, 8192, 8211},
                      FormatCase{"uneven100M", 100ull << 20, 512, 0, false, 4096, 25600, 8192, 8211},
                      // Too small for the default journal of 4096-byte
                      // blocks: the block size halves until it fits.
                      FormatCase{"fallback2K", 20ull << 20, 512, 0, false, 2048, 10240, 8192, 8227},
                      FormatCase{"fallback1K", 12ull << 20, 512, 0, false, 1024, 12288, 8125, 8193},
                      FormatCase{"fallback512", 4ull << 20, 512, 0, false, 512, 8192, 3965, 4097},
                      FormatCase{"metadataAtBits", 16ull << 20, 512, 2, false, 1024, 16384, 8125, 8193},
                      FormatCase{"sector4K", 64ull << 20, 4096, 0, false, 4096, 16384, 8192, 8211},
                      FormatCase{"sector4K8K", 65664ull << 10, 4096, 2, false, 8192, 8208, 8192, 8203},
                      FormatCase{"sector4K8KFallback", 64ull << 20, 4096, 2, false, 4096, 16384, 8192, 8211},
                      FormatCase{"minimal", 64ull << 20, 512, 0, true, 512, 0, 512, 643},
                      FormatCase{"large8G", 8ull << 30, 512, 0, false, 4096, 2097152, 8192, 8211}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST(ReiserFormat, ImpossibleLayoutsWriteNothing) {
  TestSupport::TempDir dir("reiserfs-format-refused");
  struct Refusal {
    uint64_t bytes;
    uint32_t sectorSize;
    uint32_t sectorsPerBlock;
  };
  for (const Refusal& c : {Refusal{256 << 10, 512, 0}, Refusal{64ull << 20, 4096, 4}, Refusal{64ull << 20, 512, 3},
                           // Room for a journal, but not the default one
                           // with a free block beside it.
                           Refusal{2ull << 20, 512, 0}, Refusal{32ull << 20, 4096, 0}}) {
    const std::string image = dir / ("v" + std::to_string(c.bytes) + "-" + std::to_string(c.sectorsPerBlock) + ".img");
    RawImageSupport::Truncate(image, c.bytes);
    const Formatted f = FormatImage(image, c.sectorSize, FormatParameters(c.sectorsPerBlock, false, ""));
    EXPECT_EQ(f.error.Code(), resizer::FormatImpossible::kCode) << TextOf(f.error);
    EXPECT_EQ(f.writes, 0u);
  }
}

}  // namespace
