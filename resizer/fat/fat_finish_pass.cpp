/*
 * Finishes a volume once its data is in place. FinishPass first updates the boot sector and its
 * backup, then takes one of two ways: with a filter it removes the filtered entries and writes
 * every FAT from the cluster map, and without one it copies the active FAT over the others.
 * RewriteFreeClusterCount follows the filtered way on FAT32, because the free count has changed
 * there.
 */
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/errors.h"

namespace resizer {

void FATProcessor::FinishPass(const OperationParameters& parameters) {
  if (parameters.DoNotFixGeometry == 0 || parameters.MarkDirty != 0) {
    Buffer sector;
    AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
    ReadSectors(0, 1, sector.data);
    if (parameters.DoNotFixGeometry == 0) {
      Common::PutLE32(sector.data + fat::boot::kGeometry, GetDriveGeometry());
      // The field holds the distance from ExtPartitionStart to the volume, not the absolute start
      // sector.
      Common::PutLE32(sector.data + fat::boot::kHiddenSectors,
                      static_cast<uint32_t>(start_) - parameters.ExtPartitionStart);
    }
    if (parameters.MarkDirty != 0) SetDirtyFlag(sector.data);
    WriteSectors(0, 1, sector.data);
    // Written from the same buffer, so both sectors carry the same changes.
    WriteBackupBootSector(sector.data);
    FlushWrites();
  }
  if (filterActive_ != 0) {
    // The walk deletes the entries the filter left out and the scan
    // releases their clusters; the FATs then say so.
    scanMode_ = kModeFinish;
    ScanVolume(true);
    // Directory changes reach the disk before the FATs release the clusters, so an interruption
    // cannot leave an entry pointing at clusters already marked free.
    FlushWrites();
    for (uint32_t i = 0; i < fatCount_; ++i) WriteFAT(i);
    FlushWrites();
    uint32_t used = 0;
    for (uint32_t o = 0; o < clusterMap_.Count(); ++o)
      if (clusterMap_.Get(o) != fat::kCodeNone) ++used;
    // The map covers clusters that were in use, and those now without a code have been released:
    // 1000 clusters with 300 codes left give 700 free.
    freeBlocks_ = blockCount_ - used;
    if (GetFSType() == 14) RewriteFreeClusterCount(freeBlocks_);
    return;
  }
  // A single FAT has no copies to bring up to date.
  if (fatCount_ < 2) return;
  // At most 4 MiB at a time: with 512-byte sectors a FAT of 10000 sectors goes in pieces of 8192
  // and 1808.
  const uint32_t chunk = std::min(sectorsPerFat_, (4u << 20) / sectorSize_);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, chunk * sectorSize_, sectorSize_);
  const uint64_t active = reservedSectors_ + static_cast<uint64_t>(activeFat_) * sectorsPerFat_;
  for (uint32_t done = 0; done < sectorsPerFat_; done += chunk) {
    const uint32_t n = std::min(chunk, sectorsPerFat_ - done);
    ReadSectors(active + done, n, buffer.data);
    for (uint32_t i = 0; i < fatCount_; ++i)
      if (i != activeFat_)
        WriteSectors(reservedSectors_ + static_cast<uint64_t>(i) * sectorsPerFat_ + done, n, buffer.data);
  }
  FlushWrites();
}

// The FS information sector and its copy behind the backup boot sector
// carry a free count readers trust; each is rewritten only where it really
// is one.
void FATProcessor::RewriteFreeClusterCount(uint32_t freeClusters) {
  Buffer sector;
  AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
  ReadSectors(0, 1, sector.data);
  const uint32_t info = Common::GetLE16(sector.data + fat::boot32::kInfoSector);
  const uint32_t backup = Common::GetLE16(sector.data + fat::boot32::kBackupBootSector);
  // Both places are taken out before the loop because it reuses the buffer. A backup boot sector
  // at 6 puts the second information sector at 7.
  uint32_t places[2] = {info, backup != 0 ? backup + 1 : 0};
  for (uint32_t place : places) {
    // Zero means that there is none, and a place beyond the reserved area would fall into the
    // FATs.
    if (place == 0 || place >= reservedSectors_) continue;
    ReadSectors(place, 1, sector.data);
    if (Common::GetLE32(sector.data + fat::info::kLeadSignature) != fat::info::kLeadValue ||
        Common::GetLE32(sector.data + fat::info::kStructSignature) != fat::info::kStructValue)
      continue;
    Common::PutLE32(sector.data + fat::info::kFreeCount, freeClusters);
    WriteSectors(place, 1, sector.data);
    FlushWrites();
  }
}

}  // namespace resizer
