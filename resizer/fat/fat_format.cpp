/*
 * Builds the control structures of a new FAT volume in memory and writes them in an order that
 * survives interruption. Format calls PrepareControlStructures for the reserved area and the root,
 * counts the used and free clusters, and then lets WriteControlStructures fill in the boot fields.
 * Both FAT variants pass their FAT and root writes as a callback to WriteBootAreaInOrder, which
 * places them between the blanking of sector 0 and its final write. The shared state is bootArea_,
 * which holds the complete reserved area until then.
 */
#include "resizer/fat/fat_format.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/fat/fat_parameters.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

// Copies no terminator; the type names passed here have the full eight characters, so nothing of
// the template's field remains.
void PutName(uint8_t* at, const char* text) { std::memcpy(at, text, std::strlen(text)); }

// The boot sector's label field: checkers refuse a blank one, and a volume
// without a label says so in the form every system writes.
void PutBootLabel(uint8_t* at, const uint8_t* label) {
  static const uint8_t kNoName[fat::kNameBytes] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
  bool blank = true;
  // One byte other than a space is enough for the label to be used as it is.
  for (uint32_t i = 0; i < fat::kNameBytes; ++i) blank = blank && label[i] == ' ';
  std::memcpy(at, blank ? kNoName : label, fat::kNameBytes);
}

}  // namespace

void FATProcessor::Format() {
  const bool chainRoot = rootStart_ != fat::kFixedRoot;
  // Counts everything in front of the data area, plus one cluster when the root is a chain: 2080
  // sectors and 8 per cluster make 2088.
  countedSectors_ = static_cast<uint64_t>(firstDataSector_) + (chainRoot ? sectorsPerBlock_ : 0);
  progress_.Begin(countedSectors_, sectorSize_);
  PrepareControlStructures();
  // The index is built after the preparation, which may already have marked a root cluster as
  // used. The free count must be ready before the writing, because FAT32 stores it in the
  // information sector.
  ordinalIndex_.reset(new BitmapCounter(inUse_));
  ordinalIndex_->Build();
  usedClusters_ = ordinalIndex_->CountSetBits(0, blockCount_);
  freeBlocks_ = blockCount_ - usedClusters_;
  UpdateMinimumSize();
  WriteControlStructures();
}

void FATProcessor::PrepareControlStructures() {
  inUse_.Reset(blockCount_);
  AllocateAlignedBuffer(bootArea_, reservedSectors_ * sectorSize_, sectorSize_);
  // Reserved sectors that receive no content below reach the disk as zeros.
  std::memset(bootArea_.data, 0, static_cast<size_t>(reservedSectors_) * sectorSize_);
  // The default sector has no loader name to fill in, so this ends early.
  if (bootCodeKind_ == 0) {
    std::memcpy(bootArea_.data, fat::DefaultBootSector(), fat::kBootSectorBytes);
    return;
  }
  WriteBootCode(bootArea_.data, bootCodeKind_);
  // The name overwrites bytes of the template and must therefore follow WriteBootCode; its place
  // depends on the kind.
  if (bootCodeKind_ == 6) std::memcpy(bootArea_.data + fat::boot::kLoaderName6, loaderName_, fat::kNameBytes);
  if (bootCodeKind_ == 7 || bootCodeKind_ == 8)
    std::memcpy(bootArea_.data + fat::boot::kLoaderName78, loaderName_, fat::kNameBytes);
}

// Lays the volume's values over the boot code already in the sector, so it has to run after
// PrepareControlStructures. Fields that differ between the FAT variants are left to the callers.
void FATProcessor::FillCommonBootFields(uint8_t* sector) const {
  Common::PutLE16(sector + fat::boot::kBytesPerSector, static_cast<uint16_t>(sectorSize_));
  // The field is a single byte, so the cluster size in sectors must fit into it.
  sector[fat::boot::kSectorsPerCluster] = static_cast<uint8_t>(sectorsPerBlock_);
  Common::PutLE16(sector + fat::boot::kReservedSectors, static_cast<uint16_t>(reservedSectors_));
  sector[fat::boot::kFatCount] = fatCount_;
  sector[fat::boot::kMedia] = 0xF8;
  Common::PutLE32(sector + fat::boot::kGeometry, GetDriveGeometry());
  Common::PutLE32(sector + fat::boot::kHiddenSectors, hiddenSectors_);
  Common::PutLE32(sector + fat::boot::kTotalSectors32, static_cast<uint32_t>(fsSize_));
  sector[fat::boot::kSignature] = 0x55;
  sector[fat::boot::kSignature + 1] = 0xAA;
}

// The order keeps every cut readable as old, refused or new: sector 0 (and
// a backup some tools fall back on) is zeroed first, so old FATs are never
// read under a new boot sector nor new ones under the old; the real sector
// 0 lands only once everything it describes is on disk, its backup last.
void FATProcessor::WriteBootAreaInOrder(const std::function<void()>& writeBody) {
  Buffer zero;
  AllocateAlignedBuffer(zero, sectorSize_, sectorSize_);
  std::memset(zero.data, 0, sectorSize_);
  // The backup sector must lie inside the reserved area, so an area of six sectors or fewer has
  // none.
  const bool backup = GetFSType() == 14 && reservedSectors_ > fat::kBackupBootSector;
  WriteSectors(0, 1, zero.data);
  FlushWrites();
  // The backup is zeroed only behind sector 0, so that no old volume is
  // ever left with a blank backup.
  if (backup) WriteSectors(fat::kBackupBootSector, 1, zero.data);
  // The placeholders are not part of the copy.
  copiedSectors_ -= backup ? 2 : 1;
  // The rest of the reserved area, in runs around sector 0 and the backup.
  uint32_t first = 1;
  // With 32 reserved sectors and a backup the runs are 1 to 5 and 7 to 31; sectors 0 and 6 are
  // left for the end.
  while (first < reservedSectors_) {
    uint32_t end = reservedSectors_;
    if (backup && first <= fat::kBackupBootSector) end = fat::kBackupBootSector;
    if (end > first) WriteSectors(first, end - first, bootArea_.data + static_cast<size_t>(first) * sectorSize_);
    first = end == fat::kBackupBootSector ? end + 1 : end;
  }
  // Sector 0 is still blank during this call, and the flush behind it puts the FATs and the root
  // on disk before the real sector follows.
  writeBody();
  FlushWrites();
  WriteSectors(0, 1, bootArea_.data);
  FlushWrites();
  if (backup) {
    WriteBackupBootSector(bootArea_.data);
    FlushWrites();
  }
}

void FAT16Processor::PrepareControlStructures() {
  FATProcessor::PrepareControlStructures();
  const uint32_t bytes = rootSectors_ * sectorSize_;
  AllocateAlignedBuffer(rootBuffer_, bytes, sectorSize_);
  // The count is the capacity of the fixed root: 32 sectors of 512 bytes hold 512 entries. The
  // boot field for root entries is computed from the same sizes.
  ConvertDirectory(nullptr, 0, rootBuffer_.data, bytes / fat::kEntryBytes, nullptr, 0, true);
}

void FAT16Processor::WriteControlStructures() {
  UpdateProgress();
  uint8_t* s = bootArea_.data;
  FillCommonBootFields(s);
  Common::PutLE16(s + fat::boot::kRootEntries, static_cast<uint16_t>(sectorSize_ / fat::kEntryBytes * rootSectors_));
  // A total of 65535 still fits; from 65536 on the zero sends readers to the 32-bit field set
  // above.
  Common::PutLE16(s + fat::boot::kTotalSectors16, fsSize_ <= 0xFFFF ? static_cast<uint16_t>(fsSize_) : 0);
  Common::PutLE16(s + fat::boot::kSectorsPerFat16, static_cast<uint16_t>(sectorsPerFat_));
  s[fat::boot16::kDriveNumber] = 0x80;
  s[fat::boot16::kDirtyFlags] = dirtyFlags_;
  s[fat::boot16::kExtendedSignature] = 0x29;
  std::memcpy(s + fat::boot16::kSerial, volumeId_, 4);
  if (labelPresent_ != 0) PutBootLabel(s + fat::boot16::kLabel, labelBytes_);
  // The name follows the number of clusters, which is also what decides how wide the FAT entries
  // are.
  PutName(s + fat::boot16::kTypeName, blockCount_ <= fat::kFat12MaxClusters ? "FAT12   " : "FAT16   ");
  WriteBootAreaInOrder([this] {
    if (fatCount_ != 0) WriteFAT(kAllFatCopies);
    // The fixed root ends where the data area begins, so its start is found by counting back.
    WriteSectors(firstDataSector_ - rootSectors_, rootSectors_, rootBuffer_.data);
  });
  UpdateProgress();
  CheckCopiedSectors();
}

void FAT32Processor::PrepareControlStructures() {
  FATProcessor::PrepareControlStructures();
  using fat::ReservedSector;
  // A sector outside the reserved area is skipped: with 9 reserved sectors, 2 and 8 are filled and
  // 12 is not.
  auto place = [this](uint32_t sector, ReservedSector which) {
    if (reservedSectors_ > sector)
      std::memcpy(bootArea_.data + static_cast<size_t>(sector) * sectorSize_, fat::ReservedTemplate(which),
                  fat::kBootSectorBytes);
  };
  place(2, ReservedSector::kSecondBootCode);
  place(8, ReservedSector::kSecondBootCode);
  place(12, bootCodeKind_ == 4 ? ReservedSector::kThirdBootmgr : ReservedSector::kThirdOther);
  if (otherFSType_ == 0) {
    // A new volume: its root directory is one cluster, end of chain.
    inUse_.Set(static_cast<uint32_t>(rootStart_), true);
    // The root is the single cluster in use, so it has ordinal 0 and the map needs one item.
    clusterMap_.Reset(1, 3);
    clusterMap_.Set(0, fat::kCodeEnd);
  }
}

void FAT32Processor::WriteControlStructures() {
  UpdateProgress();
  uint8_t* s = bootArea_.data;
  FillCommonBootFields(s);
  // Zeros in these three 16-bit fields are how readers tell FAT32, which uses the wider fields
  // instead.
  Common::PutLE16(s + fat::boot::kRootEntries, 0);
  Common::PutLE16(s + fat::boot::kTotalSectors16, 0);
  Common::PutLE16(s + fat::boot::kSectorsPerFat16, 0);
  Common::PutLE32(s + fat::boot32::kSectorsPerFat, sectorsPerFat_);
  Common::PutLE16(s + fat::boot32::kExtensionFlags, 0);
  Common::PutLE16(s + fat::boot32::kVersion, 0);
  // Clusters count from 0 in memory and from 2 on disk.
  Common::PutLE32(s + fat::boot32::kRootCluster, static_cast<uint32_t>(rootStart_) + 2);
  Common::PutLE16(s + fat::boot32::kInfoSector, 1);
  Common::PutLE16(s + fat::boot32::kBackupBootSector, reservedSectors_ >= 9 ? fat::kBackupBootSector : 0);
  s[fat::boot32::kDriveNumber] = 0x80;
  s[fat::boot32::kDirtyFlags] = dirtyFlags_;
  s[fat::boot32::kExtendedSignature] = 0x29;
  std::memcpy(s + fat::boot32::kSerial, volumeId_, 4);
  if (labelPresent_ != 0) PutBootLabel(s + fat::boot32::kLabel, labelBytes_);
  PutName(s + fat::boot32::kTypeName, "FAT32   ");
  if (reservedSectors_ >= 2) {
    uint8_t* info = s + sectorSize_;
    std::memset(info, 0, fat::kBootSectorBytes);
    Common::PutLE32(info + fat::info::kLeadSignature, fat::info::kLeadValue);
    Common::PutLE32(info + fat::info::kStructSignature, fat::info::kStructValue);
    // Format has set this number before it called here.
    Common::PutLE32(info + fat::info::kFreeCount, freeBlocks_);
    Common::PutLE32(info + fat::info::kNextFree, 0);
    info[510] = 0x55;
    info[511] = 0xAA;
  }
  // These copies are made after the last change to sectors 0 and 1, so that the pairs agree.
  if (reservedSectors_ >= 7) std::memcpy(s + 6 * sectorSize_, s, sectorSize_);
  if (reservedSectors_ >= 8) std::memcpy(s + 7 * sectorSize_, s + sectorSize_, sectorSize_);
  WriteBootAreaInOrder([this] {
    if (fatCount_ != 0) WriteFAT(kAllFatCopies);
    UpdateProgress();
    // A root is written here for a new volume alone, matching the cluster that
    // PrepareControlStructures marked.
    if (otherFSType_ == 0) {
      const uint32_t entries = sectorSize_ / fat::kEntryBytes * sectorsPerBlock_;
      Buffer root;
      AllocateAlignedBuffer(root, ClusterBytes(), sectorSize_);
      ConvertDirectory(nullptr, 0, root.data, entries, nullptr, 0, true);
      WriteSectors(ClusterSector(static_cast<uint32_t>(rootStart_)), sectorsPerBlock_, root.data);
    }
  });
  UpdateProgress();
  CheckCopiedSectors();
}

void FAT16Processor::WriteBootCode(uint8_t* sector, uint32_t kind) {
  // Kind 2 borrows the template of kind 3 and is patched after the copy, since the template itself
  // is constant.
  const uint8_t* t = fat::BootTemplate(false, kind == 2 ? 3 : kind);
  if (t == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: unknown OS for FAT16");
  std::memcpy(sector, t, fat::kBootSectorBytes);
  if (kind == 2) ReplaceNtldrWithCmldr(sector);
}

void FAT32Processor::WriteBootCode(uint8_t* sector, uint32_t kind) {
  // Kind 0 has no template either; PrepareControlStructures handles it before it comes to this
  // call.
  const uint8_t* t = fat::BootTemplate(true, kind == 2 ? 3 : kind);
  if (t == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: unknown OS for FAT32");
  std::memcpy(sector, t, fat::kBootSectorBytes);
  if (kind == 2) ReplaceNtldrWithCmldr(sector);
}

}  // namespace resizer
