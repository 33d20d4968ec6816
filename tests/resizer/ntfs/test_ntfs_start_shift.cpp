// The start shift of a growing cluster over hand-made block maps: which
// residue wins, the exact blocks it leaves in place with their holes, the
// bitmap area behind them, and the blocks that must move.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/ntfs_growth_support.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"

namespace {

using NtfsGrowthSupport::Header;
using NtfsPlanSupport::ErrorTextOf;
using NtfsPlanSupport::PlanProcessor;

struct ShiftProcessor : PlanProcessor {
  using NTFSProcessor::bootFileClusters_;
  using NTFSProcessor::fittingDisabled_;
  using NTFSProcessor::hiddenSectors_;
};

// S: 256 clusters of one sector, used 0..3 (the boot file), 8..23 and
// 41..52; D: four sectors per cluster on the same drive from sector 0.
struct Shift {
  ShiftProcessor s;
  ShiftProcessor d;
  int drive = 0;
  int otherDrive = 0;
  explicit Shift(const std::vector<std::vector<uint32_t>>& blocks, uint32_t free = 55) {
    s.Geometry(512, 1, 256, 0);
    d.Geometry(512, 4, 64, 0);
    s.drive_ = d.drive_ = reinterpret_cast<Fdisk::SimpleDisk*>(&drive);
    s.LinkDestination(&d);
    s.SetClusterGrowth(4);
    std::vector<uint32_t> used;
    for (uint32_t c = 0; c < 4; ++c) used.push_back(c);
    for (uint32_t c = 8; c < 24; ++c) used.push_back(c);
    for (uint32_t c = 41; c < 53; ++c) used.push_back(c);
    s.Used(used);
    s.BuildBlockCounter(1);
    d.bootFileClusters_ = 1;
    d.fittingDisabled_ = 0;
    d.freeBlocks_ = free;
    d.reqBlocks_[0] = static_cast<uint32_t>(blocks.size());
    s.BlockMap().Reset(static_cast<uint32_t>(blocks.size()) * 4, 40);
    for (uint32_t b = 0; b < blocks.size(); ++b)
      for (uint32_t k = 0; k < 4; ++k) s.BlockMap().Set(b * 4 + k, blocks[b][k]);
  }
  // The first slot value of every block left in the map.
  std::vector<uint32_t> Moved() {
    std::vector<uint32_t> out;
    for (uint32_t b = 0; b < s.MovedBlockCount(); ++b) out.push_back(s.BlockMap().Get(b * 4));
    return out;
  }
};

// Ranks as slot values: 2 + rank; 1 a hole, 0 empty.
std::vector<uint32_t> R(uint32_t first) { return {first + 2, first + 3, first + 4, first + 5}; }

TEST(NtfsStartShift, ResidueChoiceAndExactBlocks) {
  {
    // Blocks on the grid (clusters 8..15) and off it by one (41..48): equal
    // slot counts, so the smaller shift (none) wins.
    Shift t({R(0), R(4), R(8), R(20), R(24)});
    t.s.ChooseStartShift();
    EXPECT_EQ(t.d.StartSector(), 0u);
    EXPECT_EQ(t.s.ExactBlockCount(), 2u);
    EXPECT_EQ(t.s.ExactBase(), 2u);
    EXPECT_EQ(t.Moved(), (std::vector<uint32_t>{2, 22, 26}));
    // The bitmap area goes behind the last exact cluster.
    EXPECT_EQ(t.s.BitmapAreaStart(), 4u);
    EXPECT_EQ(t.s.BitmapAreaEnd(), 8u);
    EXPECT_EQ(t.s.BitmapAreaFree(), 2u);
    EXPECT_EQ(t.s.ExactCounter().CountSetBits(0, 64), 2u);
    EXPECT_EQ(t.s.ExactCounter().FindNthClear(0, 2), 4u);
  }
  {
    // One more block off the grid: D's start moves by one sector.
    Shift t({R(0), R(4), R(8), R(20), R(24), R(28)});
    t.s.ChooseStartShift();
    EXPECT_EQ(t.d.StartSector(), 1u);
    EXPECT_EQ(t.d.hiddenSectors_, 1u);
    EXPECT_EQ(t.d.FileSystemSize(), 256u);
    EXPECT_EQ(t.d.BlockCount(), 63u);
    EXPECT_EQ(t.d.FreeClusters(), 63u - 6 - 1);
    EXPECT_EQ(t.s.ExactBlockCount(), 3u);
    EXPECT_EQ(t.s.ExactBase(), 10u);
    EXPECT_EQ(t.Moved(), (std::vector<uint32_t>{2, 6, 10}));
    // Not behind the boot area: the area stays there.
    EXPECT_EQ(t.s.BitmapAreaStart(), 1u);
  }
  {
    // The same with D's alignment kept: only the grid as it is counts.
    Shift t({R(0), R(4), R(8), R(20), R(24), R(28)});
    t.d.fittingDisabled_ = 1;
    t.s.ChooseStartShift();
    EXPECT_EQ(t.d.StartSector(), 0u);
    EXPECT_EQ(t.s.ExactBlockCount(), 2u);
    EXPECT_EQ(t.Moved(), (std::vector<uint32_t>{2, 22, 26, 30}));
  }
  {
    // On another drive nothing stays.
    Shift t({R(0), R(4), R(8)});
    t.d.drive_ = reinterpret_cast<Fdisk::SimpleDisk*>(&t.otherDrive);
    t.s.ChooseStartShift();
    EXPECT_EQ(t.s.ExactBlockCount(), 0u);
    EXPECT_EQ(t.s.MovedBlockCount(), 0u);  // left as the block map set it
    EXPECT_EQ(t.s.BitmapAreaStart(), 1u);
    EXPECT_EQ(t.s.BitmapAreaEnd(), 1u + 64 - 55 - 3);
  }
}

TEST(NtfsStartShift, HolesDecodedBlocksAndEmptyBlocks) {
  {
    // An exact block with a hole: its slot is noted, the block is dropped.
    Shift t({R(0), {1, 7, 8, 9}, R(8)});
    t.s.ChooseStartShift();
    EXPECT_EQ(t.s.ExactBlockCount(), 2u);
    ASSERT_EQ(t.s.ExactHoles().BitCount(), 8u);
    EXPECT_TRUE(t.s.ExactHoles().Test(0));
    for (uint32_t i = 1; i < 8; ++i) EXPECT_FALSE(t.s.ExactHoles().Test(i)) << i;
  }
  {
    // A block to be decoded must be rewritten.
    Shift t({R(0), R(4), R(8)});
    const std::vector<uint8_t> a = Header(4);
    t.s.PrepareCompressionUnit(a.data());
    t.s.DecompressMap().Set(1, 1);
    t.s.ChooseStartShift();
    EXPECT_EQ(t.s.ExactBlockCount(), 1u);
    EXPECT_EQ(t.Moved(), (std::vector<uint32_t>{2, 6}));
    EXPECT_EQ(t.s.DecompressMap().Count(), 2u);
    EXPECT_EQ(t.s.DecompressMap().Get(1), 1u);
  }
  {
    Shift t({R(0), {1, 1, 0, 0}});
    EXPECT_EQ(ErrorTextOf([&] { t.s.ChooseStartShift(); }), "Internal error: empty destination block");
  }
}

}  // namespace
