// The classic block map built over chosen blocks, decoded again here from
// the layout of an inode's block entries and indirect blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/ext2/block_list.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace Ext2TestSupport;

// Builds classic block maps for files of chosen length and checks them in two independent ways.
// One test decodes the inode entries and indirect blocks from the raw image with its own recursive
// reader; another lets the processor walk the map and counts the disk requests. Data and indirect
// blocks are consecutive runs from fixed starts, so the expected number of each entry can be
// computed. Data blocks are only numbers here: their contents are never read or written.
constexpr uint32_t kBlock = 1024;
constexpr uint32_t kPerBlock = kBlock / 4;
constexpr uint32_t kDataStart = 30000;
constexpr uint32_t kIndirectStart = 60000;

// Logical block -> physical block of the map, read from the image; the
// indirect blocks met go to `indirects`.
void Decode(const std::string& image, uint32_t entry, uint32_t level, uint64_t& logical,
            std::vector<uint32_t>& map, std::set<uint32_t>& indirects) {
  // An entry at level n covers 256^n logical blocks, and a zero entry skips that many: 1, 256 or
  // 65536. The position is shared by reference across calls, so entries must be visited in order.
  // The map grows only for a mapped block, so its size is the last mapped position plus one.
  uint64_t span = 1;
  for (uint32_t l = 0; l < level; ++l) span *= kPerBlock;
  if (entry == 0) {
    logical += span;
    return;
  }
  if (level == 0) {
    if (map.size() <= logical) map.resize(logical + 1, 0);
    map[logical++] = entry;
    return;
  }
  indirects.insert(entry);
  const std::vector<uint8_t> block = ReadBytes(image, uint64_t{entry} * kBlock, kBlock);
  for (uint32_t k = 0; k < kPerBlock; ++k) Decode(image, Common::GetLE32(block.data() + 4 * k), level - 1, logical, map, indirects);
}

struct Built {
  // A filler that is not zero, so that a byte changed outside the block entries shows up, as does
  // an entry left unset.
  std::vector<uint8_t> inode = std::vector<uint8_t>(128, 0xAB);
  uint64_t writes = 0;
};

Built BuildOver(const std::string& image, uint32_t dataBlocks, bool dryRun, uint32_t indirectCount,
                std::vector<uint32_t>* indirectsOut = nullptr) {
  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
  resizer::Ext2fsProcessor p;
  p.SetPlacement(&disk, 512, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
  p.ReadSuperblock();
  resizer::BlockList list;
  list.InsertRun(0, kDataStart, dataBlocks, 0);
  std::vector<uint32_t> indirects;
  for (uint32_t i = 0; i < indirectCount; ++i) indirects.push_back(kIndirectStart + i);
  Built built;
  // The superblock has to be read before this, as the block size comes from it. Writes are counted
  // from the disk's request log, which also holds the reads.
  p.BuildIndirectBlocks(built.inode.data(), list, indirects.data(), indirectCount, dryRun ? 1 : 0);
  for (const auto& request : disk.Requests())
    if (request.op == Fdisk::DiskOp::Write) ++built.writes;
  if (indirectsOut != nullptr) *indirectsOut = indirects;
  return built;
}

TEST(Ext2Indirects, BuiltMapsDecodeToTheirBlocks) {
  struct Row {
    const char* what;
    uint32_t blocks;
    uint32_t indirects;
  };
  // The second count follows from the tree. For 12 + 256 + 1 = 269 blocks: the single indirect,
  // the double one and one child, so 3. For 65805 blocks, one past the double tree: 1 + 257, then
  // a triple, a double and a single, so 261.
  const Row rows[] = {
      {"twelve blocks", 12, 0},
      {"thirteen blocks", 13, 1},
      {"one past the single indirect", 12 + kPerBlock + 1, 3},
      {"a full double indirect tree plus one leaf", 13 + kPerBlock * kPerBlock, kPerBlock + 2},
      {"into the triple indirect tree", 13 + (kPerBlock + 1) * kPerBlock, kPerBlock + 2 + 2 + 1},
  };
  TestSupport::TempDir dir("ext2-indirects");
  const std::string image = MakeImage(dir.Path(), "map", 64 << 20, {"-t", "ext2", "-b", "1024"});
  for (const Row& row : rows) {
    for (const bool dryRun : {true, false}) {
      Built built;
      std::vector<uint32_t> indirects;
      try {
        built = BuildOver(image, row.blocks, dryRun, row.indirects, &indirects);
      } catch (const Common::Error& e) {
        FAIL() << row.what << ": " << TextOf(e);
      }
      // A dry run still fills in the inode, which is why the checks of its entries below apply to
      // both runs.
      EXPECT_EQ(built.writes, dryRun ? 0u : row.indirects) << row.what;
      // Nothing but the block entries of the inode changes.
      for (uint32_t k = 0; k < 128; ++k) {
        if (k < 40 || k >= 100) {
          EXPECT_EQ(built.inode[k], 0xAB) << row.what << " byte " << k;
        }
      }
      // Indirect blocks are handed out by level: first those that name data (l1), then those that
      // name l1 blocks (l2), then the triple one. For 65805 blocks l1 = 65792 / 256 + 1 = 258 and
      // l2 = 256 / 256 + 1 = 2, so the entries 12, 13 and 14 hold 60000, 60258 and 60260.
      const uint32_t l1 = row.blocks <= 12 ? 0 : (row.blocks - 13) / kPerBlock + 1;
      const uint32_t l2 = l1 > 1 ? (l1 - 2) / kPerBlock + 1 : 0;
      const uint32_t at12 = Common::GetLE32(built.inode.data() + 40 + 48);
      const uint32_t at13 = Common::GetLE32(built.inode.data() + 40 + 52);
      const uint32_t at14 = Common::GetLE32(built.inode.data() + 40 + 56);
      EXPECT_EQ(at12, l1 > 0 ? kIndirectStart : 0u) << row.what;
      EXPECT_EQ(at13, l2 > 0 ? kIndirectStart + l1 : 0u) << row.what;
      EXPECT_EQ(at14, l2 > 1 ? kIndirectStart + l1 + l2 : 0u) << row.what;
      // After a dry run the indirect blocks are not on the disk, so there is nothing to decode.
      if (dryRun) continue;
      std::vector<uint32_t> map;
      std::set<uint32_t> met;
      uint64_t logical = 0;
      for (uint32_t k = 0; k < 15; ++k)
        Decode(image, Common::GetLE32(built.inode.data() + 40 + 4 * k), k < 12 ? 0 : k - 11, logical, map, met);
      ASSERT_EQ(map.size(), row.blocks) << row.what;
      for (uint32_t l = 0; l < row.blocks; ++l) ASSERT_EQ(map[l], kDataStart + l) << row.what << " logical " << l;
      // Equal sets mean that each indirect block given was used and no other was met.
      EXPECT_EQ(met, std::set<uint32_t>(indirects.begin(), indirects.end())) << row.what;
    }
  }
}

// A walk of the map reads the indirect blocks one tree level names in a
// row on the disk in one request (up to 256 KiB), and finds every block.
TEST(Ext2Indirects, AWalkReadsIndirectBlocksInARowInOneRequest) {
  struct Row {
    const char* what;
    uint32_t blocks;
    uint32_t indirects;
    // The single indirect, the double one, its 256 children in one, and
    // under the triple one a double and a single.
    size_t reads;
  };
  const Row rows[] = {
      {"one past the single indirect", 12 + kPerBlock + 1, 3, 3},
      {"a full double indirect tree plus one leaf", 13 + kPerBlock * kPerBlock, kPerBlock + 2, 3},
      {"into the triple indirect tree", 13 + (kPerBlock + 1) * kPerBlock, kPerBlock + 2 + 2 + 1, 6},
  };
  TestSupport::TempDir dir("ext2-indirects-runs");
  // Large enough that the walk finds every data block inside the volume.
  const std::string image = MakeImage(dir.Path(), "map", 128 << 20, {"-t", "ext2", "-b", "1024"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Built built;
    try {
      built = BuildOver(image, row.blocks, false, row.indirects);
    } catch (const Common::Error& e) {
      FAIL() << TextOf(e);
    }
    TestSupport::FileSimpleDisk disk(image, 512, false);
    resizer::Ext2fsProcessor p;
    p.SetPlacement(&disk, 512, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    // Drops the read of the superblock, so that the count below is of the walk alone.
    disk.ClearRequests();
    // The walk holds the inode to its count of 512-byte units and reads
    // no attribute block.
    Common::PutLE32(built.inode.data() + resizer::ext2::inode::kBlocks, (row.blocks + row.indirects) * (kBlock / 512));
    Common::PutLE32(built.inode.data() + resizer::ext2::inode::kFileAcl, 0);
    resizer::BlockList list;
    try {
      p.LocateInodeBlocks(built.inode.data(), list);
    } catch (const Common::Error& e) {
      FAIL() << TextOf(e);
    }
    EXPECT_EQ(disk.Requests().size(), row.reads);
    ASSERT_EQ(list.MappedCount(), row.blocks);
    for (uint32_t l = 0; l < row.blocks; ++l) ASSERT_EQ(list.Lookup(l), kDataStart + l) << "logical " << l;
  }
}

TEST(Ext2Indirects, SparseListsAndWrongCountsAreRefusedUnwritten) {
  TestSupport::TempDir dir("ext2-indirects-bad");
  const std::string image = MakeImage(dir.Path(), "map", 16 << 20, {"-t", "ext2", "-b", "1024"});
  const std::string before = Sha256(image);
  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
  resizer::Ext2fsProcessor p;
  p.SetPlacement(&disk, 512, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
  p.ReadSuperblock();
  std::vector<uint8_t> inode(128, 0);
  const uint32_t indirects[3] = {10000, 10001, 10002};
  // Two runs with logical blocks 20 to 29 missing. The last block is 49, for which one indirect
  // block is right, so the hole is what must be refused. The dense list of 40 blocks also needs
  // one, and is given two.
  resizer::BlockList sparse;
  sparse.InsertRun(0, 5000, 20, 0);
  sparse.InsertRun(30, 6000, 20, 0);
  resizer::BlockList dense;
  dense.InsertRun(0, 5000, 40, 0);
  auto text = [&](resizer::BlockList& list, uint32_t count) {
    try {
      p.BuildIndirectBlocks(inode.data(), list, indirects, count, 0);
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), resizer::kInternalErrorCode);
      return TextOf(e);
    }
    return std::string();
  };
  EXPECT_EQ(text(sparse, 1), "Internal error: unsupported for sparse files");
  EXPECT_EQ(text(dense, 2), "Internal error: invalid amount of indirects given");
  for (const auto& request : disk.Requests()) EXPECT_EQ(request.op, Fdisk::DiskOp::Read);
  EXPECT_EQ(Sha256(image), before);
}

}  // namespace
