#include "resizer/fat/fat16_processor.h"

#include "resizer/fat/fat_merge.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/fat/fat_width.h"
#include "resizer/fat/fat_registration.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"

namespace resizer {

namespace {

// FAT copies move through a work buffer of this many sectors: a multiple of
// three, so 12-bit entries never straddle two chunks.
constexpr uint32_t kFatChunkSectors = 126;

}  // namespace

FAT16Processor::FAT16Processor() { rootStart_ = fat::kFixedRoot; }

FAT16Processor::~FAT16Processor() = default;

uint32_t FAT16Processor::GetFSType() const { return kKind; }

bool FAT16Processor::IsTwelveBit() const {
  return FatLayout::UsesTwelveBitEntries(blockCount_, parsedFatBytes_);
}

uint32_t FAT16Processor::GetFirstDataSector() const {
  return reservedSectors_ + static_cast<uint32_t>(fatCount_) * sectorsPerFat_ + rootSectors_;
}

uint32_t FAT16Processor::CalculateFATSectors() const {
  const uint64_t n = blockCount_;
  const uint64_t s = sectorSize_;
  const uint64_t halfBytes = IsTwelveBit() ? (n + 2) * 3 : (n + 2) * 4;
  return static_cast<uint32_t>((halfBytes + 2 * s - 1) / (2 * s));
}

void FAT16Processor::ParseBootSector(const uint8_t* sector) {
  uint32_t total = Common::GetLE16(sector + fat::boot::kTotalSectors16);
  if (total == 0) total = Common::GetLE32(sector + fat::boot::kTotalSectors32);
  bootSectorCount_ = total;
  fsSize_ = total;
  const uint32_t rootEntries = Common::GetLE16(sector + fat::boot::kRootEntries);
  const uint32_t perSector = sectorSize_ / fat::kEntryBytes;
  if (rootEntries == 0 || rootEntries % perSector != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  rootSectors_ = rootEntries / perSector;
  sectorsPerFat_ = Common::GetLE16(sector + fat::boot::kSectorsPerFat16);
  if (sectorsPerFat_ == 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  firstDataSector_ = GetFirstDataSector();
  if (total <= firstDataSector_) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint64_t clusters = (static_cast<uint64_t>(total) - firstDataSector_) / sectorsPerBlock_;
  if (clusters == 0 || clusters > fat::kFat16MaxClusters) throw InvalidFileSystem(COMMON_LINE_TAG);
  blockCount_ = static_cast<uint32_t>(clusters);
  // The FAT size as found decides the width of a 4085-cluster volume.
  parsedFatBytes_ = static_cast<uint64_t>(sectorsPerFat_) * sectorSize_;
  fsSize_ = firstDataSector_ + static_cast<uint64_t>(blockCount_) * sectorsPerBlock_;
  if (CalculateFATSectors() > sectorsPerFat_) {
    const uint64_t halfBytes = 2ull * sectorSize_ * sectorsPerFat_;
    const bool twelve = IsTwelveBit();
    const uint64_t limited = twelve ? halfBytes / 3 - 2 : halfBytes / 4 - 2;
    if (!twelve && limited <= fat::kFat12MaxClusters) throw InvalidFileSystem(COMMON_LINE_TAG);
    if (limited == 0) throw InvalidFileSystem(COMMON_LINE_TAG);
    blockCount_ = static_cast<uint32_t>(limited);
    fsSize_ = firstDataSector_ + static_cast<uint64_t>(blockCount_) * sectorsPerBlock_;
    auxiliaryWord_ |= kClusterCountLimited;
  }
  const uint32_t serial = Common::GetLE32(sector + fat::boot16::kSerial);
  std::memset(volumeId_, 0, sizeof volumeId_);
  Common::PutLE32(volumeId_, serial);
}

int32_t FAT16Processor::GetStartCluster(const uint8_t* entry) const {
  const uint32_t value = fat::EntryClusterLow(entry);
  if (value == 0) return fat::IsDirectoryEntry(entry) ? fat::kFixedRoot : fat::kNoClusters;
  if (value == 1) return fat::kInvalidCluster;
  if (value < blockCount_ + 2u) return static_cast<int32_t>(value - 2);
  return fat::kInvalidCluster;
}

void FAT16Processor::ReadRootDirectory() {
  rootBuffer_.Free();
  AllocateAlignedBuffer(rootBuffer_, rootSectors_ * sectorSize_, sectorSize_);
  ReadSectors(firstDataSector_ - rootSectors_, rootSectors_, rootBuffer_.data);
  ProcessDirectory(rootBuffer_.data, nullptr, rootSectors_, nullptr);
}

void FAT16Processor::ReadFAT(uint32_t copy) {
  const bool twelve = IsTwelveBit();
  ReadFatChunks(copy, CalculateFATSectors(), kFatChunkSectors, (twelve ? 84 : 63) * sectorSize_,
                [&](const uint8_t* bytes, uint32_t first, uint32_t from, uint32_t to) {
                  if (first == 0) {
                    const bool reserved =
                        twelve ? (bytes[0] & 0xF0) == 0xF0 && bytes[1] == 0xFF && bytes[2] == 0xFF
                               : (Common::GetLE16(bytes) & 0xFFF0) == 0xFFF0 && Common::GetLE16(bytes + 2) == 0xFFFF;
                    if (!reserved) auxiliaryWord_ |= kFatRepaired;
                  }
                  for (uint32_t e = from; e <= to; ++e) {
                    const uint32_t local = e - first;
                    const uint32_t value = twelve ? fat::WidenFat12(fat::GetFat12Entry(bytes, local))
                                                  : fat::WidenFat16(Common::GetLE16(bytes + 2 * local));
                    if (value != 0) RecordFATEntry(e, value);
                  }
                });
}

void FAT16Processor::WriteFAT(uint32_t copy) {
  const bool twelve = IsTwelveBit();
  const uint32_t mask = twelve ? 0xFFF : 0xFFFF;
  WriteFatChunks(copy, kFatChunkSectors, (twelve ? 84 : 63) * sectorSize_,
                 [&](uint8_t* bytes, uint32_t first, uint32_t from, uint32_t to) {
                   auto put = [&](uint32_t local, uint32_t value) {
                     if (twelve) {
                       const uint32_t at = local * 3 / 2;
                       uint32_t word = Common::GetLE16(bytes + at);
                       word |= (local & 1) != 0 ? (value << 4) & 0xFFFF : value;
                       Common::PutLE16(bytes + at, static_cast<uint16_t>(word));
                     } else {
                       Common::PutLE16(bytes + 2 * local, static_cast<uint16_t>(value));
                     }
                   };
                   if (first == 0) {
                     put(0, twelve ? 0xFF8 : 0xFFF8);
                     put(1, mask);
                   }
                   for (uint32_t e = from; e <= to; ++e)
                     put(e - first,
                         SuccessorValue(e - 2, "Internal error: invalid internal FAT16 cluster value") & mask);
                 });
  UpdateProgress();
}

void FAT16Processor::ReadFixedRootBlocks(uint8_t* buffer, uint32_t entries, const NumberArray* map, uint32_t offset) {
  ConvertDirectory(rootBuffer_.data, rootSectors_ * (sectorSize_ / fat::kEntryBytes), buffer, entries, map, offset,
                   true);
}

void FAT16Processor::WriteFixedRootBlocks(const uint8_t* buffer, uint32_t entries) {
  const uint32_t fromEntries = entries / (sectorSize_ / fat::kEntryBytes);
  const uint32_t k = fromEntries < rootSectors_ ? fromEntries : rootSectors_;
  std::memcpy(rootBuffer_.data, buffer, static_cast<size_t>(k) * sectorSize_);
  std::memset(rootBuffer_.data + static_cast<size_t>(k) * sectorSize_, 0,
              static_cast<size_t>(rootSectors_ - k) * sectorSize_);
}

void FAT16Processor::WriteLabel() {
  if (GetRootDirectoryUnits(1) > rootSectors_) throw ResizeRequired(COMMON_LINE_TAG);
  const uint32_t entries = rootSectors_ * (sectorSize_ / fat::kEntryBytes);
  ConvertDirectory(rootBuffer_.data, entries, rootBuffer_.data, entries, nullptr, 0, true);
  WriteSectors(firstDataSector_ - rootSectors_, rootSectors_, rootBuffer_.data);
  Buffer sector;
  WriteLabelSector(sector, fat::boot16::kLabel);
}

void FAT16Processor::SetDirtyFlag(uint8_t* sector) const { sector[fat::boot16::kDirtyFlags] |= 1; }

uint32_t FAT16Processor::DetectBootCode(const uint8_t* sector) const {
  return DetectBootCodeAt(sector, false, fat::boot16::kBootCode, fat::boot16::kBootCodeBytes);
}

void FAT16Processor::GetPartitionInformation(PartitionInformation& record) {
  FATProcessor::GetPartitionInformation(record);
  record.RootSize = rootSectors_;
  if (IsTwelveBit()) record.FSOptions |= 1;
}

void FAT16Processor::SetPartitionInformation(const PartitionInformation& record) {
  rootSectors_ = record.RootSize;
  FATProcessor::SetPartitionInformation(record);
  if (static_cast<uint64_t>(sectorSize_ / fat::kEntryBytes) * rootSectors_ >= 65536 ||
      GetRootDirectoryUnits(1) > rootSectors_)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid FAT16 partition information");
}

FSProcessor* CreateFAT16Processor() { return new FAT16Processor(); }

void RegisterFAT16Processor() { SetProcessorFactory(FAT16Processor::kKind, &CreateFAT16Processor, &FAT16Processor::Glance); }

FSProcessor* FAT16Processor::Merge(FSProcessor& other, const char16_t* directoryName) {
  return MergeFATVolumes(*this, other, directoryName);
}

}  // namespace resizer
