#include "resizer/fat/fat32_processor.h"

#include "resizer/fat/fat_merge.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/fat/fat_registration.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"

namespace resizer {

namespace {

constexpr uint32_t kFatChunkSectors = 127;
constexpr uint32_t kBackupSector = 6;
const std::u16string kEmptyPath;

}  // namespace

FAT32Processor::FAT32Processor() = default;

FAT32Processor::~FAT32Processor() = default;

uint32_t FAT32Processor::GetFSType() const { return kKind; }

uint32_t FAT32Processor::CalculateFATSectors() const {
  const uint64_t perSector = sectorSize_ / 4;
  return static_cast<uint32_t>((static_cast<uint64_t>(blockCount_) + 2 + perSector - 1) / perSector);
}

void FAT32Processor::ParseBootSector(const uint8_t* sector) {
  uint32_t total = Common::GetLE32(sector + fat::boot::kTotalSectors32);
  if (total == 0) total = Common::GetLE16(sector + fat::boot::kTotalSectors16);
  bootSectorCount_ = total;
  fsSize_ = total;
  if (Common::GetLE16(sector + fat::boot::kSectorsPerFat16) != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  sectorsPerFat_ = Common::GetLE32(sector + fat::boot32::kSectorsPerFat);
  if (sectorsPerFat_ == 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint64_t dataStart = reservedSectors_ + static_cast<uint64_t>(fatCount_) * sectorsPerFat_;
  if (dataStart > 0xFFFFFFFFull || dataStart >= total) throw InvalidFileSystem(COMMON_LINE_TAG);
  firstDataSector_ = static_cast<uint32_t>(dataStart);
  const uint64_t clusters = (static_cast<uint64_t>(total) - firstDataSector_) / sectorsPerBlock_;
  if (clusters == 0 || clusters > fat::kFat32MaxClusters) throw InvalidFileSystem(COMMON_LINE_TAG);
  blockCount_ = static_cast<uint32_t>(clusters);
  fsSize_ = firstDataSector_ + static_cast<uint64_t>(blockCount_) * sectorsPerBlock_;
  if (CalculateFATSectors() > sectorsPerFat_) {
    blockCount_ = static_cast<uint32_t>(static_cast<uint64_t>(sectorSize_ / 4) * sectorsPerFat_ - 2);
    fsSize_ = firstDataSector_ + static_cast<uint64_t>(blockCount_) * sectorsPerBlock_;
    auxiliaryWord_ |= kClusterCountLimited;
  }
  const uint32_t root = Common::GetLE32(sector + fat::boot32::kRootCluster);
  if (root < 2 || root - 2 >= blockCount_) throw InvalidFileSystem(COMMON_LINE_TAG);
  rootStart_ = static_cast<int32_t>(root - 2);
  const uint16_t flags = Common::GetLE16(sector + fat::boot32::kExtensionFlags);
  activeFat_ = static_cast<uint8_t>(flags & fat::boot32::kActiveFatMask);
  if (activeFat_ >= fatCount_) throw InvalidFileSystem(COMMON_LINE_TAG);
  if ((flags & fat::boot32::kNoMirroring) != 0) fatMirroring_ = 0;
  if (Common::GetLE16(sector + fat::boot32::kVersion) != 0)
    throw ErrorInSuperblock(COMMON_LINE_TAG, UnsupportedFSVersion::kCode, 0);
  std::memset(volumeId_, 0, sizeof volumeId_);
  Common::PutLE32(volumeId_, Common::GetLE32(sector + fat::boot32::kSerial));
}

int32_t FAT32Processor::GetStartCluster(const uint8_t* entry) const {
  const uint32_t value = fat::EntryClusterHigh(entry) << 16 | fat::EntryClusterLow(entry);
  if (value == 0) return fat::IsDirectoryEntry(entry) ? rootStart_ : fat::kNoClusters;
  if (value == 1) return fat::kInvalidCluster;
  if (value < blockCount_ + 2u) return static_cast<int32_t>(value - 2);
  return fat::kInvalidCluster;
}

void FAT32Processor::ReadRootDirectory() {
  AddDirectory(static_cast<uint32_t>(rootStart_), nullptr, true, 0, &kEmptyPath);
}

void FAT32Processor::ReadFAT(uint32_t copy) {
  ReadFatChunks(copy, CalculateFATSectors(), kFatChunkSectors, kFatChunkSectors * sectorSize_ / 4,
                [&](const uint8_t* bytes, uint32_t first, uint32_t from, uint32_t to) {
                  if (first == 0 && ((Common::GetLE32(bytes) & 0x0FFFFFF0) != 0x0FFFFFF0 ||
                                     (Common::GetLE32(bytes + 4) & fat::kValueMask) != fat::kValueMask))
                    auxiliaryWord_ |= kFatRepaired;
                  for (uint32_t e = from; e <= to; ++e) {
                    const uint32_t value =
                        Common::GetLE32(bytes + 4 * static_cast<size_t>(e - first)) & fat::kValueMask;
                    if (value != 0) RecordFATEntry(e, value);
                  }
                });
}

void FAT32Processor::WriteFAT(uint32_t copy) {
  WriteFatChunks(copy, kFatChunkSectors, kFatChunkSectors * sectorSize_ / 4,
                 [&](uint8_t* bytes, uint32_t first, uint32_t from, uint32_t to) {
                   if (first == 0) {
                     Common::PutLE32(bytes, 0xFFFFFFF8u);
                     Common::PutLE32(bytes + 4, 0xFFFFFFFFu);
                   }
                   for (uint32_t e = from; e <= to; ++e)
                     Common::PutLE32(bytes + 4 * static_cast<size_t>(e - first),
                                     SuccessorValue(e - 2, "Internal error: invalid internal FAT32 cluster value"));
                 });
}

void FAT32Processor::ChunkWritten() { UpdateProgress(); }

void FAT32Processor::ReadFixedRootBlocks(uint8_t*, uint32_t, const NumberArray*, uint32_t) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: root directory is not special (read)");
}

void FAT32Processor::WriteFixedRootBlocks(const uint8_t*, uint32_t) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: root directory is not special (write)");
}

void FAT32Processor::WriteLabel() {
  std::vector<uint32_t> chain;
  uint32_t ordinal = rootOrdinal_;
  while (ordinal < usedClusters_ && chain.size() <= usedClusters_) {
    chain.push_back(ClusterOf(ordinal));
    const uint32_t code = clusterMap_.Get(ordinal);
    if (code < fat::kCodeFirstOrdinal) break;
    ordinal = code - fat::kCodeFirstOrdinal;
  }
  const uint64_t bytes = static_cast<uint64_t>(chain.size()) * ClusterBytes();
  if (bytes > 0xFFFFFFFFull) throw NotEnoughMemory(COMMON_LINE_TAG);
  if (chain.size() < GetRootDirectoryUnits(sectorsPerBlock_)) throw ResizeRequired(COMMON_LINE_TAG);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, static_cast<uint32_t>(bytes), sectorSize_);
  for (size_t i = 0; i < chain.size(); ++i)
    ReadSectors(ClusterSector(chain[i]), sectorsPerBlock_, buffer.data + i * ClusterBytes());
  const uint32_t entries = static_cast<uint32_t>(bytes / fat::kEntryBytes);
  ConvertDirectory(buffer.data, entries, buffer.data, entries, nullptr, 0, true);
  for (size_t i = 0; i < chain.size(); ++i)
    WriteSectors(ClusterSector(chain[i]), sectorsPerBlock_, buffer.data + i * ClusterBytes());
  Buffer sector;
  WriteLabelSector(sector, fat::boot32::kLabel);
  WriteBackupBootSector(sector.data);
}

void FAT32Processor::SetDirtyFlag(uint8_t* sector) const { sector[fat::boot32::kDirtyFlags] |= 1; }

void FAT32Processor::WriteBackupBootSector(const uint8_t* sector) {
  if (reservedSectors_ < kBackupSector + 1) return;
  WriteSectors(kBackupSector, 1, sector);
}

void FAT32Processor::UpdateInformationSector() {
  Buffer boot;
  AllocateAlignedBuffer(boot, sectorSize_, sectorSize_);
  ReadSectors(0, 1, boot.data);
  const uint32_t info = Common::GetLE16(boot.data + fat::boot32::kInfoSector);
  const uint32_t backup = Common::GetLE16(boot.data + fat::boot32::kBackupBootSector);
  uint32_t used = 0;
  for (uint32_t ordinal = 0; ordinal < clusterMap_.Count(); ++ordinal)
    if (clusterMap_.Get(ordinal) != fat::kCodeNone) ++used;
  const uint32_t free = blockCount_ - used;
  const uint64_t places[2] = {info, backup != 0 ? static_cast<uint64_t>(backup) + info : 0};
  for (const uint64_t place : places) {
    if (place == 0 || place >= reservedSectors_) continue;
    ReadSectors(place, 1, boot.data);
    if (Common::GetLE32(boot.data + fat::info::kLeadSignature) != fat::info::kLeadValue ||
        Common::GetLE32(boot.data + fat::info::kStructSignature) != fat::info::kStructValue)
      continue;
    Common::PutLE32(boot.data + fat::info::kFreeCount, free);
    WriteSectors(place, 1, boot.data);
  }
}

uint32_t FAT32Processor::DetectBootCode(const uint8_t* sector) const {
  return DetectBootCodeAt(sector, true, fat::boot32::kBootCode, fat::boot32::kBootCodeBytes);
}

FSProcessor* CreateFAT32Processor() { return new FAT32Processor(); }

void RegisterFAT32Processor() { SetProcessorFactory(FAT32Processor::kKind, &CreateFAT32Processor, &FAT32Processor::Glance); }

FSProcessor* FAT32Processor::Merge(FSProcessor& other, const char16_t* directoryName) {
  return MergeFATVolumes(*this, other, directoryName);
}

}  // namespace resizer
