#include "resizer/ntfs/ntfs_resize_state.h"

#include <algorithm>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {
namespace ntfs {

BlockCounter::BlockCounter(const BitmapCounter& clusters, const Bitmap& bitmap, uint32_t ratio)
    : clusters_(clusters), bitmap_(bitmap), ratio_(ratio == 0 ? 1 : ratio) {}

bool BlockCounter::IsUsed(uint32_t block) const {
  const uint32_t cluster = block / ratio_;
  return cluster < bitmap_.BitCount() && bitmap_.Test(cluster);
}

uint64_t BlockCounter::CountUsed(uint64_t first, uint64_t end) const {
  end = std::min(end, BlockEnd());
  if (first >= end) return 0;
  const uint64_t c0 = first / ratio_;
  const uint64_t c1 = end / ratio_;
  auto used = [&](uint64_t c) { return c < bitmap_.BitCount() && bitmap_.Test(static_cast<uint32_t>(c)); };
  if (c0 == c1) return used(c0) ? end - first : 0;
  uint64_t count = 0;
  uint64_t whole = c0;
  if (first % ratio_ != 0) {
    if (used(c0)) count += ratio_ - first % ratio_;
    whole = c0 + 1;
  }
  if (whole < c1)
    count += uint64_t{clusters_.CountSetBits(static_cast<uint32_t>(whole), static_cast<uint32_t>(c1))} * ratio_;
  if (end % ratio_ != 0 && used(c1)) count += end % ratio_;
  return count;
}

uint32_t BlockCounter::FindUsed(uint32_t from, uint32_t n, uint32_t limit) const {
  const uint64_t end = std::min<uint64_t>(limit, BlockEnd());
  if (from >= end) return kNone;
  uint64_t left = n;
  uint64_t cluster = from / ratio_;
  if (from % ratio_ != 0) {
    if (IsUsed(from)) {
      const uint64_t remaining = ratio_ - from % ratio_;
      if (left < remaining) {
        const uint64_t at = uint64_t{from} + left;
        return at < end ? static_cast<uint32_t>(at) : kNone;
      }
      left -= remaining;
    }
    ++cluster;
  }
  if (cluster >= bitmap_.BitCount()) return kNone;
  const uint64_t k = left / ratio_;
  if (k >= 0xFFFFFFFFull) return kNone;
  const uint32_t found = clusters_.FindNthSetBit(static_cast<uint32_t>(cluster), static_cast<uint32_t>(k),
                                                 bitmap_.BitCount());
  if (found == BitmapCounter::kNone) return kNone;
  const uint64_t at = uint64_t{found} * ratio_ + left % ratio_;
  return at < end ? static_cast<uint32_t>(at) : kNone;
}

uint32_t BlockCounter::FindFree(uint32_t from, uint32_t n) const {
  uint64_t left = n;
  uint64_t cluster = from / ratio_;
  if (from % ratio_ != 0) {
    if (!IsUsed(from)) {
      const uint64_t remaining = ratio_ - from % ratio_;
      if (left < remaining) {
        const uint64_t at = uint64_t{from} + left;
        return at < kNone ? static_cast<uint32_t>(at) : kNone;
      }
      left -= remaining;
    }
    ++cluster;
  }
  // Clusters past the bitmap count clear.
  const uint64_t found = cluster >= 0xFFFFFFFFull ? cluster + left / ratio_
                                                 : clusters_.FindNthClearBit(static_cast<uint32_t>(cluster), left / ratio_);
  const uint64_t at = found * ratio_ + left % ratio_;
  return at < kNone ? static_cast<uint32_t>(at) : kNone;
}

void ExchangeBitmaps(Bitmap& a, Bitmap& b) {
  Bitmap keep;
  keep.Assign(a);
  a.Assign(b);
  b.Assign(keep);
}

}  // namespace ntfs

void NTFSProcessor::ClearPendingWrites() {
  pendingRecords_.Clear();
  attrListPatches_.Clear();
}

uint64_t NTFSProcessor::RecordSectors(uint64_t records) const {
  if (records == 0) return 0;
  if (bytesPerRecord_ >= sectorSize_) return records * sectorsPerRecord_;
  const uint64_t perSector = sectorSize_ / bytesPerRecord_;
  return (records + perSector - 1) / perSector;
}

uint64_t NTFSProcessor::CountPendingSectors() const {
  const uint32_t destinationSpc = destination_ != nullptr ? destination_->sectorsPerBlock_ : sectorsPerBlock_;
  uint64_t sectors = 0;
  for (const ntfs::AttrListPatch* p = attrListPatches_.First(); p != nullptr; p = p->next.get())
    sectors += uint64_t{p->written} * destinationSpc;
  return sectors + RecordSectors(pendingRecords_.Count());
}

void NTFSProcessor::BuildBlockCounter(uint32_t ratio) {
  blockCounter_.reset();
  usedCounter_ = std::make_unique<BitmapCounter>(usedClusters_);
  usedCounter_->Build();
  blockCounter_ = std::make_unique<ntfs::BlockCounter>(*usedCounter_, usedClusters_, ratio);
}

}  // namespace resizer
