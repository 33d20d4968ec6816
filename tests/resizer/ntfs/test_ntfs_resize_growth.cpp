// NTFS resizes that give the volume larger clusters, end to end on mkntfs
// images: in place, moved by one sector, onto another image, grown and at
// the smallest size. Every file keeps its bytes, streams, descriptors and
// links as the tools read them; ntfsresize --check and ntfsfix -n accept
// the result. In place, the drive's requests show that no destination
// cluster was written before the source clusters under it were read.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/resizer/ntfs/ntfs_resize_support.h"

namespace {

using namespace NtfsResizeSupport;

// The boot sector's record and index block codes as mkntfs writes them
// for clusters of `clusterBytes`, and the backup equal to the boot sector.
void CheckBootSector(const std::string& result, uint32_t clusterBytes) {
  static TestSupport::TempDir dir("ntfs-growth-reference");
  static std::map<uint32_t, std::vector<uint8_t>> references;
  std::vector<uint8_t>& reference = references[clusterBytes];
  if (reference.empty()) {
    const std::string image =
        MakeImage(dir.Path(), std::to_string(clusterBytes) + ".img", 16 * kMiB, 512, clusterBytes);
    reference = ReadBytes(image, 0, 512);
  }
  const std::vector<uint8_t> boot = ReadBytes(result, 0, 512);
  EXPECT_EQ(boot[0x0D] * 512u, clusterBytes);
  EXPECT_EQ(boot[0x40], reference[0x40]) << "record size code";
  EXPECT_EQ(boot[0x44], reference[0x44]) << "index block code";
  EXPECT_EQ(ReadBytes(result, FileSize(result) - 512, 512), boot) << "backup boot sector";
}

// One growth in every placement: the same sectors, one sector later, on
// another image, twice the size and the smallest size.
void RunGrowth(const char* what, uint32_t cluster, uint32_t newSpc) {
  SCOPED_TRACE(what);
  std::vector<Case> cases = {
      {"in place", 512, cluster, newSpc, false, 0, 48 * kMiB, false, false, CheckMoveOrder},
      {"moved by one sector", 512, cluster, newSpc, false, 512, 48 * kMiB, false, false, CheckMoveOrder},
      {"onto another image", 512, cluster, newSpc, true, 0, 48 * kMiB},
      {"grown twice", 512, cluster, newSpc, false, 0, 96 * kMiB, false, false, CheckMoveOrder},
      {"at the smallest size", 512, cluster, newSpc, false, 0, 48 * kMiB, false, true, CheckMoveOrder},
  };
  for (Case& c : cases) {
    c.checkResult = [newSpc](const std::string& result) { CheckBootSector(result, newSpc * 512); };
    RunCase(c);
  }
}

// One test per source geometry: its filled source is made once.
TEST(NtfsResizeGrowth, From512Bytes) {
  RunGrowth("512 B to 1 KiB", 512, 2);
  RunGrowth("512 B to 4 KiB", 512, 8);
  RunGrowth("512 B to 64 KiB", 512, 128);
}

TEST(NtfsResizeGrowth, From1KiB) { RunGrowth("1 KiB to 8 KiB", 1024, 16); }

TEST(NtfsResizeGrowth, From4KiB) {
  RunGrowth("4 KiB to 8 KiB", 4096, 16);
  RunGrowth("4 KiB to 64 KiB", 4096, 128);
}

// Tracked sector positions: one on the source's first cluster follows it
// to the destination's first cluster; ones inside the boot file's first
// destination cluster have no cluster of their own and stay as they were.
TEST(NtfsResizeGrowth, TrackedPositions) {
  for (const bool secondImage : {false, true}) {
    Case c{secondImage ? "onto another image" : "moved by one sector", 512, 512, 8, secondImage,
           secondImage ? 0u : 512u, 48 * kMiB};
    c.tracked = {7, 0, 1, 5};
    c.afterResize = [](resizer::NTFSProcessor& s, TestSupport::FileSimpleDisk&) {
      resizer::PartitionInformation info;
      s.Destination()->GetPartitionInformation(info);
      EXPECT_EQ(info.PlacementData[0], 7u);
      EXPECT_EQ(info.PlacementData[1], s.Destination()->StartSector());
      EXPECT_EQ(info.PlacementData[2], 1u);
      EXPECT_EQ(info.PlacementData[3], 5u);
    };
    RunCase(c);
  }
}

// A volume filled to about 95 %: the blocks are packed over the data of
// blocks still to be read.
TEST(NtfsResizeGrowth, NearFull) {
  const Case cases[] = {
      {"near full: 4 KiB to 8 KiB in place", 512, 4096, 16, false, 0, 48 * kMiB, true, false, CheckMoveOrder},
      {"near full: 4 KiB to 8 KiB moved by one sector", 512, 4096, 16, false, 512, 48 * kMiB, true, false,
       CheckMoveOrder},
      {"near full: 4 KiB to 64 KiB grown twice", 512, 4096, 128, false, 0, 96 * kMiB, true, false, CheckMoveOrder},
  };
  for (const Case& c : cases) RunCase(c);
}

}  // namespace
