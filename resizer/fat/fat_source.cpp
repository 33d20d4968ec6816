// What a FAT volume offers a destination that is built from it: the
// inverse of the cluster map (from any cluster to the unit it travels in),
// the chain walk in destination-sized blocks, and the classification of
// sector ranges for work in place.
#include <algorithm>

#include "common/line_tag.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/errors.h"

namespace resizer {

void FATProcessor::SetDestination(FSProcessor& destination) {
  otherFSType_ = destination.GetFSType();
  const uint32_t s = sectorsPerBlock_;
  const uint32_t d = destination.SectorsPerBlock();
  if (d == 0) throw ResizeImpossible(COMMON_LINE_TAG);
  if (d < s) {
    if (s % d != 0) throw ResizeImpossible(COMMON_LINE_TAG);
    splitRatio_ = s / d;
    if (usedClusters_ > 0xFFFFFFFCu / splitRatio_) throw ResizeImpossible(COMMON_LINE_TAG);
  } else {
    if (d % s != 0) throw ResizeImpossible(COMMON_LINE_TAG);
    mergeRatio_ = d / s;
  }
}

void FATProcessor::InvertFAT() {
  if (blockOrdinalIndex_ != nullptr) return;
  const uint32_t used = usedClusters_;
  const uint32_t m = mergeRatio_;
  chainHeads_.Reset(used);
  chainHeads_.SetRange(0, used, true);
  for (uint32_t u = 0; u < used; ++u) {
    const uint32_t c = clusterMap_.Width() == 0 ? 0 : clusterMap_.Get(u);
    if (c == fat::kCodeEnd) continue;
    // A bad or unlinked cluster is never a head; a cluster named twice is
    // a cross-link.
    const uint32_t t = c >= fat::kCodeFirstOrdinal ? c - fat::kCodeFirstOrdinal : u;
    if (t >= used || !chainHeads_.Test(t)) ThrowInternal(COMMON_LINE_TAG, "Internal error: unable to invert FAT");
    chainHeads_.Set(t, false);
  }
  const uint32_t heads = CountBitsInRange(chainHeads_.Bytes(), 0, used);
  auto next = [&](uint32_t member) {
    const uint32_t n = Successor(member);
    return n < used ? n : used;
  };

  if (m > 1) {
    uint64_t groups = heads;
    for (uint32_t h = 0; h < used; ++h) {
      if (!chainHeads_.Test(h)) continue;
      uint64_t length = 0;
      for (uint32_t x = h; x < used; x = next(x)) ++length;
      groups += (length - 1) / m;
    }
    if (groups > 0xFFFFFFF0u) throw NotEnoughMemory(COMMON_LINE_TAG);
    const uint32_t g = static_cast<uint32_t>(groups);
    blockIndexCount_ = g == 0 ? 1 : g;
    groupMap_.Reset(used, g + 2);
    for (uint32_t h = 0; h < used; ++h) {
      if (!chainHeads_.Test(h) || groupMap_.Get(h) != 0) continue;
      groupMap_.Set(h, 2);
      uint32_t c = 0;
      for (uint32_t x = h; x < used; x = next(x)) {
        if (c == m) {
          chainHeads_.Set(x, true);
          groupMap_.Set(x, 1);
          c = 1;
        } else {
          ++c;
        }
      }
    }
    blockOrdinalIndex_.reset(new BitmapCounter(chainHeads_));
    blockOrdinalIndex_->Build();
    for (uint32_t gi = 0; gi < g; ++gi) {
      const uint32_t h = blockOrdinalIndex_->FindNthSetBit(0, gi, used);
      if (h == BitmapCounter::kNone) break;
      if (groupMap_.Get(h) != 2) continue;
      // A directory moves as one unit: all its clusters carry its first
      // group.
      const bool directory = IsDirectoryOrdinal(h);
      uint32_t v = gi;
      uint32_t c = 0;
      for (uint32_t x = h; x < used; x = next(x)) {
        if (c == m && !directory) {
          v = blockOrdinalIndex_->CountSetBits(0, x);
          c = 1;
        } else {
          ++c;
        }
        groupMap_.Set(x, v + 3);
      }
    }
    return;
  }

  blockOrdinalIndex_.reset(new BitmapCounter(directoryClusters_));
  blockOrdinalIndex_->Build();
  const uint32_t directories = CountBitsInRange(directoryClusters_.Bytes(), 0, directoryClusters_.BitCount());
  groupMap_.Reset(directories, directories + 2);
  for (uint32_t i = 0; i < directories; ++i) {
    const uint32_t x = blockOrdinalIndex_->FindNthSetBit(0, i, used);
    if (x == BitmapCounter::kNone) break;
    // Only chain heads start a walk, so every chain is walked once.
    if (groupMap_.Get(i) != 0 || !chainHeads_.Test(x)) continue;
    groupMap_.Set(i, i + 3);
    for (uint32_t y = next(x); y < used; y = next(y))
      if (IsDirectoryOrdinal(y)) groupMap_.Set(blockOrdinalIndex_->CountSetBits(0, y), i + 3);
  }
  chainHeads_.Reset(0);
  const uint32_t count = GetBlockCount();
  blockIndexCount_ = count == 0 ? 1 : count;
}

uint32_t FATProcessor::GetFirstBlockIndex(uint32_t block) {
  if (mergeRatio_ == 1) return block;
  if (block >= chainHeads_.BitCount() || !chainHeads_.Test(block))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: non-first block in GetFirstBlockIndex");
  return blockOrdinalIndex_->CountSetBits(0, block);
}

uint32_t FATProcessor::GetFirstBlockByIndex(uint32_t index) {
  if (mergeRatio_ == 1) return index;
  return blockOrdinalIndex_->FindNthSetBit(0, index, usedClusters_);
}

uint32_t FATProcessor::GetNextBlock(uint32_t block) {
  if (mergeRatio_ == 1) {
    if ((block + 1) % splitRatio_ != 0) return block + 1;
    const uint32_t t = Successor(block / splitRatio_);
    if (t == kGapBlock) return kGapBlock;
    if (t < blockCount_ && t < usedClusters_) return t * splitRatio_;
    ThrowInternal(COMMON_LINE_TAG, "Internal error: can't get next block #2");
  }
  if (block >= chainHeads_.BitCount() || !chainHeads_.Test(block))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: attempt to get next of non-first block");
  uint32_t x = block;
  for (uint32_t i = 0; i < mergeRatio_; ++i) {
    const uint32_t t = Successor(x);
    if (t == kGapBlock) return kGapBlock;
    if (t >= blockCount_ || t >= usedClusters_) ThrowInternal(COMMON_LINE_TAG, "Internal error: can't get next block #1");
    x = t;
  }
  return x;
}

uint32_t FATProcessor::GetBlockCount() { return usedClusters_ * splitRatio_; }

uint32_t FATProcessor::GetRootDirectoryBlock() {
  if (rootStart_ == fat::kFixedRoot) return kRootAreaBlock;
  return rootOrdinal_ * splitRatio_;
}

uint32_t FATProcessor::GetRootDirectoryBlockCount() {
  const uint32_t perBlock = (sectorsPerBlock_ / splitRatio_) * (sectorSize_ / fat::kEntryBytes) * mergeRatio_;
  const uint32_t entries = std::max<uint32_t>(usedRootEntries_, 1);
  return (entries + perBlock - 1) / perBlock * mergeRatio_;
}

uint32_t FATProcessor::GetDataStartRemainder(uint32_t* out, uint32_t divisor) {
  out[0] = static_cast<uint32_t>((start_ + firstDataSector_) % divisor);
  return 1;
}

uint64_t FATProcessor::GetReadPosition() {
  if (readPosition_ < usedClusters_)
    return start_ + firstDataSector_ + static_cast<uint64_t>(ClusterOf(readPosition_)) * sectorsPerBlock_;
  return start_ + fsSize_;
}

uint32_t FATProcessor::GetSectorFlags(uint64_t first, uint32_t count) { return SectorFlags(first, count, false); }

uint32_t FATProcessor::SectorFlags(uint64_t first, uint32_t count, bool exactOnly) {
  const uint64_t dataStart = start_ + firstDataSector_;
  uint64_t off;
  bool candidate = true;
  if (first >= dataStart) {
    off = first - dataStart;
  } else {
    if (first + count <= dataStart) return 0;
    count -= static_cast<uint32_t>(dataStart - first);
    off = 0;
    candidate = false;
  }
  if (fsSize_ <= firstDataSector_ || off >= fsSize_ - firstDataSector_ || count == 0) return 0;
  const uint64_t room = fsSize_ - firstDataSector_ - off;
  if (count > room) count = static_cast<uint32_t>(room);
  const uint32_t spc = sectorsPerBlock_;
  const uint32_t fc = static_cast<uint32_t>(off / spc);
  const uint32_t lc = static_cast<uint32_t>((off + count - 1) / spc);
  const uint32_t used = usedClusters_;
  if (used == 0) {
    for (uint64_t c = fc; c <= lc; ++c)
      if (c >= inUse_.BitCount() || !inUse_.Test(static_cast<uint32_t>(c))) return kFlagFree;
    return kFlagData;
  }
  if (ordinalIndex_ == nullptr) return 0;
  uint32_t u = OrdinalOf(fc);
  uint32_t flags = 0;
  const uint32_t piece = spc / splitRatio_;
  const bool started = copyState_ != 0;

  if (candidate && off % piece == 0 && fc < blockCount_ && inUse_.Test(fc) && u < used && !IsDirectoryOrdinal(u) &&
      clusterMap_.Width() != 0 && clusterMap_.Get(u) != 0) {
    bool exact = false;
    if (mergeRatio_ == 1) {
      if (spc > 1) {
        const uint64_t e = static_cast<uint64_t>(fc) * spc + UsedSectors(u);
        exact = off < e && count >= std::min<uint64_t>(e - off, piece);
      } else {
        exact = true;
      }
    } else if (chainHeads_.BitCount() > u && chainHeads_.Test(u)) {
      uint64_t need = UsedSectors(u);
      for (uint32_t v = u;; ++v) {
        if (count < need) break;
        const uint32_t t = Successor(v);
        if (v - u + 1 >= mergeRatio_ || t == kGapBlock) {
          exact = true;
          break;
        }
        const uint64_t nextCluster = static_cast<uint64_t>(fc) + (v - u) + 1;
        if (t != v + 1 || t >= used || nextCluster >= blockCount_ || !inUse_.Test(static_cast<uint32_t>(nextCluster)))
          break;
        need += UsedSectors(v + 1);
      }
    }
    if (exact) flags |= kFlagExact;
  }
  if (exactOnly) {
    if ((flags & kFlagExact) == 0) return 0;
    // A bad cluster in the range is never exact.
    uint32_t v = u;
    for (uint64_t c64 = fc; c64 <= lc; ++c64) {
      const uint32_t c = static_cast<uint32_t>(c64);
      if (c >= blockCount_ || !inUse_.Test(c)) continue;
      const uint32_t ordinal = v++;
      if (ordinal >= used) break;
      if (Successor(ordinal) == kRootAreaBlock) return 0;
    }
    return kFlagExact;
  }

  uint32_t v = u;
  for (uint64_t c64 = fc; c64 <= lc; ++c64) {
    const uint32_t c = static_cast<uint32_t>(c64);
    if (c >= blockCount_ || !inUse_.Test(c)) {
      flags |= kFlagFree;
      continue;
    }
    const uint32_t ordinal = v++;
    if (ordinal >= used) break;
    const uint32_t t = Successor(ordinal);
    if (t == kNoBlock) {
      flags |= kFlagFree;
      continue;
    }
    if (t == kRootAreaBlock) {
      flags = (flags | kFlagBad) & ~kFlagExact;
      continue;
    }
    if (IsDirectoryOrdinal(ordinal) || spc == 1) {
      flags |= kFlagData;
      if (started && (flags & kFlagUnfetched) == 0) {
        const uint32_t index = mergeRatio_ == 1 ? ordinal * splitRatio_ : groupMap_.Get(ordinal) - 3;
        if (index >= visited_.BitCount() || !visited_.Test(index)) flags |= kFlagUnfetched;
      }
      continue;
    }
    const uint32_t lo = c64 == fc ? static_cast<uint32_t>(off % spc) : 0;
    uint32_t hi = c64 == lc ? static_cast<uint32_t>((off + count - 1) % spc) : spc - 1;
    hi = std::min(hi, UsedSectors(ordinal) - 1);
    if (lo > hi) continue;
    flags |= kFlagData;
    if (!started || (flags & kFlagUnfetched) != 0) continue;
    if (mergeRatio_ == 1) {
      for (uint32_t b = ordinal * splitRatio_ + lo / piece; b <= ordinal * splitRatio_ + hi / piece; ++b)
        if (b >= visited_.BitCount() || !visited_.Test(b)) {
          flags |= kFlagUnfetched;
          break;
        }
    } else {
      const uint32_t g = groupMap_.Get(ordinal) - 3;
      if (g >= visited_.BitCount() || !visited_.Test(g)) flags |= kFlagUnfetched;
    }
  }
  return flags;
}

uint32_t FATProcessor::MarkExactBlock(uint64_t sector) {
  const uint32_t piece = sectorsPerBlock_ / splitRatio_;
  if (SectorFlags(sector, piece * mergeRatio_, true) == 0) return kNoBlock;
  const uint64_t p = (sector - start_ - firstDataSector_) / piece;
  const uint64_t c = p / splitRatio_;
  const uint32_t k = static_cast<uint32_t>(p % splitRatio_);
  if (c >= inUse_.BitCount() || !inUse_.Test(static_cast<uint32_t>(c)))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: exact block can't be free");
  const uint32_t u = OrdinalOf(static_cast<uint32_t>(c));
  if (mergeRatio_ > 1) {
    if (!chainHeads_.Test(u)) ThrowInternal(COMMON_LINE_TAG, "Internal error: exact block should be first");
    visited_.Set(blockOrdinalIndex_->CountSetBits(0, u), true);
    return u;
  }
  visited_.Set(u * splitRatio_ + k, true);
  return u * splitRatio_ + k;
}

}  // namespace resizer
