// How large the allocation, extents overflow and catalog files of a planned
// volume are, and the HFSX metadata zone that new allocations keep out of.
#include <algorithm>

#include "resizer/hfsplus/hfsplus_processor.h"

namespace resizer {

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kSmallVolumeSectors = 0x200000;
constexpr uint32_t kLargestRow = 14;
// Sizes in MiB, indexed by the bit length of the sector count shifted right by 22; volumes past
// the last row share it.
constexpr uint32_t kCatalogRowMiB[kLargestRow + 1] = {4, 6, 8, 11, 14, 19, 25, 34, 45, 60, 80, 107, 144, 192, 256};
constexpr uint32_t kExtentsRowMiB[kLargestRow + 1] = {4, 4, 4, 5, 5, 6, 7, 8, 9, 11, 14, 16, 20, 25, 32};

// 0 gives 0, 1 gives 1 and 8 gives 4.
uint32_t BitLength(uint64_t v) {
  uint32_t n = 0;
  for (; v != 0; v >>= 1) ++n;
  return n;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Powers of two stay as they are; 0 gives 1.
uint64_t RoundUpToPowerOfTwo(uint64_t v) {
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

}  // namespace

// Adds up the leaf level and each index level above it until one node is left. With 4096-byte
// nodes, 52 records fit a leaf and 136 an index node, so 10000 records need 193 + 2 + 1 = 196
// nodes.
uint32_t HFSPlusProcessor::EstimateExtentsNodes(uint32_t nodeSize, uint32_t records) const {
  if (nodeSize == 0 || records == 0) return 1;
  const uint64_t perLeaf = (nodeSize - 16) / 78;
  const uint64_t perIndex = (nodeSize - 16) / 30;
  uint64_t level = CeilDiv(records, perLeaf);
  uint64_t nodes = level;
  while (level > 1) {
    level = CeilDiv(level, perIndex);
    nodes += level;
  }
  // Past what the header node's map describes, map nodes follow.
  if (nodes > 8ull * nodeSize - 2048) nodes += ((nodes + 1887) / (nodeSize - 20)) / 8;
  return static_cast<uint32_t>(std::min<uint64_t>(nodes, 0xFFFFFFFFu));
}

// Small volumes get 4 bytes per sector but at least 8 nodes; larger ones use the table: 0x400000
// sectors shift to 1, row 1, so 6 MiB for the catalog.
uint32_t HFSPlusProcessor::BTreeFileSize(uint32_t nodeSize, bool catalogRow) const {
  const uint64_t unit = std::max<uint64_t>(nodeSize, BlockBytes());
  const uint64_t sectors = fsSize_;
  uint64_t size = 0;
  if (sectors < kSmallVolumeSectors) {
    size = std::max<uint64_t>(8ull * nodeSize, 4 * sectors);
  } else {
    const uint32_t k = std::min(BitLength(sectors >> 22), kLargestRow);
    size = uint64_t{catalogRow ? kCatalogRowMiB[k] : kExtentsRowMiB[k]} * kMiB;
  }
  // Rounds down to whole units of a node or a block, whichever is larger, but never to zero.
  size -= size % unit;
  if (size == 0) size = unit;
  return static_cast<uint32_t>(size);
}

// The value of extentsBlocks on entry selects the mode. Nonzero keeps the known trees, growing the
// extents tree if the estimate exceeds its node count; zero plans both trees from the volume size.
// The other two arguments are only written.
void HFSPlusProcessor::CalculateSpecialFileSizes(uint32_t& allocationBlocks, uint32_t& extentsBlocks,
                                                 uint32_t& catalogBlocks) {
  const uint64_t b = BlockBytes();
  uint64_t extentsBytes = 0;
  uint64_t catalogBytes = 0;
  if (extentsBlocks != 0) {
    const uint32_t estimate = EstimateExtentsNodes(extentsTree.nodeSize, fileCount + folderCount);
    extentsBytes = uint64_t{std::max(estimate, extentsTree.totalNodes)} * extentsTree.nodeSize;
    catalogBytes = uint64_t{catalogTree.nodeSize} * catalogTree.totalNodes;
  } else {
    // Must be set before the catalog size below, which depends on the node size.
    catalogTree.nodeSize = fsSize_ * sectorSize_ > 0x3FFFFFFFull ? 8192 : 4096;
    extentsBytes = BTreeFileSize(extentsTree.nodeSize, false);
    catalogBytes = BTreeFileSize(catalogTree.nodeSize, true);
  }
  extentsTree.totalNodes = static_cast<uint32_t>(extentsBytes / extentsTree.nodeSize);
  catalogTree.totalNodes = static_cast<uint32_t>(catalogBytes / catalogTree.nodeSize);
  // One bit per block: 1000000 blocks need 125000 bytes, which is 31 blocks of 4096.
  allocationBlocks = static_cast<uint32_t>(CeilDiv((uint64_t{blockCount_} + 7) / 8, b));
  extentsBlocks = static_cast<uint32_t>(extentsBytes / b);
  catalogBlocks = static_cast<uint32_t>(catalogBytes / b);
}

// The base sizes are computed first because they serve as lower limits here. Without a journal, or
// below 10 GiB, those sizes stand and the zone stays 0..0.
void HFSXProcessor::CalculateSpecialFileSizes(uint32_t& allocationBlocks, uint32_t& extentsBlocks,
                                              uint32_t& catalogBlocks) {
  HFSPlusProcessor::CalculateSpecialFileSizes(allocationBlocks, extentsBlocks, catalogBlocks);
  zoneFirstBlock = 0;
  zoneLastBlock = 0;
  const uint64_t v = fsSize_ * sectorSize_;
  if (v < 10 * kGiB || journalBlocks == 0) return;
  const uint64_t b = BlockBytes();
  // 4 MiB for each started 100 GiB, so 250 GiB gives 12 MiB; the catalog below gets 10 MiB per
  // whole GiB, at most 1 GiB.
  const uint64_t extentsBytes = std::max(b * extentsBlocks, (v / (100 * kGiB) + 1) * 4 * kMiB);
  uint64_t catalogBytes = std::max(b * catalogBlocks, std::min((v / kGiB) * 10 * kMiB, kGiB));
  uint64_t userQuota = 0;
  // One per 4 MiB of volume: 20 GiB gives 5120, rounded up to 8192, and (8192 + 1) * 64 = 524352
  // bytes.
  const uint64_t users = v >> 22;
  if (users < 2048)
    userQuota = 0x20040;
  else if (users >= 0x200001)
    userQuota = 0x8000040;
  else
    userQuota = (RoundUpToPowerOfTwo(users) + 1) * 64;
  uint64_t groupQuota = 0;
  const uint64_t groups = v >> 25;
  if (groups <= 2047)
    groupQuota = 0x20040;
  else if (groups > 0x40000)
    groupQuota = 0x1000040;
  else
    groupQuota = (RoundUpToPowerOfTwo(groups) + 1) * 64;
  const uint64_t hotFileBand = HotFileBandBytes();
  extentsBlocks = static_cast<uint32_t>(extentsBytes / b);
  catalogBlocks = static_cast<uint32_t>(catalogBytes / b);
  uint64_t zone = uint64_t{journalBlocks} + allocationBlocks + catalogBlocks + extentsBlocks + userQuota / b +
                  groupQuota / b + hotFileBand / b;
  // A zone of 1003 blocks grows by 5 to 1008. With 4096-byte blocks that adds 20480 bytes, of
  // which the catalog gets 13654; the zone already includes them.
  if (zone % 8 != 0) {
    const uint64_t added = 8 - zone % 8;
    zone += added;
    // Two thirds of what rounding adds go to the catalog.
    const uint64_t addedBytes = added * b;
    catalogBytes += addedBytes - addedBytes / 3;
    catalogBlocks = static_cast<uint32_t>(catalogBytes / b);
  }
  zoneFirstBlock = firstFreeBlock;
  zoneLastBlock = static_cast<uint32_t>(zoneFirstBlock + zone - 1);
}

// 5 MiB per whole GiB, held between 10 and 512 MiB: 20 GiB gives 100 MiB.
uint64_t HFSXProcessor::HotFileBandBytes() const {
  const uint64_t v = fsSize_ * sectorSize_;
  return std::min(std::max((v / kGiB) * 5 * kMiB, 10 * kMiB), 512 * kMiB);
}

}  // namespace resizer
