// The move planner of a growing cluster: every moved block gets its
// destination cluster, packed from the start of the destination. Where the
// destination overlays source data not yet read, the read-ahead (the gap
// size) grows until every such write is covered.
#include <algorithm>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

// Notes for each destination position in [z0, z1) the last moved block that still reads source
// data there. Slots are visited in ascending order, so a later block overwrites an earlier one.
// The value n is no block index and marks a position that can't be used.
void NTFSProcessor::FillOccupancyTable(NumberArray& table, uint32_t rankLow, uint32_t rankHigh, uint32_t z0,
                                       uint32_t z1) {
  const uint32_t n = movedBlocks_;
  const uint32_t g = clusterGrowth_;
  table.Reset(z1 - z0, n);
  for (uint32_t s = 0; s < n * g; ++s) {
    const uint32_t v = blockMap_.Get(s);
    if (v < kFirstRankSlot) continue;
    const uint32_t r = v - kFirstRankSlot;
    if (r < rankLow || r >= rankHigh) continue;
    const uint32_t p = RankToDestinationCluster(r, 0);
    if (exactBlockCount_ != 0) {
      if (p >= exactBase_ && p - exactBase_ < exactBitmap_.BitCount() && exactBitmap_.Test(p - exactBase_)) continue;
      // Exact clusters are left out of the numbering, and z0 has already been reduced in the same
      // way by PlanBlockMoves.
      table.Set(p - exactCounter_.CountSetBits(0, p) - z0, s / g);
    } else {
      // A source cluster may straddle two destination clusters.
      const uint32_t q = RankToDestinationCluster(r, sectorsPerBlock_ - 1);
      for (uint32_t x = p; x <= q; ++x) table.Set(x - z0, s / g);
    }
  }
  const uint32_t g0 = bitmapAreaFree_;
  const uint32_t g1 = g0 + (bitmapAreaEnd_ - bitmapAreaStart_);
  // The bitmap area is marked as taken, clipped to the table's range.
  for (uint32_t x = std::max(g0, z0); x < std::min(g1, z1); ++x) table.Set(x - z0, n);
}

void NTFSProcessor::PlanBlockMoves() {
  NTFSProcessor& d = *destination_;
  const uint32_t n = movedBlocks_;
  const uint32_t g = clusterGrowth_;
  // Until the plan is complete, MapGrowingBlock must use a block's index as its position instead
  // of the old table.
  placementValid_ = 0;
  uint32_t rankLow = 0;
  uint32_t rankHigh = 0;
  uint32_t z0 = 0;
  uint32_t z1 = 0;
  if (drive_ == d.drive_) {
    const uint64_t a = std::max(start_, d.start_);
    const uint64_t b = std::min(start_ + uint64_t{sectorsPerBlock_} * blockCount_,
                                d.start_ + uint64_t{d.sectorsPerBlock_} * d.blockCount_);
    if (a < b) {
      const uint64_t lo = (a - start_) / sectorsPerBlock_;
      // Clusters only partly in the overlap count at both ends. With start_ 1000, 8 sectors per
      // cluster and an overlap of [1020, 1100), lo is 20 / 8 = 2 and hi is 99 / 8 + 1 = 13.
      uint64_t hi = (b - start_ - 1) / sectorsPerBlock_ + 1;
      const uint32_t bitCount = usedClusters_.BitCount();
      if (lo < hi && bitCount != 0) {
        // Turns cluster bounds into ranks: the rank of a used cluster is the number of used
        // clusters before it.
        rankLow = usedCounter_->CountSetBits(0, static_cast<uint32_t>(std::min<uint64_t>(lo, bitCount)));
        hi = std::min<uint64_t>(hi, bitCount);
        rankHigh = usedCounter_->CountSetBits(0, static_cast<uint32_t>(hi));
        if (rankLow < rankHigh) {
          z0 = RankToDestinationCluster(rankLow, 0);
          z1 = RankToDestinationCluster(rankHigh - 1, sectorsPerBlock_ - 1) + 1;
        } else {
          rankLow = rankHigh = 0;
        }
      }
    }
  }

  // The area the blocks need grows over the zone and the bitmap area.
  uint32_t need = n;
  uint32_t firstStart = z0, firstEnd = z1, secondStart = bitmapAreaStart_, secondEnd = bitmapAreaEnd_;
  // The two ranges are put in ascending order, and merged if they touch, because the loop below
  // takes each of them once and in order.
  if (bitmapAreaStart_ < z0) {
    std::swap(firstStart, secondStart);
    std::swap(firstEnd, secondEnd);
  }
  if (secondStart <= firstEnd) {
    secondStart = firstStart;
    secondEnd = std::max(firstEnd, secondEnd);
    firstStart = firstEnd = 0;
  }
  for (const auto& range : {std::make_pair(firstStart, firstEnd), std::make_pair(secondStart, secondEnd)}) {
    // A range starting before the current end pushes that end out by its length. For 100 blocks,
    // [40, 60) raises need to 120, and only then does [110, 130) count and raise it to 140.
    if (range.first < need) need += std::min(range.second - range.first, d.blockCount_ - need);
  }
  if (exactBlockCount_ != 0) {
    z0 -= exactCounter_.CountSetBits(0, z0);
    z1 -= exactCounter_.CountSetBits(0, z1);
    need -= exactCounter_.CountSetBits(0, need);
  }
  if (z1 <= z0 || need <= z0) z0 = z1 = 0;
  const uint32_t g0 = bitmapAreaFree_;
  const uint32_t g1 = g0 + (bitmapAreaEnd_ - bitmapAreaStart_);
  // No block may sit in the bitmap area, so an end inside it is the same as an end at its start.
  if (need > g0 && need <= g1) need = g0;

  OrderBlocks(rankLow, rankHigh);

  const uint32_t used = usedCounter_->CountSetBits(0, std::min(usedClusters_.BitCount(), blockCount_));
  blockHeads_.Reset(used);
  std::vector<uint32_t> headRanks(n);
  for (uint32_t i = 0; i < n; ++i) {
    // A block may begin with holes; the rank of its first real slot stands for the block.
    uint32_t s = i * g;
    while (blockMap_.Get(s) == kHoleSlot) ++s;
    const uint32_t v = blockMap_.Get(s);
    if (v < kFirstRankSlot) Bitmap::ThrowInvalidIndex();
    headRanks[i] = v - kFirstRankSlot;
    blockHeads_.Set(headRanks[i], true);
  }
  headCounter_ = std::make_unique<BitmapCounter>(blockHeads_);
  headCounter_->Build();

  // No source data lies under the destination, so blocks can keep their index as position and no
  // table is needed.
  if (rankHigh == 0) {
    placementEnd_ = n == 0 ? 0 : MapBlock(n - 1) + 1;
    mixedRangeStart_ = mixedRangeEnd_ = 0;
    return;
  }
  const uint32_t limitL = (g0 < z1 && z1 <= g1) ? g0 : z1;
  placementTable_.Reset(n, need == 0 ? 0 : need - 1);
  NumberArray occupancy;
  uint32_t end = 0;
  uint32_t highest = 0;
  // Places all blocks in order and starts over if a search had to raise the gap, since a larger
  // gap opens more positions to earlier blocks. The occupancy table is filled anew each time
  // because placing blocks overwrites its entries.
  for (;;) {
    bool raised = false;
    end = 0;
    highest = 0;
    if (z0 < z1) FillOccupancyTable(occupancy, rankLow, rankHigh, z0, z1);
    auto occ = [&](uint32_t p) { return occupancy.Get(p - z0); };
    uint32_t p0 = std::max(z0, d.bootFileClusters_);
    if (p0 >= g0) p0 = std::max(p0, g1);
    // `next` is where a search resumes after passing the zone's usable end.
    uint32_t next = p0;
    uint32_t m = (g0 < need && need <= g1) ? g0 : need;
    uint32_t pos = 0;
    uint32_t k = gapSize_;
    for (uint32_t i = 0; i < n; ++i) {
      if (pos >= g0) pos = std::max(pos, g1);
      bool search = false;
      uint32_t q = pos;
      if (pos < m && pos < next) {
        if (z0 <= pos && pos < z1 && occ(pos) > i + k) {
          // Block i would overwrite data that block occ(pos) still reads, so the read-ahead must
          // span the distance: i = 4 and a last reader of 12 give k = 8.
          k = occ(pos) - i;
          gapSize_ = k;
        }
      } else if (pos < m) {
        if (pos < limitL) search = true;
      } else {
        // The first block that finds no room ahead fixes the provisional end; it and later blocks
        // look for positions back in the zone.
        if (end == 0) end = pos;
        if (next >= limitL) ThrowInternal(COMMON_LINE_TAG, "Internal error: not enough blocks while filling block map");
        m = limitL;
        q = next;
        search = true;
      }
      if (search) {
        uint64_t lim = std::min<uint64_t>(uint64_t{i} + k, n - 1);
        const uint32_t from = q;
        // A position is open once its last reader is within the read-ahead. The test for n is
        // still needed because lim can grow to n below, where the first test would let a taken
        // position through.
        while (occ(q) > lim || occ(q) == n) {
          ++q;
          if (q == limitL) {
            if (end == 0) end = q;
            q = next;
          }
          if (q == from) {
            // Every position is taken or holds data not read in time.
            if (lim >= n) ThrowInternal(COMMON_LINE_TAG, "Internal error: not enough blocks while filling block map");
            // After a full circle without success the read-ahead grows by one. For i = 10 and k =
            // 2, a position last read by block 15 opens when k reaches 5.
            ++k;
            ++lim;
            gapSize_ = k;
            raised = true;
          }
        }
        pos = q;
      }
      // Taken from now on for the blocks that follow.
      if (z0 <= pos && pos < z1) occupancy.Set(pos - z0, n);
      highest = std::max(highest, pos + 1);
      if (pos == next) {
        next = pos + 1;
        if (next == g0) next = g1;
      }
      uint32_t numbered = pos;
      if (pos >= g1) {
        // Positions are stored without the bitmap area, and MapGrowingBlock adds it back: with the
        // area at [50, 60), position 63 is stored as 53.
        numbered = pos - (g1 - g0);
      } else if (pos >= g0) {
        ThrowInternal(COMMON_LINE_TAG, "Internal error: block is in bitmap area");
      }
      // The table is indexed by the block's place among the heads in rank order, not by i, because
      // RemapGrowingBlock computes that same index from a cluster.
      placementTable_.Set(headCounter_->CountSetBits(0, headRanks[i]), numbered);
      ++pos;
    }
    if (end == 0) end = pos;
    // Blocks that went back into the zone may lie past the position where
    // the first block ran out of room: the placement ends after all.
    end = std::max(end, highest);
    if (!raised) break;
  }

  // The mixed range is the part of the zone where taken and free positions alternate. Taken
  // positions at both ends are trimmed off, and the destination's bitmap records the rest, with
  // bit 0 at mixedStart.
  uint32_t mixedStart = z0;
  uint32_t mixedEnd = std::min(end, limitL);
  if (mixedStart >= mixedEnd) {
    mixedStart = mixedEnd = 0;
  } else {
    while (mixedStart < mixedEnd && occupancy.Get(mixedStart - z0) == n) ++mixedStart;
    while (mixedEnd > mixedStart && occupancy.Get(mixedEnd - 1 - z0) == n) --mixedEnd;
    if (mixedStart >= mixedEnd) mixedStart = mixedEnd = 0;
  }
  if (mixedStart < mixedEnd) {
    d.usedClusters_.Reset(mixedEnd - mixedStart);
    for (uint32_t x = mixedStart; x < mixedEnd; ++x)
      if (occupancy.Get(x - z0) == n) d.usedClusters_.Set(x - mixedStart, true);
  }
  if (exactBlockCount_ != 0) {
    if (mixedStart < mixedEnd) {
      mixedStart = exactCounter_.FindNthClear(0, mixedStart);
      mixedEnd = exactCounter_.FindNthClear(0, mixedEnd - 1) + 1;
    }
    // Converts back to real clusters through the last position, because the end is exclusive. If
    // cluster 3 is exact, numbers 0 to 3 stand for clusters 0, 1, 2 and 4, so an end of 4 becomes
    // 5.
    if (end != 0) end = exactCounter_.FindNthClear(0, end - 1) + 1;
  }
  mixedRangeStart_ = mixedStart;
  mixedRangeEnd_ = mixedEnd;
  placementEnd_ = end;
  // Set after the table and all ranges are final, which switches MapGrowingBlock to the planned
  // positions.
  placementValid_ = 1;
}

uint32_t NTFSProcessor::MapGrowingBlock(uint32_t index) const {
  const NTFSProcessor& d = *destination_;
  uint64_t result;
  if (index >= movedBlocks_) {
    // Indexes from movedBlocks_ up stand for the clusters of the bitmap area itself, in order.
    result = uint64_t{index} - movedBlocks_ + bitmapAreaStart_;
    if (result >= bitmapAreaEnd_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block after remap #3");
  } else {
    uint32_t pos = placementValid_ != 0 ? placementTable_.Get(index) : index;
    // The bitmap area is put back before the exact clusters, because bitmapAreaFree_ is in the
    // numbering that leaves those out.
    if (pos >= bitmapAreaFree_) pos += bitmapAreaEnd_ - bitmapAreaStart_;
    if (exactBlockCount_ != 0 && pos >= exactBase_) pos = exactCounter_.FindNthClear(exactBase_, pos - exactBase_);
    result = pos;
  }
  if (result >= d.blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block after remap #1");
  return static_cast<uint32_t>(result);
}

bool NTFSProcessor::IsBlockHead(uint32_t cluster) const {
  // An unused cluster has the same rank as the next used one, so the answer has a meaning only for
  // a used cluster.
  const uint32_t r = usedCounter_->CountSetBits(0, cluster);
  return r < blockHeads_.BitCount() && blockHeads_.Test(r);
}

uint32_t NTFSProcessor::RemapGrowingBlock(uint32_t block) const {
  const NTFSProcessor& d = *destination_;
  const uint32_t g = clusterGrowth_;
  const uint32_t r = usedCounter_->CountSetBits(0, block);
  if (r < blockHeads_.BitCount() && blockHeads_.Test(r)) return MapGrowingBlock(headCounter_->CountSetBits(0, r));
  if (exactBlockCount_ == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: non-first block in NTFSProcessor::RemapBlock #1");
  // An exact block: the same sectors on D's grid.
  const int64_t difference = static_cast<int64_t>(start_) - static_cast<int64_t>(d.start_);
  // The shift between the two volume starts, in source clusters. With start_ 1000, d.start_ 1064
  // and 8 sectors per cluster it is -8; block 29 becomes 21, and with a growth of 4 that is
  // destination cluster 5, slot 1.
  const int64_t delta = difference < 0 ? -static_cast<int64_t>(static_cast<uint64_t>(-difference) / sectorsPerBlock_)
                                       : difference / static_cast<int64_t>(sectorsPerBlock_);
  const int64_t x = static_cast<int64_t>(block) + delta;
  const uint64_t p = x < 0 ? ~uint64_t{0} : static_cast<uint64_t>(x) / g;
  const uint32_t q = x < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(x) % g);
  if (p < exactBase_ || p - exactBase_ >= exactBitmap_.BitCount() || !exactBitmap_.Test(static_cast<uint32_t>(p - exactBase_)))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: non-first block in NTFSProcessor::RemapBlock #2");
  if (q != 0) {
    // Every earlier slot of this destination cluster must be a hole.
    const uint64_t first = uint64_t{g} * exactCounter_.CountSetBits(exactBase_, static_cast<uint32_t>(p));
    for (uint64_t i = first; i < first + q; ++i) {
      if (i >= exactHoles_.BitCount() || !exactHoles_.Test(static_cast<uint32_t>(i)))
        ThrowInternal(COMMON_LINE_TAG, "Internal error: non-first block in NTFSProcessor::RemapBlock #3");
    }
  }
  return static_cast<uint32_t>(p);
}

}  // namespace resizer
