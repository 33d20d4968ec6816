// NTFS resizes that give the volume larger clusters, end to end on mkntfs
// images: in place, moved by one sector, onto another image, grown and at
// the smallest size. Every file keeps its bytes, streams, descriptors and
// links as the tools read them; ntfsresize --check and ntfsfix -n accept
// the result. In place, the drive's requests show that no destination
// cluster was written before the source clusters under it were read.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/resizer/ntfs/ntfs_resize_support.h"

namespace {

using namespace NtfsResizeSupport;

// The data move of an in-place growth as the drive saw it: every moved
// block's destination cluster written once, before anything else after
// the move; nothing written over a moved block's source sectors before
// they were read; exact blocks left to their holes.
void CheckMoveOrder(resizer::NTFSProcessor& s, TestSupport::FileSimpleDisk& drive) {
  const resizer::NTFSProcessor& d = *s.Destination();
  const uint32_t g = d.SectorsPerBlock() / s.SectorsPerBlock();
  ASSERT_GT(g, 1u);
  const uint64_t sSpc = s.SectorsPerBlock();
  const uint64_t dSpc = d.SectorsPerBlock();
  std::set<uint32_t> moved;
  std::set<uint64_t> sourceSectors;
  for (uint32_t i = 0; i < s.MovedBlockCount(); ++i) {
    uint32_t head = 0xFFFFFFFFu;
    for (uint32_t k = 0; k < g; ++k) {
      const uint32_t value = s.BlockMap().Get(i * g + k);
      if (value < 2) continue;
      const uint32_t cluster = s.RankToCluster(value - 2);
      if (head == 0xFFFFFFFFu) head = cluster;
      for (uint64_t x = 0; x < sSpc; ++x) sourceSectors.insert(s.StartSector() + cluster * sSpc + x);
    }
    ASSERT_NE(head, 0xFFFFFFFFu) << "block " << i << " has no data";
    ASSERT_TRUE(moved.insert(s.RemapBlock(head)).second) << "two blocks share cluster " << s.RemapBlock(head);
  }
  auto exact = [&](uint32_t cluster) {
    return cluster >= s.ExactBase() && cluster - s.ExactBase() < s.ExactBlocks().BitCount() &&
           s.ExactBlocks().Test(cluster - s.ExactBase());
  };
  for (uint32_t c : moved) ASSERT_FALSE(exact(c)) << "moved onto exact cluster " << c;

  std::set<uint64_t> read;
  std::map<uint64_t, uint32_t> writtenInMove;
  uint64_t movedSectorsLeft = moved.size() * dSpc;
  for (const auto& request : drive.Requests()) {
    for (uint64_t x = request.first; x < request.first + request.count; ++x) {
      if (request.op == Fdisk::DiskOp::Read) {
        read.insert(x);
        continue;
      }
      if (request.op != Fdisk::DiskOp::Write) continue;
      ASSERT_TRUE(sourceSectors.count(x) == 0 || read.count(x) == 1) << "sector " << x << " written unread";
      if (movedSectorsLeft == 0) continue;
      ASSERT_GE(x, d.StartSector());
      const uint32_t cluster = static_cast<uint32_t>((x - d.StartSector()) / dSpc);
      ASSERT_EQ(moved.count(cluster), 1u) << "sector " << x << " written during the move outside its blocks";
      ASSERT_EQ(++writtenInMove[x], 1u) << "sector " << x << " written twice during the move";
      --movedSectorsLeft;
    }
  }
  EXPECT_EQ(movedSectorsLeft, 0u) << "moved blocks never written";
}

// One growth in every placement: the same sectors, one sector later, on
// another image, twice the size and the smallest size.
void RunGrowth(const char* what, uint32_t cluster, uint32_t newSpc) {
  SCOPED_TRACE(what);
  const std::vector<Case> cases = {
      {"in place", 512, cluster, newSpc, false, 0, 48 * kMiB, false, false, CheckMoveOrder},
      {"moved by one sector", 512, cluster, newSpc, false, 512, 48 * kMiB, false, false, CheckMoveOrder},
      {"onto another image", 512, cluster, newSpc, true, 0, 48 * kMiB},
      {"grown twice", 512, cluster, newSpc, false, 0, 96 * kMiB, false, false, CheckMoveOrder},
      {"at the smallest size", 512, cluster, newSpc, false, 0, 48 * kMiB, false, true, CheckMoveOrder},
  };
  for (const Case& c : cases) RunCase(c);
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
