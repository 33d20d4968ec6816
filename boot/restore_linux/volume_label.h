#pragma once
// The label a file system keeps in its own first structures, read straight
// from the partition's sectors: the ext superblock's volume name, and FAT's
// root-directory volume entry. The boot sector's copy is not used: udev and
// mount go by the root entry, and no entry means no label. The engine's
// records carry no label of these, and a restore wants the one on disk now.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace qir {
class partition_info;
}

namespace RestoreAnywhere {

// ext2/3/4: `superblock` is the 1024 bytes at byte 1024. Empty when the
// magic is missing or no name is set.
bool DecodeExtLabel(const uint8_t* superblock, size_t size, std::string& label);

// The parts of a FAT boot sector that locate the root directory.
struct FatLayout {
  bool valid = false;
  bool fat32 = false;
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatCount = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t rootEntries = 0;     // FAT12/16
  uint32_t rootCluster = 0;     // FAT32
};
FatLayout DecodeFatBootSector(const uint8_t* sector, size_t size);

// Scans 32-byte directory entries for the volume-label entry. Answers true
// when the scan ended (label found or the end marker met), false when the
// entries ran out first and the directory goes on.
bool FindFatDirectoryLabel(const uint8_t* entries, size_t size, bool& found, std::string& label);

// ext or FAT label of the partition, read afresh; empty for none or for any
// other file system.
std::string ReadVolumeLabel(const boost::shared_ptr<qir::partition_info>& partition);

}  // namespace RestoreAnywhere
