#include "engine/schemes/mbr/mbr_sector.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/random.h"

namespace Fdisk {
namespace Mbr {

bool IsContainerType(uint32_t type) noexcept {
  return type == kTypeExtendedChs || type == kTypeExtendedLba || type == kTypeExtendedLinux;
}

bool IsFatOrNtfsType(uint32_t type) noexcept {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E: return true;
    default: return false;
  }
}

bool HasBootSignature(const uint8_t* sector) noexcept { return sector[510] == 0x55 && sector[511] == 0xAA; }

TableImage NewTableImage() {
  TableImage image{};
  Common::PutLE16(&image[kImageBootSignature], kBootSignature);
  uint8_t signature[4] = {};
  Common::GetRandomBytes(signature, sizeof signature);
  std::memcpy(&image[kImageDiskSignature], signature, sizeof signature);
  return image;
}

bool IsHiddenBlockValid(const TableImage& image) noexcept {
  if (Common::GetLE16(&image[kImageBlockLength]) != kHiddenBlockSize) return false;
  uint8_t sum = 0;
  for (uint32_t i = 0; i < kHiddenBlockSize; ++i) sum = static_cast<uint8_t>(sum + image[kImageHiddenBlock + i]);
  return sum == 0;
}

void SealHiddenBlock(TableImage& image) noexcept {
  Common::PutLE16(&image[kImageBlockLength], kHiddenBlockSize);
  image[kImageBlockChecksum] = 0;
  uint8_t sum = 0;
  for (uint32_t i = 0; i < kHiddenBlockSize; ++i) sum = static_cast<uint8_t>(sum + image[kImageHiddenBlock + i]);
  image[kImageBlockChecksum] = static_cast<uint8_t>(0x100 - sum);
}

uint8_t GetSavedType(const TableImage& image, uint32_t slot) noexcept {
  return slot < kSlotCount ? image[kImageSavedTypes + slot] : 0;
}

void SetSavedType(TableImage& image, uint32_t slot, uint8_t type) noexcept {
  if (slot >= kSlotCount) return;
  image[kImageSavedTypes + slot] = type;
  SealHiddenBlock(image);
}

uint32_t GetDiskSignature(const TableImage& image) noexcept { return Common::GetLE32(&image[kImageDiskSignature]); }

void SetDiskSignature(TableImage& image, uint32_t signature) noexcept {
  Common::PutLE32(&image[kImageDiskSignature], signature);
}

EntryBytes GetEntry(const TableImage& image, uint32_t slot) noexcept {
  EntryBytes entry{};
  if (slot < kSlotCount) std::memcpy(entry.data(), &image[kImageEntries + kEntrySize * slot], kEntrySize);
  return entry;
}

void SetEntry(TableImage& image, uint32_t slot, const EntryBytes& entry) noexcept {
  if (slot < kSlotCount) std::memcpy(&image[kImageEntries + kEntrySize * slot], entry.data(), kEntrySize);
}

uint32_t GetEntryStart(const EntryBytes& entry) noexcept { return Common::GetLE32(&entry[kEntryStart]); }
uint32_t GetEntryCount(const EntryBytes& entry) noexcept { return Common::GetLE32(&entry[kEntryCount]); }
void SetEntryStart(EntryBytes& entry, uint32_t start) noexcept { Common::PutLE32(&entry[kEntryStart], start); }
void SetEntryCount(EntryBytes& entry, uint32_t count) noexcept { Common::PutLE32(&entry[kEntryCount], count); }

bool IsSlotFree(const EntryBytes& entry) noexcept { return entry[kEntryType] == 0 && GetEntryStart(entry) == 0; }

bool IsSlotFreeForChoice(const EntryBytes& entry) noexcept {
  return entry[kEntryType] == 0 && entry[kEntryLastChs] == 0 && entry[kEntryLastChs + 1] == 0 &&
         entry[kEntryLastChs + 2] == 0 && GetEntryStart(entry) == 0;
}

DecodedType DecodeType(const EntryBytes& entry, uint8_t saved) noexcept {
  const uint8_t byte = entry[kEntryType];
  if (saved != 0) {
    if (byte == kTypeHiddenOther) return {saved, HiddenMode::kNormal};
    if (byte == 0 && GetEntryCount(entry) != 0) return {saved, HiddenMode::kNT};
    return {byte, HiddenMode::kNone};
  }
  const uint32_t plain = byte & ~kTypeHiddenBit & 0xFFu;
  if ((byte & kTypeHiddenBit) != 0 && IsFatOrNtfsType(plain)) return {plain, HiddenMode::kNormal};
  return {byte, HiddenMode::kNone};
}

uint8_t EncodeTypeByte(uint32_t type, HiddenMode mode) noexcept {
  switch (mode) {
    case HiddenMode::kNormal:
      return static_cast<uint8_t>(IsFatOrNtfsType(type) ? (type | kTypeHiddenBit) : kTypeHiddenOther);
    case HiddenMode::kNT: return 0;
    case HiddenMode::kNone:
    default: return static_cast<uint8_t>(type);
  }
}

bool SavedTypeFor(uint32_t type, HiddenMode mode, uint8_t& saved) noexcept {
  if (IsFatOrNtfsType(type)) {
    if (mode != HiddenMode::kNT) return false;
    saved = static_cast<uint8_t>(type);
    return true;
  }
  saved = (mode == HiddenMode::kNormal || mode == HiddenMode::kNT) ? static_cast<uint8_t>(type) : 0;
  return true;
}

uint32_t ChooseTypeForm(uint32_t type, bool inMbr, uint64_t lastSector, uint64_t count,
                        uint64_t maxChsSector) noexcept {
  if (inMbr && lastSector > maxChsSector) {
    switch (type) {
      case 0x05: return 0x0F;
      case 0x0B: return 0x0C;
      case 0x04: return 0x0E;
      default: return type;
    }
  }
  // A volume's LBA form (0x0C, 0x0E) stays as it was given: a volume that
  // moves or changes size keeps its type byte, which Windows and the boot
  // code on it may have chosen. The container is the engine's own.
  switch (type) {
    // 0x04 marks a FAT16 whose sector count fits 16 bits: one grown past
    // that takes the large form.
    case 0x04: return count < 65536 ? 0x04 : 0x06;
    case 0x0F: return 0x05;
    default: return type;
  }
}

uint64_t GetMaxChsSector(const Locus& maxLocus) noexcept {
  const uint64_t sectors = maxLocus.sector;
  const uint64_t heads = maxLocus.head;
  const uint64_t cylinders = std::min<uint64_t>(maxLocus.cylinder, 1023);
  const uint64_t value = ((cylinders * (heads + 1)) + heads) * sectors + sectors - 1;
  // A geometry without sectors per track addresses nothing through CHS.
  if (sectors == 0) return 0;
  return value > kLastTableSector ? kLastTableSector : value;
}

void FillChs(EntryBytes& entry, uint64_t first, uint64_t last, const SimpleDisk& disk) {
  uint8_t group[4];
  std::memcpy(group, &entry[kEntryBootIndicator], 4);
  UpdateChs(group, first, disk);
  std::memcpy(&entry[kEntryBootIndicator], group, 4);
  std::memcpy(group, &entry[kEntryType], 4);
  UpdateChs(group, last, disk);
  std::memcpy(&entry[kEntryType], group, 4);
}

}  // namespace Mbr
}  // namespace Fdisk
