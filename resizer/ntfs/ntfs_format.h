#pragma once
// A new, empty NTFS volume of version 1.2: where its system files go and the
// bytes of each of them (boot area, system records, attribute definitions,
// root index block, log and cluster bitmap). Plain values in and bytes out;
// the processor's Format writes them in an order that keeps a cut format
// from ever looking like a volume.
#include <cstdint>
#include <string>
#include <vector>

namespace resizer {
namespace ntfs {

// What a format asks for.
struct FormatRequest {
  uint32_t sectorSize = 0;
  uint64_t sectors = 0;            // the file-system size
  uint32_t sectorsPerCluster = 0;  // 0: chosen from the size
  uint32_t minimumSectorsPerCluster = 0;
  uint32_t mftRecords = 0;  // 0: the sixteen system records
  bool minimalVolume = false;
};

// The fixed areas, in clusters, before the log and the cluster bitmap.
struct FormatLayout {
  uint32_t sectorSize = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t sectorsPerRecord = 0;
  uint32_t indexBlockSectors = 0;
  uint32_t mftRecords = 0;
  uint32_t firstRunRecords = 0;
  uint32_t mirrorRecords = 0;
  uint32_t bootClusters = 0;
  uint32_t mftBitmapCluster = 0;
  uint32_t mftBitmapClusters = 0;
  uint32_t mftCluster = 0;
  uint32_t mftClusters = 0;
  uint32_t upcaseCluster = 0;
  uint32_t attrDefCluster = 0;
  uint32_t rootBlockCluster = 0;
  uint32_t mirrCluster = 0;
  uint32_t metadataEnd = 0;  // the end of $MFTMirr: where the log begins
  // Entry k: clusters of 2^k times the chosen size the fixed areas need,
  // without the MFT bitmap.
  uint32_t required[8] = {};

  uint32_t ClusterBytes() const { return sectorsPerCluster * sectorSize; }
  uint32_t RecordBytes() const { return sectorsPerRecord * sectorSize; }
  uint32_t IndexBlockBytes() const { return indexBlockSectors * sectorSize; }
};

// Chooses the cluster size, record and index block sizes, the record count
// and the places of the fixed areas. FormatImpossible for sectors below 512
// bytes or a cluster size that is no power of two up to 128 sectors.
FormatLayout PlanFormatLayout(const FormatRequest& request);

// Everything a format writes, once the volume is sized.
struct FormatVolume {
  FormatLayout layout;
  uint64_t sectors = 0;  // the file-system size
  uint32_t clusters = 0;
  uint32_t freeClusters = 0;
  uint32_t logClusters = 0;
  uint32_t hiddenSectors = 0;
  uint32_t geometry = 0;
  uint64_t serialNumber = 0;
  uint64_t time = 0;  // 100 ns units since 1601
  std::u16string label;
  uint16_t volumeFlags = 0;

  uint32_t BitmapClusters() const;
  uint32_t LogCluster() const { return layout.metadataEnd; }
  uint32_t BitmapCluster() const { return layout.metadataEnd + logClusters; }
  uint32_t FirstFreeCluster() const { return BitmapCluster() + BitmapClusters(); }
  // Where the boot sector's copy goes: the last sector, which lies after
  // the last cluster.
  uint64_t BackupBootSector() const { return sectors - 1; }
};

// The format's time stamps: `seconds` since 1970 in 100 ns units since 1601.
uint64_t FormatTimeOf(uint32_t seconds);

// Data sizes, first clusters and names of the system records.
uint64_t FileDataSize(const FormatVolume& volume, uint32_t record);
uint32_t FileFirstBlock(const FormatVolume& volume, uint32_t record);
// The $FILE_NAME value of a system record below 11.
std::vector<uint8_t> GetFileNameStream(const FormatVolume& volume, uint32_t record);

// The boot area: bootClusters clusters, the boot sector first.
std::vector<uint8_t> BuildBootArea(const FormatVolume& volume);
// Record `record` of a new MFT, without its update sequence applied.
void BuildSystemRecord(const FormatVolume& volume, uint32_t record, uint8_t* bytes);
// The records first .. first + count - 1, protected, back to back.
void BuildRecordBatch(const FormatVolume& volume, uint32_t first, uint32_t count, uint8_t* bytes);
// The MFT bitmap's clusters: records 0 to 15 in use.
std::vector<uint8_t> BuildMftBitmap(const FormatVolume& volume);
// The clusters of $AttrDef.
std::vector<uint8_t> BuildAttrDef(const FormatVolume& volume);
// The root directory's index block, protected.
std::vector<uint8_t> BuildRootIndexBlock(const FormatVolume& volume);
// The upper-case table as stored.
std::vector<uint8_t> BuildUpcaseFile();
// Clusters [first, first + count) counted from the log's start of the log
// and cluster-bitmap area: all ones, the free clusters clear in the bitmap.
void FillLogAndBitmap(const FormatVolume& volume, uint32_t first, uint32_t count, uint8_t* bytes);

// Applies the update sequence of a record or index block in place.
void ProtectStructure(uint8_t* bytes, uint32_t size);

}  // namespace ntfs
}  // namespace resizer
