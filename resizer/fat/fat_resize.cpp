// A FAT volume rebuilt from a source: resized in place, moved, or copied to
// another place, possibly with another cluster size or FAT type. Clusters
// whose data already lie where the new layout wants them stay; the planner
// places and moves the rest; the control structures land last.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/fat/fat_format.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/errors.h"

namespace resizer {

void FATProcessor::ReadReservedSectors(uint32_t count, uint8_t* buffer) {
  const uint32_t n = std::min(count, reservedSectors_);
  if (n != 0) ReadSectors(0, n, buffer);
}

void FATProcessor::Resize(FSProcessor& sourceBase) {
  auto* source = dynamic_cast<FATSourceProcessor*>(&sourceBase);
  if (source == nullptr) throw ResizeImpossible(COMMON_LINE_TAG);
  FATProcessor& from = *source->GetFATProcessor();
  // Only the full scan knows which clusters hold directories and how much
  // of each cluster is used; without it directories would travel unconverted.
  if (from.scanMode_ != kModeFull) ThrowInternal(COMMON_LINE_TAG, "Internal error: FAT source not read in full");
  PrepareControlStructures();
  source->InvertFAT();
  if (otherFSType_ == GetFSType()) {
    from.ReadReservedSectors(reservedSectors_, bootArea_.data);
  } else if (!fat::IsBlankLabel(labelBytes_)) {
    // A new boot sector carries the label the copied root holds.
    labelPresent_ = 1;
  }

  const uint64_t dataStart = start_ + firstDataSector_;
  const bool sameDrive = source->Drive() == drive_;
  bool exact = false;
  bool notInPlace = true;
  if (sameDrive) {
    uint32_t sourceFree = 0;
    for (uint32_t i = 0; i < blockCount_; ++i) {
      const uint32_t flags =
          source->GetSectorFlags(dataStart + static_cast<uint64_t>(i) * sectorsPerBlock_, sectorsPerBlock_);
      if ((flags & kFlagBad) != 0) {
        if (freeBlocks_ == 0) throw BadBlocks(COMMON_LINE_TAG);
        --freeBlocks_;
        ++badBlocks_;
        inUse_.Set(i, true);
      } else if ((flags & kFlagExact) != 0) {
        if (requiredClusterCount_ == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: too many exact mapped blocks");
        --requiredClusterCount_;
        inUse_.Set(i, true);
        exact = true;
      } else if ((flags & kFlagData) == 0) {
        ++sourceFree;
      }
    }
    notInPlace = requiredClusterCount_ <= sourceFree;
  }
  countedSectors_ = static_cast<uint64_t>(requiredClusterCount_) * sectorsPerBlock_ + firstDataSector_;
  progress_.Begin(countedSectors_, sectorSize_);
  source->StartCoping(notInPlace ? nullptr : this);

  NumberArray map;
  map.Reset(source->BlockIndexCount(), blockCount_ + 2);
  NumberArray rootClusters;
  if (ChainRoot()) {
    const uint32_t per = (sectorSize_ / fat::kEntryBytes) * sectorsPerBlock_;
    rootClusters.Reset((std::max<uint32_t>(usedRootEntries_, 1) + per - 1) / per, blockCount_ - 1);
  }

  // Over space that holds no source, the old boot sector must not describe
  // the new data written under it: it goes before the first cluster lands.
  const bool overlaps = sameDrive && start_ < from.start_ + from.fsSize_ && from.start_ < start_ + fsSize_;
  if (!overlaps) {
    Buffer zero;
    AllocateAlignedBuffer(zero, sectorSize_, sectorSize_);
    std::memset(zero.data, 0, sectorSize_);
    const uint64_t before = copiedSectors_;
    WriteSectors(0, 1, zero.data);
    if (GetFSType() == 14 && reservedSectors_ > fat::kBackupBootSector) WriteSectors(fat::kBackupBootSector, 1, zero.data);
    FlushWrites();
    copiedSectors_ = before;
  }

  PlanAndCopy(*source, map, exact, notInPlace, rootClusters);
  UpdateProgress();

  ordinalIndex_.reset(new BitmapCounter(inUse_));
  ordinalIndex_->Build();
  usedClusters_ = ordinalIndex_->CountSetBits(0, blockCount_);
  if (blockCount_ != usedClusters_ + freeBlocks_)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: used block count precalculated incorrectly");
  BuildClusterMap(*source, map, rootClusters);

  // Positions other components track in the source follow their clusters.
  for (uint32_t i = 0; i < kPlacementWords; ++i)
    placementData_[i] = from.placementData_[i] != 0 ? RemapSector(from.placementData_[i], from, map) : 0;
  if (bootSectDosSector_ = from.bootSectDosSector_; bootSectDosSector_ != 0)
    bootSectDosSector_ = RemapSector(bootSectDosSector_, from, map);
  if (bootSectDatSector_ = from.bootSectDatSector_; bootSectDatSector_ != 0)
    bootSectDatSector_ = RemapSector(bootSectDatSector_, from, map);

  UpdateMinimumSize();
  WriteControlStructures();

  if (placementData_[0] != 0 && !UpdateBootSectorCopy(placementData_[0], from)) placementData_[0] = 0;
  if (bootSectDosSector_ != 0) UpdateBootSectorCopy(bootSectDosSector_, from);
  if (bootSectDatSector_ != 0) UpdateBootSectorCopy(bootSectDatSector_, from);
  FlushWrites();
}

void FATProcessor::BuildClusterMap(FATSourceProcessor& source, const NumberArray& map,
                                   const NumberArray& rootClusters) {
  clusterMap_.Reset(usedClusters_, usedClusters_ + 2);
  if (ChainRoot() && rootClusters.Count() != 0) {
    const uint32_t n = rootClusters.Count();
    for (uint32_t i = n; i-- > 0;) {
      const uint32_t o = OrdinalOf(rootClusters.Get(i));
      clusterMap_.Set(o, i + 1 < n ? OrdinalOf(rootClusters.Get(i + 1)) + fat::kCodeFirstOrdinal : fat::kCodeEnd);
    }
  }
  const uint32_t blocks = map.Count();
  for (uint32_t j = 0; j < blocks; ++j) {
    const uint32_t c = map.Get(j) - 3;
    if (c >= blockCount_) continue;
    const uint32_t o = OrdinalOf(c);
    const uint32_t first = source.GetFirstBlockByIndex(j);
    const uint32_t n = first == kGapBlock ? kGapBlock : source.GetNextBlock(first);
    if (n != kGapBlock) {
      const uint32_t next = map.Get(source.GetFirstBlockIndex(n)) - 3;
      if (next < blockCount_) {
        clusterMap_.Set(o, OrdinalOf(next) + fat::kCodeFirstOrdinal);
        continue;
      }
    }
    if (clusterMap_.Get(o) - 3 < blockCount_) continue;
    clusterMap_.Set(o, fat::kCodeEnd);
  }
}

uint64_t FATProcessor::RemapSector(uint64_t sector, FATProcessor& source, const NumberArray& map) {
  if (sector == source.start_) return start_;
  const uint64_t base = static_cast<uint64_t>(source.firstDataSector_) + source.start_;
  if (sector < base) return 0;
  const uint64_t d = sector - base;
  if (d % source.sectorsPerBlock_ != 0) return 0;
  const uint64_t c = d / source.sectorsPerBlock_;
  if (c >= source.blockCount_ || !source.inUse_.Test(static_cast<uint32_t>(c))) return 0;
  const uint32_t u = source.OrdinalOf(static_cast<uint32_t>(c));
  uint32_t index;
  if (source.mergeRatio_ > 1) {
    if (u >= source.chainHeads_.BitCount() || !source.chainHeads_.Test(u)) return 0;
    index = source.blockOrdinalIndex_->CountSetBits(0, u);
  } else {
    index = u * source.splitRatio_;
  }
  if (index >= map.Count()) return 0;
  const uint32_t target = map.Get(index) - 3;
  if (target >= blockCount_) return 0;
  return start_ + firstDataSector_ + static_cast<uint64_t>(target) * sectorsPerBlock_;
}

bool FATProcessor::UpdateBootSectorCopy(uint64_t sector, FATProcessor& source) {
  if (sector == start_) return true;
  if (sector < start_ + firstDataSector_ || sector >= start_ + fsSize_) return false;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, sectorSize_, sectorSize_);
  uint8_t* s = buffer.data;
  ReadSectors(sector - start_, 1, s);
  if ((s[0] & 0xFD) != 0xE9 || s[510] != 0x55 || s[511] != 0xAA) return false;
  if (otherFSType_ != GetFSType()) {
    const uint32_t kind = source.DetectBootCode(s);
    if (kind == 0) return false;
    uint8_t saved[48];
    std::memcpy(saved, s + 440, sizeof saved);
    WriteBootCode(s, kind);
    if (kind == 6) std::memcpy(s + 440, saved, fat::kNameBytes);
    if (kind == 7 || kind == 8) std::memcpy(s + 477, saved + 37, fat::kNameBytes);
  }
  const uint32_t bytes = GetFSType() == 13 ? 51 : 79;
  std::memcpy(s + 11, bootArea_.data + 11, bytes);
  Common::PutLE32(s + fat::boot::kHiddenSectors, static_cast<uint32_t>(start_));
  WriteSectors(sector - start_, 1, s);
  return true;
}

}  // namespace resizer
