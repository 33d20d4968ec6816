/*
 * Decides which used clusters can stay where they are when source and destination lie on the same
 * drive, and sets both processors' block counts, starts and ranges to match. The destination start
 * is first moved so that both cluster grids line up, then the shared sector range is cut down to
 * its used clusters. The record check may still refuse the plan by throwing FullCopyingRequired;
 * the saved state is then put back, a smaller range may be tried once, and failing that everything
 * is copied.
 */
#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_parameters.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

// True when more than `cap` bits are set; stops at the byte that passes it.
bool MoreMarkedThan(const Bitmap& bitmap, uint64_t cap) {
  const uint32_t bits = bitmap.BitCount();
  const uint8_t* bytes = bitmap.Bytes();
  uint64_t seen = 0;
  for (uint32_t i = 0; i < bits / 8; ++i) {
    seen += static_cast<uint32_t>(__builtin_popcount(bytes[i]));
    if (seen > cap) return true;
  }
  // The bits of an unfinished last byte are tested singly, so that bits past BitCount are not
  // counted.
  for (uint32_t i = bits & ~7u; i < bits; ++i) seen += bitmap.Test(i) ? 1 : 0;
  return seen > cap;
}

}  // namespace

void NTFSProcessor::PlanIntersection() {
  NTFSProcessor& d = *destination_;
  const uint32_t entryClusters = d.blockCount_;
  const uint32_t entryFree = d.freeBlocks_;
  const uint32_t required = d.reqBlocks_[0];
  // Plans a full copy. It restores only the cluster count, so anything else changed in the
  // destination has to be undone before the call.
  auto fallback = [&] {
    d.blockCount_ = entryClusters;
    FinishBlockPlan();
    CheckFileRecords(true, nullptr);
  };

  if (d.drive_ != drive_) return fallback();
  const uint32_t spc = d.sectorsPerBlock_;
  // Sectors to add to the destination start so that both starts leave the same remainder. With 8
  // sectors per cluster, source remainder 0 and destination remainder 3 give -3, so 5.
  int64_t signedShift = static_cast<int64_t>(start_ % spc) - static_cast<int64_t>(d.start_ % spc);
  if (signedShift != 0) {
    if (d.fittingDisabled_ != 0) return fallback();
    if (signedShift < 0) signedShift += spc;
  }
  const uint64_t shift = static_cast<uint64_t>(signedShift);

  // Keeps the unsigned subtraction below from wrapping.
  if (d.fsSize_ < 1 + shift) return fallback();
  d.blockCount_ = static_cast<uint32_t>(std::min<uint64_t>(kMaxClusters, (d.fsSize_ - 1 - shift) / spc));
  const uint32_t clusterBytes = d.ClusterBytes();
  const uint64_t needed = uint64_t{BitmapClusters(d.mftRecordCount_, clusterBytes)} + required +
                          d.logFileClusters_ + BitmapClusters(d.blockCount_, clusterBytes);
  if (needed > d.blockCount_) return fallback();

  const uint64_t destinationStart = d.start_ + shift;
  const uint64_t lo = std::max(destinationStart, start_) + uint64_t{bootFileClusters_} * sectorsPerBlock_;
  const uint64_t end = std::min(start_ + uint64_t{sectorsPerBlock_} * blockCount_,
                                destinationStart + uint64_t{spc} * d.blockCount_);
  if (lo >= end) return fallback();
  // Both bounds count clusters of the destination's size from the source start.
  const uint64_t first = (lo - start_) / spc;
  const uint64_t last = (end - start_) / spc;
  const uint64_t count = blockCounter_->CountUsed(first, last);
  const uint64_t sectors = count * spc;
  // Number of file records that would fill the clusters left in place: 800 sectors at 2 per record
  // give 400. With more records than that to rewrite, staying in place is given up.
  const uint64_t cap = bytesPerRecord_ < sectorSize_ ? sectors * (sectorSize_ / bytesPerRecord_)
                                                     : sectors / sectorsPerRecord_;
  if (cap < mftRecordCount_ && MoreMarkedThan(rewriteRecords_, cap)) return fallback();
  // Nothing used in the range: no plan, whatever the records say.
  if (count == 0) return fallback();

  // Trims the range to begin and end on a used cluster; count is above 0 here, so count - 1 cannot
  // wrap.
  intersectionStart_ = FindUsedBlock(static_cast<uint32_t>(first), 0, kNone);
  intersectionEnd_ = FindUsedBlock(intersectionStart_, static_cast<uint32_t>(count - 1), kNone) + 1;
  tailIndexBase_ = static_cast<uint32_t>(blockCounter_->CountUsed(0, intersectionStart_));
  movedBlocks_ -= static_cast<uint32_t>(count);

  // Start and size change by opposite amounts, so the destination's end stays put. The cluster
  // numbers computed below need the moved start.
  d.start_ += shift;
  d.hiddenSectors_ += static_cast<uint32_t>(shift);
  d.placementSize_ -= shift;
  d.fsSize_ -= shift;
  const uint32_t freeClusters = static_cast<uint32_t>(d.blockCount_ - needed);
  d.intersectionStart_ = static_cast<uint32_t>((uint64_t{intersectionStart_} * spc + start_ - d.start_) / spc);
  d.intersectionEnd_ = static_cast<uint32_t>((uint64_t{intersectionEnd_} * spc + start_ - d.start_) / spc);
  const uint32_t length = intersectionEnd_ - intersectionStart_;
  // Free clusters inside the range beyond those the destination has to spare, never below 0:
  // length 1000, count 900 and 60 free give 100 - 60 = 40.
  holeCount_ = std::max<uint32_t>(length - static_cast<uint32_t>(count), freeClusters) - freeClusters;

  Bitmap savedRewrite;
  Bitmap savedMft;
  uint64_t savedEstimates[kIndexLevels];
  // Snapshots for the catch path, since a refused attempt may already have changed these.
  std::memcpy(savedEstimates, indexRewrite_, sizeof savedEstimates);
  savedRewrite.Assign(rewriteRecords_);
  savedMft.Assign(mftBitmap_);
  d.freeBlocks_ = freeClusters;

  bool retried = false;
  for (;;) {
    try {
      FinishBlockPlan();
      const bool inPlace = start_ == d.start_ && FindUsedBlock(intersectionEnd_, 0, kNone) == kNone;
      CheckFileRecords(inPlace, &savedRewrite);
      return;
    } catch (const FullCopyingRequired&) {
    }
    rewriteRecords_.Assign(savedRewrite);
    mftBitmap_.Assign(savedMft);
    nextFreeRecord_ = 0;
    ClearPendingWrites();
    std::memcpy(indexRewrite_, savedEstimates, sizeof savedEstimates);
    std::memcpy(d.indexRewrite_, savedEstimates, sizeof savedEstimates);

    if (!retried && start_ == d.start_ && holeCount_ != 0) {
      retried = true;
      // Keep in place only the used blocks below the first spot that
      // leaves the destination's free clusters free.
      const uint32_t p = FindFreeBlock(0, freeClusters);
      if (p == kNone || uint64_t{p} >= uint64_t{blockRatio_} * blockCount_)
        ThrowInternal(COMMON_LINE_TAG, "Internal error: intersection miscalculated");
      const uint32_t b = blockRatio_ * bootFileClusters_;
      // Used clusters below p, without the boot file: p = 500, 60 free and b = 2 leave 438.
      const uint32_t n = p - freeClusters - b;
      if (n != 0) {
        const uint32_t e = FindUsedBlock(b, n - 1, kNone) + 1;
        intersectionStart_ = d.intersectionStart_ = b;
        intersectionEnd_ = d.intersectionEnd_ = e;
        tailIndexBase_ = b;
        holeCount_ = 0;
        movedBlocks_ = required - n;
        d.freeBlocks_ = freeClusters;
        savedRewrite.Assign(rewriteRecords_);
        savedMft.Assign(mftBitmap_);
        continue;
      }
    }
    break;
  }

  // Takes back the shift and the ranges, so that the full copy is planned from the values found on
  // entry.
  movedBlocks_ = required;
  intersectionStart_ = intersectionEnd_ = tailIndexBase_ = holeCount_ = 0;
  d.intersectionStart_ = d.intersectionEnd_ = 0;
  d.start_ -= shift;
  d.hiddenSectors_ -= static_cast<uint32_t>(shift);
  d.placementSize_ += shift;
  d.fsSize_ += shift;
  d.freeBlocks_ = entryFree;
  fallback();
}

}  // namespace resizer
