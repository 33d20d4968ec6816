// The relocation planner: the source's copy stream runs twice with one
// buffer, first to choose a destination cluster for every block, then to
// move the data in the same batches. On one drive a cluster still holding
// source data the stream has not fetched is never chosen, so each batch can
// be written right after it is read.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/line_tag.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

// Number of bits needed to write the value: 0 gives 0 and 5 gives 3.
uint32_t BitLength(uint64_t value) {
  uint32_t n = 0;
  while (value != 0) {
    ++n;
    value >>= 1;
  }
  return n;
}

}  // namespace

// Writes clusters that lie one after another in the buffer to the places named in the list,
// joining neighbours into one write. A list of 10, 11, 12, 40 makes two writes, three clusters at
// 10 and one at 40.
void FATProcessor::WriteClusters(const uint8_t* buffer, const uint32_t* list, uint32_t count) {
  const size_t clusterBytes = ClusterBytes();
  uint32_t i = 0;
  while (i < count) {
    const uint32_t e = list[i];
    uint32_t run = 1;
    if (e == kRootAreaBlock) {
      while (i + run < count && list[i + run] == kGapBlock) ++run;
      // A fixed root is not in the cluster area; its length is passed as a number of directory
      // entries, and the gap entries that follow belong to it.
      WriteFixedRootBlocks(buffer, (sectorSize_ / fat::kEntryBytes) * sectorsPerBlock_ * run);
    } else if (e < blockCount_) {
      while (i + run < count && list[i + run] == e + run && e + run < blockCount_) ++run;
      WriteSectors(ClusterSector(e), run * sectorsPerBlock_, buffer);
    } else {
      ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid number of block to be written");
    }
    buffer += run * clusterBytes;
    i += run;
  }
}

// Run 1 fills map, rootClusters and inUse_ without writing to disk; run 2 reads the data and
// writes it where map says. A cluster number is stored in map plus 3, because 1 and 2 mark the
// fixed root area.
void FATProcessor::PlanAndCopy(FATSourceProcessor& source, NumberArray& map, bool exact, bool notInPlace,
                               NumberArray& rootClusters) {
  const uint32_t sourceSpc = source.SectorsPerBlock();
  const uint32_t smaller = std::min(sourceSpc, sectorsPerBlock_);
  // The stream works in pieces of the smaller cluster size, m of them to a destination cluster:
  // source 8 and destination 32 give m 4, while a larger source cluster gives m 1.
  const uint32_t m = sectorsPerBlock_ / smaller;
  const uint64_t piece = static_cast<uint64_t>(smaller) * sectorSize_;
  const uint64_t unitBytes = m * (piece + 4);
  const uint32_t placedCount = blockCount_ - freeBlocks_;
  const uint32_t width = BitLength(static_cast<uint64_t>(placedCount) + 2);
  const uint64_t estimate = (static_cast<uint64_t>(placedCount) * width + 31) / 32 * 4 + unitBytes +
                            static_cast<uint64_t>(blockCount_ / 128) * 4 + 8;
  // The buffer holds data and one 4-byte list entry per piece, in whole destination clusters. With
  // 4096-byte pieces and m 1, the 4 MiB floor gives 1023 pieces.
  const uint64_t capacity64 = std::max<uint64_t>(estimate, 4194304) / unitBytes * m;
  // The allocation size is passed in 32 bits, so a larger one is refused before the cast would cut
  // it.
  if (capacity64 * (piece + 4) > 0xFFFFFFFFull || capacity64 == 0) throw NotEnoughMemory(COMMON_LINE_TAG);
  const uint32_t capacity = static_cast<uint32_t>(capacity64);
  Buffer work;
  AllocateAlignedBuffer(work, static_cast<uint32_t>(capacity64 * (piece + 4)), std::max<uint32_t>(sectorSize_, 4));
  uint8_t* data = work.data;
  uint32_t* list = reinterpret_cast<uint32_t*>(work.data + capacity * piece);

  const bool sameDrive = source.Drive() == drive_;
  const bool chainRoot = ChainRoot();
  const uint32_t rootPerCluster = (sectorSize_ / fat::kEntryBytes) * sectorsPerBlock_;
  // Even an empty root takes one cluster.
  const uint32_t rootEntries = (std::max<uint32_t>(usedRootEntries_, 1) + rootPerCluster - 1) / rootPerCluster * m;
  const uint64_t dataStart = start_ + firstDataSector_;
  auto firstSector = [&](uint32_t cluster) { return dataStart + static_cast<uint64_t>(cluster) * sectorsPerBlock_; };
  // Run 2 cuts its batches where run 1 stopped placing, so that both runs
  // read the stream in the same steps.
  std::vector<uint32_t> placedPerBatch;

  for (int run = 1; run <= 2; ++run) {
    try {
      if (exact && blockCount_ != 0) {
        for (uint32_t i = 0; i < blockCount_; ++i) {
          if (!inUse_.Test(i)) continue;
          const uint32_t b = source.MarkExactBlock(firstSector(i));
          // A block already lying exactly on a destination cluster keeps its place, so its map
          // entry names that cluster.
          if (run == 1 && b != kNoBlock) map.Set(source.GetFirstBlockIndex(b), i + 3);
        }
      }
      uint32_t carried = 0;
      // Counts on through both passes, just as placedPerBatch is filled, so run 2 finds the right
      // entry.
      size_t batch = 0;
      // A copy that is not in place skips the pass that hands this volume to the stream.
      for (int sub = notInPlace ? 1 : 0; sub < 2; ++sub) {
        FATSourceProcessor* withDestination = sub == 0 ? this : nullptr;
        uint32_t cursor = 0;
        bool wrapped = false;
        for (;;) {
          uint32_t r = kNoBlock;
          // New entries go behind those carried over from the last batch, and r is relative to
          // them, hence the addition below.
          const uint32_t k = source.GetBlocks(withDestination, list + carried, capacity - carried, &r);
          if (k == 0) break;
          const uint32_t total = carried + k;
          uint32_t rootBegin = kNoBlock;
          uint32_t rootEnd = kNoBlock;
          if (r != kNoBlock) {
            rootBegin = carried + r;
            rootEnd = rootBegin + rootEntries;
          }
          auto inRoot = [&](uint32_t i) { return rootBegin != kNoBlock && i >= rootBegin && i < rootEnd; };
          uint32_t cut;
          if (run == 1) {
            const uint64_t readPosition = source.GetReadPosition();
            uint32_t index = 0;
            uint32_t nextRoot = chainRoot && rootBegin != kNoBlock ? rootBegin : kNoBlock;
            uint32_t rootPlaced = 0;
            bool stop = false;
            while (index < total && !stop) {
              if (!chainRoot && index == rootBegin && rootBegin < rootEnd) {
                for (uint32_t j = 0; rootBegin + j * m < rootEnd && rootBegin + j * m < total; ++j) {
                  const uint32_t e = list[rootBegin + j * m];
                  if (!IsBlock(e)) break;
                  // Fixed root clusters take no destination cluster, so the cursor stays where it
                  // is.
                  map.Set(source.GetFirstBlockIndex(e), j == 0 ? 1 : 2);
                }
                index = std::min(rootEnd, total);
                continue;
              }
              // A destination cluster at the cursor.
              for (;;) {
                if (cursor >= blockCount_) {
                  if (notInPlace) ThrowInternal(COMMON_LINE_TAG, "Internal error: not enough blocks on destination");
                  // The search starts over from cluster 0 once per pass, as clusters may have
                  // become free behind the reader. At the second end the batch is cut.
                  if (wrapped) {
                    stop = true;
                    break;
                  }
                  cursor = 0;
                  wrapped = true;
                  if (firstSector(cursor) > readPosition) {
                    stop = true;
                    break;
                  }
                  continue;
                }
                bool take = !inUse_.Test(cursor);
                // On one drive a free cluster may still lie over source data that has not been
                // read, and writing there would destroy it.
                if (take && sameDrive) take = (source.GetSectorFlags(firstSector(cursor), sectorsPerBlock_) &
                                               kFlagUnfetched) == 0;
                if (take) break;
                ++cursor;
                // After the wrap, clusters beyond the read position are not considered.
                if (wrapped && cursor < blockCount_ && firstSector(cursor) > readPosition) {
                  stop = true;
                  break;
                }
              }
              if (stop) break;
              // Marked at once so that no later block gets the same cluster.
              inUse_.Set(cursor, true);
              const uint32_t e = list[index];
              if (index == nextRoot) {
                if (rootPlaced == 0) {
                  if (rootStart_ != fat::kInvalidCluster)
                    ThrowInternal(COMMON_LINE_TAG, "Internal error: too many root blocks");
                  rootStart_ = static_cast<int32_t>(cursor);
                }
                rootClusters.Set(rootPlaced++, cursor);
                nextRoot = index + m < rootEnd ? index + m : kNoBlock;
                // A root piece without a source block, as in an empty root, still uses its cluster
                // but has no map entry. Run 2 therefore takes root places from rootClusters.
                if (!IsBlock(e)) {
                  index += m;
                  ++cursor;
                  continue;
                }
              }
              if (!IsBlock(e)) ThrowInternal(COMMON_LINE_TAG, "Internal error: unexpected free block");
              map.Set(source.GetFirstBlockIndex(e), cursor + 3);
              index += m;
              ++cursor;
            }
            // Not one cluster could be placed with a full batch in hand, so another round would
            // not get further. In run 1 this is reported as lack of memory.
            if (index == 0) throw GetBlocksError(COMMON_LINE_TAG);
            if (index > total) index = total;
            placedPerBatch.push_back(index);
            cut = index;
          } else {
            // Cutting where run 1 did keeps each write behind the reads it relies on.
            cut = batch < placedPerBatch.size() ? placedPerBatch[batch] : total;
            if (cut == 0 || cut > total) throw GetBlocksError(COMMON_LINE_TAG);
            UpdateProgress();
            source.ReadBlocks(data + static_cast<size_t>(carried) * piece, list + carried, k, 0, &map, 0);
            for (uint32_t i = 0; i < cut; i += m) {
              const uint32_t e = list[i];
              uint32_t out = e;
              if (chainRoot && inRoot(i)) {
                out = rootClusters.Get((i - rootBegin) / m);
              } else if (IsBlock(e)) {
                // The root marks 1 and 2 wrap to 0xFFFFFFFE and 0xFFFFFFFF, far above any cluster
                // number, so the check below passes them by.
                out = map.Get(source.GetFirstBlockIndex(e)) - 3;
              }
              // Never over source data the stream has not fetched.
              if (sameDrive && out < blockCount_ &&
                  (source.GetSectorFlags(firstSector(out), sectorsPerBlock_) & kFlagUnfetched) != 0)
                ThrowInternal(COMMON_LINE_TAG, "Internal error: destination cluster still holds source data");
              // Packs the list to one entry per cluster in place; i / m never exceeds i, so no
              // unread entry is overwritten.
              list[i / m] = out;
            }
            WriteClusters(data, list, cut / m);
          }
          ++batch;
          carried = total - cut;
          // Pieces not placed move to the front and start the next batch. The data moves along
          // only in run 2, since run 1 has read none.
          if (carried != 0) {
            std::memmove(list, list + cut, static_cast<size_t>(carried) * sizeof(uint32_t));
            if (run == 2)
              std::memmove(data, data + static_cast<size_t>(cut) * piece, static_cast<size_t>(carried) * piece);
          }
        }
      }
      if (carried != 0) throw GetBlocksError(COMMON_LINE_TAG);
    } catch (const GetBlocksError&) {
      // In run 1 nothing has been written yet, so the failure can be reported as lack of memory;
      // in run 2 it passes on unchanged.
      if (run == 1) throw NotEnoughMemory(COMMON_LINE_TAG);
      throw;
    }
    if (run == 1) {
      if (chainRoot && rootStart_ == fat::kInvalidCluster) ThrowInternal(COMMON_LINE_TAG, "Internal error: no root block");
      // Starts the stream again so that run 2 can walk through the same batches.
      source.StartCoping(nullptr);
    }
  }
}

}  // namespace resizer
