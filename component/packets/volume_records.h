#pragma once
// A volume of the view and the file system found on it; a space holds its
// volume, and the volume its file system, through shared pointers.
#include <cstdint>
#include <string>

#include "component/packets/packet_vocabulary.h"

namespace DiskManagementEx {

struct FileSystem {
  std::u16string Label;
  uint64_t Size = 0;
  uint64_t BlockSize = 0;
  uint64_t BlockCount = 0;
  uint64_t FreeBlockCount = 0;
  std::u16string FSType;
  std::u16string FSTypeHuman;
  uint64_t UsefulInformation = 0;
  std::u16string SerialNumber;
  uint64_t FilesCount = 0;
  uint64_t FoldersCount = 0;
  Optional<Common::Error> Error;
  Optional<uint32_t> InodeSize;
  Optional<uint64_t> InodeCount;
  Optional<uint32_t> BytesPerInode;
  Optional<uint64_t> FreeInodeCount;
  Optional<uint64_t> HardLinkCount;
  Optional<uint64_t> SymLinkCount;
  Optional<uint64_t> BlockDeviceCount;
  Optional<uint64_t> CharDeviceCount;
  Optional<uint64_t> SocketCount;
  Optional<uint64_t> FifoCount;
  Optional<uint64_t> SafeShrinkSize;
  Optional<uint64_t> JournalSize;
  Optional<uint32_t> ReservedSectors;
  Optional<uint32_t> FATSize;
  Optional<uint8_t> FATCount;
  Optional<uint32_t> UsedRootEntries;
  Optional<uint32_t> RootSize;
};

struct Volume {
  boost::shared_ptr<FileSystem> VolumeFileSystem;
  std::u16string VolumeLayoutType;
  std::u16string State;
  std::u16string TypeShort;
  std::u16string TypeLong;
  Guid VolumeGuid;
  std::u16string HiddenType;
  bool IsActive = false;
  bool IsPrimary = false;
  uint32_t Number = 0;
  bool IsSystem = false;
  bool IsBoot = false;
  bool IsService = false;
  std::u16string Letter;
  std::u16string Strid;
  std::u16string DeviceName;
  std::u16string HumanName;
  bool IsRetained = false;
  uint8_t MbrSpecificPartitionType = 0;
  // The number Linux gives an MBR partition's device (primary entries 1-4 by
  // slot, logical ones from 5 in chain order); 0 for other tables. Written
  // always; its first version lies above the record's, so no reader of any
  // version requires it and an older packet without it reads as 0.
  uint32_t PartitionNumber = 0;
};

}  // namespace DiskManagementEx

CORVANE_PACKET_RECORD(DiskManagementEx::FileSystem, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::Volume, 5)
