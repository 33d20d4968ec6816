#include "boot/restore_linux/volume_label.h"

#include <cstring>

#include "boot/workspace/workspace_model.h"
#include "common/endian.h"

namespace RestoreAnywhere {

namespace {

constexpr size_t kExtMagicOffset = 0x38;
constexpr uint16_t kExtMagic = 0xEF53;
constexpr size_t kExtNameOffset = 0x78;
constexpr size_t kExtNameSize = 16;

constexpr size_t kFatLabelSize = 11;
constexpr size_t kDirEntrySize = 32;
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint32_t kFat32Mask = 0x0FFFFFFF;
constexpr uint32_t kFat32Last = 0x0FFFFFF8;
// A label sits among the first entries; a root chain longer than this is
// not followed further.
constexpr uint32_t kMaxRootClusters = 256;

std::string TrimFatLabel(const uint8_t* field) {
  size_t size = kFatLabelSize;
  while (size > 0 && (field[size - 1] == ' ' || field[size - 1] == 0)) --size;
  return std::string(reinterpret_cast<const char*>(field), size);
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Bytes [offset, offset + size) of the partition, through whole sectors.
bool ReadBytes(const qir::partition_info& partition, uint64_t offset, size_t size, std::vector<uint8_t>& out) {
  const uint32_t sectorSize = partition.get_sector_size();
  if (sectorSize == 0 || size == 0) return false;
  const uint64_t first = offset / sectorSize;
  const uint64_t last = (offset + size - 1) / sectorSize;
  if (last >= partition.get_size()) return false;
  std::vector<uint8_t> sectors(static_cast<size_t>((last - first + 1) * sectorSize));
  if (partition.transfer_sectors(qir::SectorOps::kRead, first, sectors.data(), last - first + 1).Failed())
    return false;
  const size_t skip = static_cast<size_t>(offset - first * sectorSize);
  out.assign(sectors.begin() + skip, sectors.begin() + skip + size);
  return true;
}

std::string ReadFatLabel(const qir::partition_info& partition, const FatLayout& fat) {
  const uint64_t bps = fat.bytesPerSector;
  const uint64_t rootStart = (uint64_t(fat.reservedSectors) + uint64_t(fat.fatCount) * fat.sectorsPerFat) * bps;
  std::vector<uint8_t> bytes;
  bool found = false;
  std::string label;
  if (!fat.fat32) {
    const size_t size = size_t(fat.rootEntries) * kDirEntrySize;
    if (size != 0 && ReadBytes(partition, rootStart, size, bytes)) FindFatDirectoryLabel(bytes.data(), size, found, label);
  } else {
    const uint64_t clusterBytes = bps * fat.sectorsPerCluster;
    const uint64_t fatStart = uint64_t(fat.reservedSectors) * bps;
    uint32_t cluster = fat.rootCluster;
    for (uint32_t step = 0; step < kMaxRootClusters && cluster >= 2 && cluster < kFat32Last; ++step) {
      if (!ReadBytes(partition, rootStart + (cluster - 2) * clusterBytes, size_t(clusterBytes), bytes)) break;
      if (FindFatDirectoryLabel(bytes.data(), bytes.size(), found, label)) break;
      if (!ReadBytes(partition, fatStart + uint64_t(cluster) * 4, 4, bytes)) break;
      cluster = Common::GetLE32(bytes.data()) & kFat32Mask;
    }
  }
  return found ? label : std::string();
}

}  // namespace

bool DecodeExtLabel(const uint8_t* superblock, size_t size, std::string& label) {
  label.clear();
  if (superblock == nullptr || size < kExtNameOffset + kExtNameSize) return false;
  if (Common::GetLE16(superblock + kExtMagicOffset) != kExtMagic) return false;
  const char* name = reinterpret_cast<const char*>(superblock + kExtNameOffset);
  label.assign(name, strnlen(name, kExtNameSize));
  return true;
}

FatLayout DecodeFatBootSector(const uint8_t* sector, size_t size) {
  FatLayout fat;
  if (sector == nullptr || size < 512) return fat;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return fat;
  fat.bytesPerSector = Common::GetLE16(sector + 0x0B);
  fat.sectorsPerCluster = sector[0x0D];
  fat.reservedSectors = Common::GetLE16(sector + 0x0E);
  fat.fatCount = sector[0x10];
  fat.rootEntries = Common::GetLE16(sector + 0x11);
  const uint32_t fat16Size = Common::GetLE16(sector + 0x16);
  fat.fat32 = fat16Size == 0;
  fat.sectorsPerFat = fat.fat32 ? Common::GetLE32(sector + 0x24) : fat16Size;
  fat.rootCluster = fat.fat32 ? Common::GetLE32(sector + 0x2C) : 0;
  if (!IsPowerOfTwo(fat.bytesPerSector) || fat.bytesPerSector < 512 || fat.bytesPerSector > 4096) return fat;
  if (!IsPowerOfTwo(fat.sectorsPerCluster) || fat.reservedSectors == 0 || fat.fatCount == 0 ||
      fat.sectorsPerFat == 0)
    return fat;
  if (fat.fat32 ? fat.rootEntries != 0 : fat.rootEntries == 0) return fat;
  fat.valid = true;
  return fat;
}

bool FindFatDirectoryLabel(const uint8_t* entries, size_t size, bool& found, std::string& label) {
  for (size_t at = 0; at + kDirEntrySize <= size; at += kDirEntrySize) {
    const uint8_t* entry = entries + at;
    if (entry[0] == 0) return true;
    if (entry[0] == kDeleted) continue;
    const uint8_t attributes = entry[11];
    if ((attributes & kAttrLongName) == kAttrLongName) continue;
    if ((attributes & (kAttrVolume | kAttrDirectory)) != kAttrVolume) continue;
    found = true;
    label = TrimFatLabel(entry);
    return true;
  }
  return false;
}

std::string ReadVolumeLabel(const boost::shared_ptr<qir::partition_info>& partition) {
  if (!partition) return std::string();
  std::vector<uint8_t> bytes;
  std::string label;
  if (ReadBytes(*partition, 1024, 1024, bytes) && DecodeExtLabel(bytes.data(), bytes.size(), label)) return label;
  if (!ReadBytes(*partition, 0, 512, bytes)) return std::string();
  const FatLayout fat = DecodeFatBootSector(bytes.data(), bytes.size());
  if (!fat.valid) return std::string();
  return ReadFatLabel(*partition, fat);
}

}  // namespace RestoreAnywhere
