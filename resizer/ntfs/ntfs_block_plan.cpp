#include <algorithm>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_parameters.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

uint32_t NTFSProcessor::FindUsedBlock(uint32_t from, uint32_t n, uint32_t limit) const {
  return blockCounter_->FindUsed(from, n, limit);
}

uint32_t NTFSProcessor::FindFreeBlock(uint32_t from, uint32_t n) const { return blockCounter_->FindFree(from, n); }

uint32_t NTFSProcessor::MapBlock(uint32_t index) const {
  const NTFSProcessor& d = *destination_;
  // A growing cluster keeps its own placement tables.
  if (clusterGrowth_ > 1) return MapGrowingBlock(index);
  uint64_t result;
  if (index < d.intersectionStart_) {
    result = index;
  } else {
    const uint32_t j = index - d.intersectionStart_;
    if (j < holeCount_) {
      const uint32_t h = FindFreeBlock(intersectionStart_, j);
      result = uint64_t{d.intersectionStart_} + (uint64_t{h} - intersectionStart_);
    } else {
      result = uint64_t{j} - holeCount_ + d.intersectionEnd_;
    }
  }
  if (result >= d.blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block after remap #1");
  return static_cast<uint32_t>(result);
}

uint32_t NTFSProcessor::RemapBlock(uint32_t block) const {
  const NTFSProcessor& d = *destination_;
  const uint32_t cluster = block / blockRatio_;
  if (cluster >= usedClusters_.BitCount() || !usedClusters_.Test(cluster)) {
    if (cluster < blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: free block in NTFSProcessor::RemapBlock");
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block in NTFSProcessor::RemapBlock");
  }
  if (clusterGrowth_ > 1) return RemapGrowingBlock(block);
  uint64_t result;
  if (block < intersectionStart_) {
    result = MapBlock(static_cast<uint32_t>(blockCounter_->CountUsed(0, block)));
  } else if (block < intersectionEnd_) {
    // The same sectors, numbered from D's start.
    const int64_t sector = static_cast<int64_t>(uint64_t{block} * d.sectorsPerBlock_) +
                           static_cast<int64_t>(start_) - static_cast<int64_t>(d.start_);
    result = sector < 0 ? d.blockCount_ : static_cast<uint64_t>(sector) / d.sectorsPerBlock_;
  } else {
    const uint64_t index = uint64_t{tailIndexBase_} + blockCounter_->CountUsed(intersectionEnd_, block);
    if (index > 0xFFFFFFFFull) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block after remap #2");
    result = MapBlock(static_cast<uint32_t>(index));
  }
  if (result >= d.blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block after remap #2");
  return static_cast<uint32_t>(result);
}

uint32_t NTFSProcessor::RemapContiguous(uint32_t sourceCluster, uint32_t records) const {
  const NTFSProcessor& d = *destination_;
  const uint64_t firstBlock = uint64_t{sourceCluster} * blockRatio_;
  const uint32_t first = RemapBlock(static_cast<uint32_t>(firstBlock));
  const uint64_t sectors = RecordSectors(records);
  const uint64_t n = (sectors + d.sectorsPerBlock_ - 1) / d.sectorsPerBlock_;
  for (uint64_t i = 1; i < n; ++i) {
    const uint64_t block = firstBlock + uint64_t{clusterGrowth_} * i;
    if (block > 0xFFFFFFFFull || RemapBlock(static_cast<uint32_t>(block)) != first + i)
      throw FullCopyingRequired(COMMON_LINE_TAG);
  }
  return first;
}

void NTFSProcessor::RemapMftPlacement() {
  destination_->mftCluster_ = RemapContiguous(mftCluster_, firstRunRecords_);
  destination_->mftMirrCluster_ = RemapContiguous(mftMirrCluster_, mirrorRecordCount_);
}

void NTFSProcessor::FinishBlockPlan() {
  const NTFSProcessor& d = *destination_;
  mixedRangeStart_ = holeCount_ != 0 ? MapBlock(holeCount_ + d.intersectionStart_ - 1) + 1 : d.intersectionStart_;
  mixedRangeEnd_ = d.intersectionEnd_;
  const uint32_t clusterBytes = d.ClusterBytes();
  const uint64_t last = uint64_t{movedBlocks_} + d.logFileClusters_ + ntfs::BitmapClusters(mftRecordCount_, clusterBytes) +
                        ntfs::BitmapClusters(d.blockCount_, clusterBytes) - 1;
  if (last > 0xFFFFFFFFull) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block after remap #1");
  placementEnd_ = MapBlock(static_cast<uint32_t>(last)) + 1;
  plannedMixedStart_ = mixedRangeStart_;
  plannedPlacementEnd_ = placementEnd_;
  RemapMftPlacement();
}

uint64_t NTFSProcessor::CountRemapSectors() const {
  const NTFSProcessor& d = *destination_;
  const uint32_t clusterBytes = d.ClusterBytes();
  uint64_t total = CountPendingSectors() + 2;
  total += (uint64_t{ntfs::BitmapClusters(d.mftRecordCount_, clusterBytes)} + d.logFileClusters_ +
            ntfs::BitmapClusters(d.blockCount_, clusterBytes)) *
           d.sectorsPerBlock_;
  uint64_t marked = 0;
  const uint32_t end = std::min(rewriteRecords_.BitCount(), mftRecordCount_);
  if (end != 0) {
    BitmapCounter counter(rewriteRecords_);
    counter.Build();
    marked = counter.CountSetBits(0, end);
  }
  total += RecordSectors(uint64_t{mirrorRecordCount_} + marked);
  if (sectorsPerBlock_ != d.sectorsPerBlock_) {
    uint32_t level;
    if (sectorSize_ == 512) {
      uint32_t m;
      if (sectorsPerBlock_ == 1)
        m = d.sectorsPerBlock_;
      else if (d.sectorsPerBlock_ == 1)
        m = sectorsPerBlock_;
      else
        m = std::min(sectorsPerBlock_, d.sectorsPerBlock_);
      level = ntfs::Log2(m) == 0 ? 0 : ntfs::Log2(m) - 1;
    } else {
      level = ntfs::Log2(std::min(sectorsPerBlock_, d.sectorsPerBlock_));
    }
    for (uint32_t j = level; j < kIndexLevels; ++j) total += indexRewrite_[j];
  }
  total += indexEstimate_;
  const uint32_t roundings = std::min(ntfs::Log2(d.sectorsPerBlock_), kIndexLevels);
  for (uint32_t j = 0; j < roundings; ++j) total += indexRounding_[j];
  return total;
}

}  // namespace resizer
