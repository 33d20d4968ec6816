// The copy stream of a FAT source: the destination pulls copy lists of
// destination-sized blocks, then reads them, directories converted on the
// way. Both runs of the planner see the same lists in the same order.
#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/errors.h"

namespace resizer {

void FATProcessor::GetCopyUnit(uint32_t& x, uint32_t& clusters, uint32_t& sectors, bool& plain) const {
  const uint32_t used = usedClusters_;
  clusters = 0;
  plain = false;
  auto next = [&](uint32_t member) {
    const uint32_t n = Successor(member);
    return n < used ? n : used;
  };
  if (IsDirectoryOrdinal(x)) {
    if (mergeRatio_ == 1) {
      const uint32_t first = groupMap_.Get(blockOrdinalIndex_->CountSetBits(0, x)) - 3;
      x = blockOrdinalIndex_->FindNthSetBit(0, first, used);
    } else {
      x = blockOrdinalIndex_->FindNthSetBit(0, groupMap_.Get(x) - 3, used);
    }
    if (x >= used) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid directory FAT chain");
    uint64_t total = 1;
    uint64_t factor = 1;
    for (uint32_t m = x; m < used && clusters <= used; m = next(m)) {
      ++clusters;
      if (sectorsPerBlock_ > 1) {
        total += static_cast<uint64_t>(sectorUse_.Get(m)) * factor;
        if (factor <= 0xFFFFFFFFull) factor *= sectorsPerBlock_;
      } else if (directorySize_.BitCount() > m && directorySize_.Test(m)) {
        ++total;
      }
    }
    if (x == rootOrdinal_ && rootStart_ >= 0) {
      const uint32_t per = sectorSize_ / fat::kEntryBytes;
      total = (std::max<uint32_t>(usedRootEntries_, 1) + per - 1) / per;
    }
    sectors = static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFull));
    return;
  }
  if (mergeRatio_ == 1) {
    plain = true;
    clusters = 1;
    sectors = UsedSectors(x);
    return;
  }
  x = blockOrdinalIndex_->FindNthSetBit(0, groupMap_.Get(x) - 3, used);
  sectors = 0;
  for (uint32_t m = x; m < used && clusters < mergeRatio_; m = next(m)) {
    ++clusters;
    sectors += UsedSectors(m);
  }
}

void FATProcessor::StartCoping(FATSourceProcessor* destination) {
  visited_.Reset(mergeRatio_ == 1 ? GetBlockCount() : blockIndexCount_);
  copyState_ = 1;
  readPosition_ = 0;
  if (destination == nullptr || splitRatio_ == 1) return;
  if (destination->Drive() != drive_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid dest drive in StartCoping");
  freeSpace_.Reset(GetBlockCount());
  const uint32_t piece = sectorsPerBlock_ / splitRatio_;
  for (uint32_t u = 0; u < usedClusters_; ++u) {
    uint32_t x = u;
    uint32_t clusters;
    uint32_t sectors;
    bool plain;
    GetCopyUnit(x, clusters, sectors, plain);
    if (!plain) continue;
    uint32_t n = (sectors + piece - 1) / piece;
    uint64_t s = start_ + ClusterSector(ClusterOf(u));
    for (uint32_t k = 0; k < splitRatio_ && n > 0; ++k, --n, s += piece)
      if ((destination->GetSectorFlags(s, piece) & kFlagFree) != 0) freeSpace_.Set(u * splitRatio_ + k, true);
  }
}

uint32_t FATProcessor::GetBlocks(FATSourceProcessor* destination, uint32_t* list, uint32_t capacity,
                                 uint32_t* rootIndex) {
  *rootIndex = kNoBlock;
  uint32_t written = 0;
  if (copyState_ != 1 && copyState_ != 2)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: coping not started during resize");
  if (copyState_ == 2 && destination != nullptr)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: coping not restarted during resize");
  if (copyState_ == 1 && destination == nullptr) {
    if (rootStart_ == fat::kFixedRoot) {
      const uint32_t n = GetRootDirectoryBlockCount();
      if (capacity < n) throw GetBlocksError(COMMON_LINE_TAG);
      *rootIndex = 0;
      list[0] = kRootAreaBlock;
      for (uint32_t i = 1; i < n; ++i) list[i] = kGapBlock;
      written = n;
      capacity -= n;
    }
    copyState_ = 2;
    readPosition_ = 0;
  }
  const uint32_t used = usedClusters_;
  const uint32_t s = splitRatio_;
  const uint32_t m = mergeRatio_;
  const uint32_t blockSectors = (sectorsPerBlock_ / s) * m;
  auto full = [&]() -> uint32_t {
    if (written == 0) throw GetBlocksError(COMMON_LINE_TAG);
    return written;
  };
  auto next = [&](uint32_t member) {
    const uint32_t n = Successor(member);
    return n < used ? n : used;
  };
  for (; readPosition_ < used; ++readPosition_) {
    const uint32_t r = readPosition_;
    if (clusterMap_.Width() == 0 || clusterMap_.Get(r) < fat::kCodeEnd) continue;
    uint32_t x = r;
    uint32_t clusters;
    uint32_t sectors;
    bool plain;
    if (m > 1) {
      GetCopyUnit(x, clusters, sectors, plain);
      if (visited_.Test(blockOrdinalIndex_->CountSetBits(0, x))) continue;
    } else {
      bool handled = true;
      for (uint32_t p = r * s; p < r * s + s && handled; ++p) handled = p < visited_.BitCount() && visited_.Test(p);
      if (handled) continue;
      GetCopyUnit(x, clusters, sectors, plain);
      if (s == 1) plain = false;
    }
    uint32_t need = (sectors + blockSectors - 1) / blockSectors;
    if (capacity == 0) return full();
    if (plain) {
      for (uint32_t p = r * s; p < r * s + s; ++p) {
        if (need == 0) {
          visited_.Set(p, true);
          continue;
        }
        --need;
        if (visited_.Test(p) || (destination != nullptr && !freeSpace_.Test(p))) continue;
        if (capacity == 0) return full();
        list[written++] = p;
        --capacity;
        visited_.Set(p, true);
      }
      continue;
    }
    const uint64_t entries = static_cast<uint64_t>(need) * m;
    if (capacity / s < clusters || entries > capacity) return full();
    if (x == rootOrdinal_ && rootStart_ >= 0) *rootIndex = written;
    capacity -= static_cast<uint32_t>(entries);
    uint32_t owed = static_cast<uint32_t>(entries);
    if (m == 1) {
      uint32_t member = x;
      for (uint32_t i = 0; i < clusters; ++i, member = next(member)) {
        if (member >= used) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block number in GetBlocks #1");
        for (uint32_t p = member * s; p < member * s + s; ++p) {
          if (owed > 0) {
            list[written++] = p;
            --owed;
          }
          visited_.Set(p, true);
        }
      }
    } else {
      visited_.Set(blockOrdinalIndex_->CountSetBits(0, x), true);
      uint32_t member = x;
      for (uint32_t i = 0; i < clusters && owed > 0; ++i, member = next(member)) {
        if (member >= used) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block number in GetBlocks #2");
        list[written++] = member;
        --owed;
      }
    }
    for (; owed > 0; --owed) list[written++] = kGapBlock;
  }
  return written;
}

uint32_t FATProcessor::ReadBlocks(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t blockOffset,
                                  const NumberArray* map, uint32_t mapOffset) {
  const uint32_t s = splitRatio_;
  const uint32_t m = mergeRatio_;
  const uint32_t piece = sectorsPerBlock_ / s;
  const size_t pieceBytes = static_cast<size_t>(piece) * sectorSize_;
  const uint32_t perPiece = (sectorSize_ / fat::kEntryBytes) * piece;
  const uint32_t blockSectors = piece * m;
  const uint64_t top = static_cast<uint64_t>(GetBlockCount()) + blockOffset;
  const uint32_t used = usedClusters_;
  uint32_t i = 0;
  while (i < count) {
    const uint32_t e = list[i];
    uint8_t* at = buffer + static_cast<size_t>(i) * pieceBytes;
    if (e < top) {
      if (e < blockOffset) ThrowInternal(COMMON_LINE_TAG, "Internal error: block number is less then offset");
      const uint32_t u = (e - blockOffset) / s;
      if (IsDirectoryOrdinal(u)) {
        uint32_t x = u;
        uint32_t clusters;
        uint32_t sectors;
        bool plain;
        GetCopyUnit(x, clusters, sectors, plain);
        const uint32_t n = m * ((sectors + blockSectors - 1) / blockSectors);
        if (n > count - i) ThrowInternal(COMMON_LINE_TAG, "Internal error: not enough space to read directory");
        const uint64_t bytes = static_cast<uint64_t>(clusters) * ClusterBytes();
        if (bytes > 0xFFFFFFFFull) throw NotEnoughMemory(COMMON_LINE_TAG);
        if (streamBuffer_.capacity < bytes)
          AllocateAlignedBuffer(streamBuffer_, static_cast<uint32_t>(bytes), sectorSize_);
        uint32_t member = u;
        uint32_t done = 0;
        while (done < clusters) {
          if (member >= used || member >= blockCount_)
            ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid directory FAT chain");
          const uint32_t first = ClusterOf(member);
          uint32_t k = 1;
          uint32_t last = member;
          while (done + k < clusters) {
            const uint32_t t = Successor(last);
            if (t != last + 1 || first + k >= blockCount_ || !inUse_.Test(first + k)) break;
            last = t;
            ++k;
          }
          ReadSectors(ClusterSector(first), k * sectorsPerBlock_,
                      streamBuffer_.data + static_cast<size_t>(done) * ClusterBytes());
          done += k;
          const uint32_t t = Successor(last);
          if (done < clusters && t >= blockCount_)
            ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid directory FAT chain");
          member = t;
        }
        ConvertDirectory(streamBuffer_.data, static_cast<uint32_t>(bytes / fat::kEntryBytes), at, n * perPiece, map,
                         mapOffset, u == rootOrdinal_ && rootStart_ >= 0);
        i += n;
        continue;
      }
      // A data run: entries continuing the numbering on consecutive
      // clusters, with gaps between them.
      const uint32_t cluster = ClusterOf(u);
      uint32_t reals = 1;
      uint32_t gaps = 0;
      uint32_t end = i + 1;
      uint32_t last = e;
      while (end < count) {
        uint32_t j = end;
        while (j < count && list[j] == kGapBlock) ++j;
        if (j >= count || list[j] != last + 1 || static_cast<uint64_t>(list[j]) >= top) break;
        const uint32_t b = list[j] - blockOffset;
        if (b % s == 0) {
          const uint32_t w = b / s;
          const uint64_t c = static_cast<uint64_t>(cluster) + (w - u);
          if (w >= used || c >= blockCount_ || !inUse_.Test(static_cast<uint32_t>(c)) || IsDirectoryOrdinal(w)) break;
        }
        gaps += j - end;
        ++reals;
        last = list[j];
        end = j + 1;
      }
      uint8_t* data = at + static_cast<size_t>(gaps) * pieceBytes;
      ReadSectors(ClusterSector(cluster) + static_cast<uint64_t>((e - blockOffset) % s) * piece, reals * piece, data);
      size_t from = 0;
      for (uint32_t j = i; j < end; ++j) {
        uint8_t* to = buffer + static_cast<size_t>(j) * pieceBytes;
        if (list[j] == kGapBlock) {
          std::memset(to, 0, pieceBytes);
        } else {
          if (to != data + from) std::memmove(to, data + from, pieceBytes);
          from += pieceBytes;
        }
      }
      i = end;
      continue;
    }
    if (e == kRootAreaBlock || (blockOffset != 0 && e == top)) {
      uint32_t end = i + 1;
      if (e == top)
        while (end < count && list[end] == list[end - 1] + 1) ++end;
      while (end < count && list[end] == kGapBlock) ++end;
      ReadFixedRootBlocks(at, (end - i) * perPiece, map, mapOffset);
      i = end;
      continue;
    }
    if (e == kGapBlock) {
      uint32_t end = i + 1;
      while (end < count && list[end] == kGapBlock) ++end;
      std::memset(at, 0, static_cast<size_t>(end - i) * pieceBytes);
      i = end;
      continue;
    }
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid number of block to be read");
  }
  return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(count) * pieceBytes, 0xFFFFFFFFull));
}

}  // namespace resizer
