// The scan: the active FAT into the in-use bitmap and the cluster map, the
// other copies compared while they are decoded, the walk, and what no
// directory reaches.
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

// A later FAT copy disagrees with the active one; never leaves the scan.
class DifferentFATCopies : public Common::Error {
 public:
  explicit DifferentFATCopies(uint64_t lineTag)
      : Common::Error(Common::Error::ErrorA(lineTag, kInternalErrorCode, "Internal error: different FAT copies")) {}
};

// FAT copies are moved through a buffer of at most this many bytes.
constexpr uint32_t kMirrorChunkBytes = 4u << 20;

}  // namespace

void FATProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  scanMode_ = (mode & 1) != 0 ? kModeUsedClusters : kModeFull;
  ScanVolume((mode & 3) != 0 || known != nullptr);
}

void FATProcessor::ReadControlStructuresChecked() {
  scanMode_ = kModeSnapshot;
  PrepareTrackedRead(true, firstDataSector_, sectorsPerBlock_, blockCount_, nullptr);
  const uint64_t r = reservedSectors_;
  const uint64_t f = sectorsPerFat_;
  const uint64_t activeStart = r + activeFat_ * f;
  ReleaseFromSnapshot(0, activeStart);
  const uint64_t described = activeStart + CalculateFATSectors();
  const uint64_t fatsEnd = r + fatCount_ * f;
  if (fatsEnd > described) ReleaseFromSnapshot(described, fatsEnd - described);
  ScanVolume(true);
}

void FATProcessor::ReleaseFromSnapshot(uint64_t first, uint64_t count) {
  while (count != 0) {
    const uint32_t n = count > 0x10000000u ? 0x10000000u : static_cast<uint32_t>(count);
    ReadSectors(first, n, nullptr);
    first += n;
    count -= n;
  }
}

void FATProcessor::RecordFATEntry(uint32_t cluster, uint32_t value) {
  uint32_t code;
  if (value >= 2 && value < blockCount_ + 2u)
    code = value + 1;
  else if (value >= blockCount_ + 2u)
    code = value == fat::kBadCluster ? fat::kCodeBad : (value | 7) == fat::kEndOfChain ? fat::kCodeEnd : fat::kCodeNone;
  else
    code = fat::kCodeNone;
  const uint32_t index = cluster - 2;
  if (ordinalIndex_ == nullptr) {
    inUse_.Set(index, true);
    fatValues_->Append(0, code);
    ++recordedEntries_;
    return;
  }
  if (index >= inUse_.BitCount() || !inUse_.Test(index) || OrdinalOf(index) != recordedEntries_ ||
      fatValues_->GetSecond(recordedEntries_) != code)
    throw DifferentFATCopies(COMMON_LINE_TAG);
  ++recordedEntries_;
}

void FATProcessor::ScanVolume(bool skipCompare) {
  ordinalIndex_.reset();
  inUse_.Reset(blockCount_);
  fatValues_.reset(new PairArray(blockCount_, 0, blockCount_ + 2));
  recordedEntries_ = 0;
  skippedFiles_.clear();
  ReadFAT(activeFat_);
  ordinalIndex_.reset(new BitmapCounter(inUse_));
  ordinalIndex_->Build();
  UpdateMinimumSize();
  const uint32_t used = recordedEntries_;
  usedClusters_ = used;
  freeBlocks_ = blockCount_ - used;
  if (rootStart_ >= 0) rootOrdinal_ = OrdinalOf(static_cast<uint32_t>(rootStart_));

  if (!skipCompare && fatMirroring_ != 0 && fatCount_ != 0) {
    try {
      for (uint32_t copy = 0; copy < fatCount_; ++copy) {
        if (copy == activeFat_) continue;
        recordedEntries_ = 0;
        ReadFAT(copy);
        if (recordedEntries_ != used) throw DifferentFATCopies(COMMON_LINE_TAG);
      }
    } catch (const DifferentFATCopies&) {
      auxiliaryWord_ |= kFatCopiesDiffer;
    }
    recordedEntries_ = used;
  }

  clusterMap_.Reset(used, used + 2);
  for (uint32_t ordinal = 0; ordinal < used; ++ordinal) {
    const uint32_t v = fatValues_->GetSecond(ordinal);
    if (v < fat::kCodeFirstOrdinal) {
      clusterMap_.Set(ordinal, v);
      continue;
    }
    const uint32_t c = v - fat::kCodeFirstOrdinal;
    if (c < blockCount_) clusterMap_.Set(ordinal, inUse_.Test(c) ? OrdinalOf(c) + fat::kCodeFirstOrdinal : 0);
  }
  fatValues_.reset();

  // Every scan counts afresh: a label write or a finishing pass scans again.
  for (uint32_t& entry : requiredClusters_) entry = 0;
  directories_ = 0;
  files_ = 0;
  usefulInformation_ = 0;
  badBlocks_ = 0;
  visited_.Reset(used);
  uint64_t badRunStart = 0;
  uint64_t badRunLength = 0;
  for (uint32_t ordinal = 0; ordinal < used; ++ordinal) {
    if (clusterMap_.Get(ordinal) != fat::kCodeBad) continue;
    visited_.Set(ordinal, true);
    ++badBlocks_;
    if (scanMode_ != kModeSnapshot) continue;
    const uint32_t index = ClusterOf(ordinal);
    if (badRunLength != 0 && badRunStart + badRunLength == index) {
      ++badRunLength;
      continue;
    }
    if (badRunLength != 0)
      ReleaseFromSnapshot(ClusterSector(static_cast<uint32_t>(badRunStart)), badRunLength * sectorsPerBlock_);
    badRunStart = index;
    badRunLength = 1;
  }
  if (badRunLength != 0)
    ReleaseFromSnapshot(ClusterSector(static_cast<uint32_t>(badRunStart)), badRunLength * sectorsPerBlock_);

  if (scanMode_ == kModeFull) {
    if (sectorsPerBlock_ == 1)
      directorySize_.Reset(used);
    else
      sectorUse_.Reset(used, sectorsPerBlock_ - 1);
  }
  if (scanMode_ == kModeFull || scanMode_ == kModeDigest) directoryClusters_.Reset(used);

  const bool excluding = scanMode_ == kModeUsedClusters && excludedEntry_ != 0 && fileFilter_ == nullptr;
  if (excluding) {
    const uint64_t sector = excludedEntry_ / sectorSize_;
    if (excludedEntry_ % fat::kEntryBytes != 0 || sector < firstDataSector_ || sector >= fsSize_)
      throw InvalidFileReference(COMMON_LINE_TAG);
    const uint64_t index = (sector - firstDataSector_) / sectorsPerBlock_;
    if (index >= blockCount_ || !inUse_.Test(static_cast<uint32_t>(index))) throw InvalidFileReference(COMMON_LINE_TAG);
    excludedOrdinal_ = OrdinalOf(static_cast<uint32_t>(index));
  }
  if (fileFilter_ != nullptr) keptClusters_.Reset(used);

  WalkDirectories();

  if (scanMode_ != kModeUsedClusters) {
    for (uint32_t ordinal = 0; ordinal < used; ++ordinal) {
      if (visited_.Test(ordinal)) continue;
      clusterMap_.Set(ordinal, fat::kCodeNone);
      if (fileFilter_ == nullptr) auxiliaryWord_ |= kFatRepaired;
    }
    visited_.Reset(0);
    return;
  }

  if (excluding && excludedOrdinal_ != static_cast<uint32_t>(fat::kInvalidCluster)) {
    if (visited_.Test(excludedOrdinal_)) throw InvalidFileReference(COMMON_LINE_TAG);
    Buffer sector;
    AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
    ReadSectors(excludedEntry_ / sectorSize_, 1, sector.data);
    const uint8_t* entry = sector.data + excludedEntry_ % sectorSize_;
    if (entry[0] == fat::dir::kDeleted || entry[0] == fat::dir::kEndMarker ||
        (fat::Attributes(entry) & (fat::dir::kVolumeLabel | fat::dir::kDirectory)) != 0)
      throw InvalidFileReference(COMMON_LINE_TAG);
    const uint32_t size = fat::EntrySize(entry);
    if (size != 0) {
      const int32_t start = GetStartCluster(entry);
      if (start < 0 || !inUse_.Test(static_cast<uint32_t>(start))) throw InvalidFileReference(COMMON_LINE_TAG);
      uint32_t ordinal = OrdinalOf(static_cast<uint32_t>(start));
      skippedFiles_.push_back(ordinal);
      uint32_t clusters = 0;
      for (;;) {
        if (visited_.Test(ordinal)) throw CorruptFAT(COMMON_LINE_TAG);
        visited_.Set(ordinal, true);
        ++clusters;
        const uint32_t code = clusterMap_.Get(ordinal);
        if (code == fat::kCodeEnd) break;
        if (code < fat::kCodeFirstOrdinal || code - fat::kCodeFirstOrdinal >= used) throw CorruptFAT(COMMON_LINE_TAG);
        ordinal = code - fat::kCodeFirstOrdinal;
      }
      const uint64_t bytes = static_cast<uint64_t>(clusters) * ClusterBytes();
      StoreFileSize(start, bytes > size ? size : static_cast<uint32_t>(bytes), false);
    }
  }

  // Lost chains: heads are unvisited clusters no cluster points to.
  chainHeads_.Reset(used);
  if (used != 0) chainHeads_.SetRange(0, used, true);
  for (uint32_t ordinal = 0; ordinal < used; ++ordinal) {
    if (visited_.Test(ordinal)) {
      chainHeads_.Set(ordinal, false);
      continue;
    }
    const uint32_t code = clusterMap_.Get(ordinal);
    if (code >= fat::kCodeFirstOrdinal && code - fat::kCodeFirstOrdinal < used)
      chainHeads_.Set(code - fat::kCodeFirstOrdinal, false);
  }
  const uint32_t limit = MaxChainClusters();
  for (uint32_t head = 0; head < used; ++head) {
    if (!chainHeads_.Test(head)) continue;
    uint32_t ordinal = head;
    for (;;) {
      uint32_t count = 0;
      bool more = false;
      while (true) {
        visited_.Set(ordinal, true);
        ++count;
        const uint32_t code = clusterMap_.Get(ordinal);
        if (code < fat::kCodeFirstOrdinal || code - fat::kCodeFirstOrdinal >= used) break;
        const uint32_t next = code - fat::kCodeFirstOrdinal;
        if (visited_.Test(next)) break;
        ordinal = next;
        if (count >= limit) {
          more = true;
          break;
        }
      }
      StoreFileSize(-1, static_cast<uint32_t>(static_cast<uint64_t>(count) * ClusterBytes()), false);
      if (!more) break;
    }
  }
}

uint32_t FATProcessor::SuccessorValue(uint32_t index, const char* invalidText) const {
  if (!inUse_.Test(index)) return 0;
  const uint32_t code = clusterMap_.Get(OrdinalOf(index));
  if (code == fat::kCodeEnd) return fat::kEndOfChain;
  if (code == fat::kCodeBad) return fat::kBadCluster;
  // A cluster this finishing pass released is free; any other one the scan
  // released is kept out of use.
  if (code == fat::kCodeNone) return scanMode_ == kModeFinish && filterActive_ != 0 ? 0 : fat::kBadCluster;
  if (code - fat::kCodeFirstOrdinal >= blockCount_) ThrowInternal(COMMON_LINE_TAG, invalidText);
  return ClusterOf(code - fat::kCodeFirstOrdinal) + 2;
}

void FATProcessor::FinishPass(const OperationParameters& parameters) {
  if (parameters.DoNotFixGeometry == 0 || parameters.MarkDirty != 0) {
    Buffer sector;
    AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
    ReadSectors(0, 1, sector.data);
    if (parameters.DoNotFixGeometry == 0) {
      Common::PutLE32(sector.data + fat::boot::kGeometry, GetDriveGeometry());
      Common::PutLE32(sector.data + fat::boot::kHiddenSectors,
                      static_cast<uint32_t>(start_ - parameters.ExtPartitionStart));
    }
    if (parameters.MarkDirty != 0) SetDirtyFlag(sector.data);
    // The backup follows sector 0, never leads it.
    WriteSectors(0, 1, sector.data);
    FlushWrites();
    WriteBackupBootSector(sector.data);
    FlushWrites();
  }
  if (filterActive_ != 0) {
    scanMode_ = kModeFinish;
    ScanVolume(true);
    // Entries are gone before their clusters are free: a cut between the
    // two leaves lost chains, never a free cluster a file still names.
    FlushWrites();
    if (fatCount_ != 0) WriteFAT(kAllFatCopies);
    FlushWrites();
    UpdateInformationSector();
    return;
  }
  if (fatCount_ < 2) return;
  const uint32_t chunkLimit = kMirrorChunkBytes / sectorSize_;
  const uint32_t chunk = sectorsPerFat_ < chunkLimit ? sectorsPerFat_ : chunkLimit;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, chunk * sectorSize_, sectorSize_);
  const uint64_t active = reservedSectors_ + static_cast<uint64_t>(activeFat_) * sectorsPerFat_;
  for (uint32_t done = 0; done < sectorsPerFat_;) {
    const uint32_t n = sectorsPerFat_ - done < chunk ? sectorsPerFat_ - done : chunk;
    ReadSectors(active + done, n, buffer.data);
    for (uint32_t copy = 0; copy < fatCount_; ++copy)
      if (copy != activeFat_)
        WriteSectors(reservedSectors_ + static_cast<uint64_t>(copy) * sectorsPerFat_ + done, n, buffer.data);
    done += n;
  }
}

}  // namespace resizer
