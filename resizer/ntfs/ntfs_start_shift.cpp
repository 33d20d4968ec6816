// The start shift of a growing cluster on one drive: the destination's
// start moves by up to a cluster so that the most data already lie on its
// cluster grid; those blocks (exact blocks) stay where they are and leave
// the block map.
#include <algorithm>
#include <vector>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kNo = 0xFFFFFFFFu;

uint32_t BitmapClusters(uint64_t bits, uint32_t spc, uint32_t sectorSize) {
  if (bits == 0) return 0;
  return static_cast<uint32_t>(((bits - 1) / spc / sectorSize) / 8 + 1);
}

}  // namespace

void ExactBitmapCounter::Build(const Bitmap* bitmap, uint32_t base) {
  bitmap_ = bitmap;
  base_ = base;
  counter_.reset();
  if (bitmap_ != nullptr) {
    counter_ = std::make_unique<BitmapCounter>(*bitmap_);
    counter_->Build();
  }
}

uint32_t ExactBitmapCounter::CountSetBits(uint32_t first, uint32_t end) const {
  if (!counter_ || end <= first) return 0;
  const uint64_t top = uint64_t{base_} + bitmap_->BitCount();
  const uint32_t a = static_cast<uint32_t>(std::min<uint64_t>(std::max(first, base_), top));
  const uint32_t b = static_cast<uint32_t>(std::min<uint64_t>(std::max(end, base_), top));
  return b > a ? counter_->CountSetBits(a - base_, b - base_) : 0;
}

uint32_t ExactBitmapCounter::FindNthClear(uint32_t start, uint32_t n) const {
  // Clear positions in [start, p) grow by one per clear cluster: the n-th
  // is the smallest p whose count reaches n + 1, found by bisection.
  auto clearBelow = [&](uint64_t p) { return (p - start) - CountSetBits(start, static_cast<uint32_t>(p)); };
  uint64_t low = start;
  uint64_t high = uint64_t{start} + n + 1 + CountSetBits(start, 0xFFFFFFFFu);
  if (high > 0xFFFFFFFFull) return kNo;
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    if (clearBelow(mid + 1) >= uint64_t{n} + 1) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low >= 0xFFFFFFFFull ? kNo : static_cast<uint32_t>(low);
}

uint32_t NTFSProcessor::RankToDestinationCluster(uint32_t rank, uint32_t offset) const {
  const NTFSProcessor& d = *destination_;
  const uint64_t sector = start_ + uint64_t{RankToCluster(rank)} * sectorsPerBlock_ + offset - d.start_;
  return static_cast<uint32_t>(sector / d.sectorsPerBlock_);
}

uint32_t NTFSProcessor::GetBlockSourceEnd(uint32_t block, uint32_t low, uint32_t high, uint32_t residue) const {
  if (compressedDataSeen_ != 0 && decompressMap_.Get(block) != 0) return kNo;
  const uint32_t g = clusterGrowth_;
  uint32_t end = kNo;
  bool ranked = false;
  for (uint32_t k = 0; k < g; ++k) {
    const uint32_t v = blockMap_.Get(block * g + k);
    if (v == kEmptySlot) break;
    if (v == kHoleSlot) continue;
    const uint32_t c = RankToCluster(v - kFirstRankSlot);
    const uint64_t e = uint64_t{c} + g - k;
    if (!ranked) {
      ranked = true;
      if (e < low || e > high || (residue != kNo && e % g != residue)) return kNo;
      end = static_cast<uint32_t>(e);
    } else if (e != end) {
      return kNo;
    }
  }
  if (!ranked) ThrowInternal(COMMON_LINE_TAG, "Internal error: empty destination block");
  return end;
}

void NTFSProcessor::ChooseStartShift() {
  NTFSProcessor& d = *destination_;
  const uint32_t g = clusterGrowth_;
  const uint32_t blocks = d.reqBlocks_[0];
  exactBlockCount_ = 0;
  exactBitmap_.Reset(0);
  exactHoles_.Reset(0);
  exactCounter_.Build(nullptr, 0);
  const uint32_t other = d.blockCount_ - d.freeBlocks_ - blocks;
  bitmapAreaStart_ = bitmapAreaFree_ = d.bootFileClusters_;
  bitmapAreaEnd_ = bitmapAreaStart_ + other;
  if (drive_ != d.drive_) return;

  const uint32_t spc = sectorsPerBlock_;
  int64_t phase = static_cast<int64_t>(start_ % spc) - static_cast<int64_t>(d.start_ % spc);
  if (phase < 0) phase += spc;
  int64_t room = 0;
  if (d.fittingDisabled_ == 0)
    room = static_cast<int64_t>(d.fsSize_) - 1 -
           static_cast<int64_t>(uint64_t{d.blockCount_ - d.freeBlocks_} * d.sectorsPerBlock_);
  if (room < phase) return;

  const uint64_t dStart = d.start_ + static_cast<uint64_t>(phase);
  const uint64_t low =
      (uint64_t{d.bootFileClusters_} * d.sectorsPerBlock_ + std::max(dStart, start_) - start_) / spc;
  const int64_t highSectors = static_cast<int64_t>(d.start_ + d.fsSize_) - 1 - phase - static_cast<int64_t>(start_);
  uint64_t high = highSectors < 0 ? 0 : static_cast<uint64_t>(highSectors) / spc;
  high = std::min<uint64_t>(high, blockCount_);
  const uint32_t bitCount = usedClusters_.BitCount();
  const uint64_t top = std::min<uint64_t>(high, bitCount);
  if (low >= top || usedCounter_->CountSetBits(static_cast<uint32_t>(low), static_cast<uint32_t>(top)) == 0) return;

  struct Residue {
    uint32_t slots = 0, blocks = 0, lowest = kNo, highest = 0;
  };
  std::vector<Residue> stats(g);
  const uint32_t lowEnd = static_cast<uint32_t>(low + g);
  const uint32_t highEnd = static_cast<uint32_t>(high);
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t e = GetBlockSourceEnd(b, lowEnd, highEnd, kNo);
    if (e == kNo) continue;
    Residue& r = stats[e % g];
    for (uint32_t k = 0; k < g; ++k) r.slots += blockMap_.Get(b * g + k) != kHoleSlot;
    ++r.blocks;
    r.lowest = std::min(r.lowest, e);
    r.highest = std::max(r.highest, e);
  }

  const uint64_t dspc = d.sectorsPerBlock_;
  const uint64_t shift0 = (d.start_ - start_ + static_cast<uint64_t>(phase)) % dspc;
  if (shift0 % spc != 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: min shift miscalculated");
  const uint32_t k0 = static_cast<uint32_t>(shift0 / spc);
  const uint32_t kmax = static_cast<uint32_t>(std::min<uint64_t>(g - 1, static_cast<uint64_t>(room - phase) / spc));
  uint32_t best = stats[k0 % g].slots;
  uint32_t bestK = 0;
  for (uint32_t k = 1; k <= kmax; ++k) {
    // Ties keep the smaller shift.
    if (stats[(k0 + k) % g].slots > best) {
      best = stats[(k0 + k) % g].slots;
      bestK = k;
    }
  }
  if (best == 0) return;

  const uint32_t residue = (bestK + k0) % g;
  const uint64_t shift = static_cast<uint64_t>(phase) + uint64_t{bestK} * spc;
  d.start_ += shift;
  d.hiddenSectors_ += static_cast<uint32_t>(shift);
  d.placementSize_ -= shift;
  d.fsSize_ -= shift;
  d.blockCount_ = static_cast<uint32_t>(std::min<uint64_t>((d.fsSize_ - 1) / dspc, 0xFFFFFF00u));
  d.freeBlocks_ = d.blockCount_ - blocks - d.logFileClusters_ -
                  BitmapClusters(d.mftRecordCount_, d.sectorsPerBlock_, sectorSize_) -
                  BitmapClusters(d.blockCount_, d.sectorsPerBlock_, sectorSize_);

  const Residue& chosen = stats[residue];
  const int64_t first = static_cast<int64_t>(start_ + uint64_t{chosen.lowest} * spc) - static_cast<int64_t>(dspc) -
                        static_cast<int64_t>(d.start_);
  const int64_t last = static_cast<int64_t>(start_ + uint64_t{chosen.highest} * spc) - static_cast<int64_t>(d.start_);
  if (first < 0 || first >= last || first % static_cast<int64_t>(dspc) != 0 || last % static_cast<int64_t>(dspc) != 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: min/max block miscalculated");
  const uint32_t f = static_cast<uint32_t>(first / static_cast<int64_t>(dspc));
  const uint32_t e = static_cast<uint32_t>(last / static_cast<int64_t>(dspc));

  exactBitmap_.Reset(e - f);
  uint32_t count = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t end = GetBlockSourceEnd(b, lowEnd, highEnd, residue);
    if (end == kNo) continue;
    exactBitmap_.Set((end - chosen.lowest) / g, true);
    ++count;
  }
  if (count != chosen.blocks) ThrowInternal(COMMON_LINE_TAG, "Internal error: exact block count miscalculated");
  exactBlockCount_ = count;
  exactBase_ = f;
  auto exactAt = [&](uint32_t c) { return c >= f && c < e && exactBitmap_.Test(c - f); };

  if (f < bitmapAreaEnd_) {
    if (d.blockCount_ >= e && d.blockCount_ - e >= other) {
      bitmapAreaStart_ = e;
    } else {
      uint32_t lo = std::max(f, bitmapAreaStart_);
      uint32_t hi = std::min(e, bitmapAreaEnd_);
      uint32_t c = 0;
      for (uint32_t x = lo; x < hi; ++x) c += exactAt(x);
      uint32_t bestCount = c;
      for (uint32_t w = bitmapAreaStart_; bestCount != 0 && uint64_t{w} + other < d.blockCount_;) {
        c -= exactAt(w);
        c += exactAt(w + other);
        ++w;
        if (c < bestCount) {
          bitmapAreaStart_ = w;
          bestCount = c;
        }
      }
      if (bestCount != 0) {
        // The exact clusters under the area become moved blocks again.
        for (uint32_t x = bitmapAreaStart_; x < bitmapAreaStart_ + other; ++x) {
          if (exactAt(x)) exactBitmap_.Set(x - f, false);
        }
        exactBlockCount_ -= bestCount;
      }
    }
    bitmapAreaEnd_ = bitmapAreaStart_ + other;
  }

  exactCounter_.Build(&exactBitmap_, f);
  bitmapAreaFree_ = bitmapAreaStart_ - exactCounter_.CountSetBits(0, bitmapAreaStart_);

  uint32_t kept = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t end = GetBlockSourceEnd(b, lowEnd, highEnd, residue);
    const uint32_t p = end == kNo ? kNo : f + (end - chosen.lowest) / g;
    if (end != kNo && exactAt(p) && (p < bitmapAreaStart_ || p >= bitmapAreaEnd_)) {
      const uint32_t i = exactCounter_.CountSetBits(0, p);
      for (uint32_t k = 0; k < g; ++k) {
        if (blockMap_.Get(b * g + k) != kHoleSlot) continue;
        if (exactHoles_.BitCount() == 0) exactHoles_.Reset(g * exactBlockCount_);
        exactHoles_.Set(i * g + k, true);
      }
      continue;
    }
    if (kept != b) {
      for (uint32_t k = 0; k < g; ++k) blockMap_.Set(kept * g + k, blockMap_.Get(b * g + k));
      if (compressedDataSeen_ != 0) decompressMap_.Set(kept, decompressMap_.Get(b));
    }
    ++kept;
  }
  blockMap_.Shrink(kept * g);
  if (compressedDataSeen_ != 0) decompressMap_.Shrink(kept);
  movedBlocks_ = kept;
}

}  // namespace resizer
