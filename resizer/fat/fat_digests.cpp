#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

constexpr uint32_t kDigestBytes = 16;
constexpr uint32_t kRecordBytes = 4 + kDigestBytes;

}  // namespace

void FATProcessor::PrepareDigestScan() {
  digestSkipList_ = GetSnapshotList();
  std::sort(digestSkipList_.begin(), digestSkipList_.end());
  RunDigestScan();
  digestSkipList_.clear();
  digestSkipList_.shrink_to_fit();
}

void FATProcessor::RunDigestScan() {
  // Every scan digests the whole volume anew.
  digestRecords_.clear();
  scanMode_ = kModeDigest;
  ScanVolume(true);
  digestPrepared_ = 1;
}

bool FATProcessor::RecordKept(uint32_t cluster) const {
  if (filterActive_ == 0) return true;
  const uint32_t ordinal = OrdinalOf(cluster);
  return ordinal < keptClusters_.BitCount() && keptClusters_.Test(ordinal);
}

void FATProcessor::GetIncremetalHash(Bitmap& digestSet, uint8_t** digests, Bitmap& unchanged) {
  if (digestPrepared_ == 0) PrepareDigestScan();
  const size_t records = digestRecords_.size() / kRecordBytes;
  unchanged.Reset(blockCount_);
  {
    BitmapCounter rank(digestSet);
    rank.Build();
    for (size_t r = 0; r < records; ++r) {
      const uint8_t* record = digestRecords_.data() + r * kRecordBytes;
      const uint32_t c = Common::GetLE32(record);
      if (c >= digestSet.BitCount() || !digestSet.Test(c) || *digests == nullptr) continue;
      const uint8_t* previous = *digests + static_cast<size_t>(rank.CountSetBits(0, c)) * kDigestBytes;
      if (std::memcmp(previous, record + 4, kDigestBytes) != 0 || !RecordKept(c)) continue;
      // Unchanged: the whole chain may be skipped.
      uint32_t ordinal = OrdinalOf(c);
      uint32_t index = c;
      for (;;) {
        unchanged.Set(index, true);
        const uint32_t code = clusterMap_.Get(ordinal);
        if (code < fat::kCodeFirstOrdinal || code - fat::kCodeFirstOrdinal >= usedClusters_) break;
        ordinal = code - fat::kCodeFirstOrdinal;
        index = ClusterOf(ordinal);
      }
    }
  }

  uint32_t bits = 0;
  for (size_t r = 0; r < records; ++r)
    bits = std::max(bits, Common::GetLE32(digestRecords_.data() + r * kRecordBytes) + 1);
  digestSet.Reset(bits);
  for (size_t r = 0; r < records; ++r) {
    const uint32_t c = Common::GetLE32(digestRecords_.data() + r * kRecordBytes);
    if (RecordKept(c)) digestSet.Set(c, true);
  }
  std::free(*digests);
  *digests = nullptr;
  if (records == 0) return;
  uint8_t* fresh = static_cast<uint8_t*>(std::malloc(records * kDigestBytes));
  if (fresh == nullptr) throw NotEnoughMemory(COMMON_LINE_TAG);
  *digests = fresh;
  BitmapCounter rank(digestSet);
  rank.Build();
  for (size_t r = 0; r < records; ++r) {
    const uint8_t* record = digestRecords_.data() + r * kRecordBytes;
    const uint32_t c = Common::GetLE32(record);
    if (digestSet.Test(c)) std::memcpy(fresh + static_cast<size_t>(rank.CountSetBits(0, c)) * kDigestBytes, record + 4,
                                       kDigestBytes);
  }
}

void FATProcessor::GetMetadataBitmap(Bitmap& bitmap) {
  if (digestPrepared_ == 0) PrepareDigestScan();
  OrdinalsToClusters(directoryClusters_, bitmap);
}

void FATProcessor::CollectFileInfo(void* filter, void* context, uint32_t firstPass) {
  fileFilter_ = filter;
  filterValue_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
  if (firstPass == 0)
    RunDigestScan();
  else if (digestPrepared_ == 0)
    PrepareDigestScan();
  fileFilter_ = nullptr;
  filterActive_ = 1;
  // What the filter left out is not copied.
  for (uint32_t o = 0; o < usedClusters_; ++o) {
    if (o < keptClusters_.BitCount() && keptClusters_.Test(o)) continue;
    clusterMap_.Set(o, fat::kCodeNone);
    if (o < directoryClusters_.BitCount()) directoryClusters_.Set(o, false);
  }
  // Only the first cluster of every kept chain stays marked.
  const uint32_t limit = std::min(usedClusters_, keptClusters_.BitCount());
  for (uint32_t h = 0; h < limit; ++h) {
    if (!keptClusters_.Test(h)) continue;
    uint32_t o = h;
    for (;;) {
      const uint32_t code = clusterMap_.Get(o);
      if (code < fat::kCodeFirstOrdinal) break;
      const uint32_t next = code - fat::kCodeFirstOrdinal;
      if (next >= limit || !keptClusters_.Test(next)) break;
      keptClusters_.Set(next, false);
      o = next;
    }
  }
}

void FATProcessor::TakeUsedInodeBitmap(Bitmap& bitmap) { OrdinalsToClusters(keptClusters_, bitmap); }

void FATProcessor::OrdinalsToClusters(const Bitmap& ordinals, Bitmap& clusters) const {
  uint32_t highest = kNone;
  for (uint32_t o = ordinals.BitCount(); o-- > 0;)
    if (ordinals.Test(o)) {
      highest = o;
      break;
    }
  if (highest == kNone) {
    clusters.Reset(1);
    return;
  }
  clusters.Reset(ClusterOf(highest) + 1);
  for (uint32_t o = 0; o <= highest; ++o)
    if (ordinals.Test(o)) clusters.Set(ClusterOf(o), true);
}

}  // namespace resizer
