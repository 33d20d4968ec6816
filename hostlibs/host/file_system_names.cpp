#include "hostlibs/host/file_system_names.h"

#include <algorithm>
#include <cstring>

namespace Host {

namespace {

const FileSystemName kNames[] = {
    {"ext2", "FS_EXT2FS"},         {"ext3", "FS_EXT3FS"},   {"ext4", "FS_EXT4FS"},     {"fat12", "FS_FAT16"},
    {"fat16", "FS_FAT16"},         {"fat32", "FS_FAT32"},   {"ntfs", "FS_NTFS"},       {"refs", "FS_REFS"},
    {"hpfs", "FS_HPFS"},           {"jfs", "FS_JFS"},       {"reiserfs", "FS_REISERFS"},
    {"hfsplus", "FS_HFSPLUS"},     {"hfsx", "FS_HFSX"},     {"swap", "FS_LINUXSWAP"},
};

}  // namespace

const FileSystemName* FindFileSystemName(const std::string& name) {
  for (const FileSystemName& row : kNames)
    if (name == row.name) return &row;
  return nullptr;
}

const char* FatKindOfDosType(const std::string& typeCode) {
  if (typeCode == "1") return "fat12";
  if (typeCode == "4" || typeCode == "6" || typeCode == "e") return "fat16";
  return nullptr;
}

uint64_t SmallestFormatBytes(const FileSystemName& kind, uint64_t blockBytes) {
  if (std::strcmp(kind.identifier, "FS_REISERFS") != 0) return 0;
  if (blockBytes < 512 || blockBytes > 8192 || (blockBytes & (blockBytes - 1)) != 0) return 0;
  // The 64 KiB reserved area, the superblock, the first bitmap, the
  // journal (8192 blocks, or what the first bitmap's blocks leave) and its
  // header, then the root: the block count comes in steps of 8, and a
  // volume needs a free block besides.
  const uint64_t bits = blockBytes * 8;
  const uint64_t superblock = 65536 / blockBytes;
  const uint64_t journal = std::min<uint64_t>(bits - superblock - 3, 8192);
  const uint64_t metadataEnd = superblock + journal + 3;
  uint64_t blocks = (metadataEnd + 8) & ~uint64_t{7};
  while (blocks - (blocks + bits - 1) / bits <= metadataEnd) blocks += 8;
  return blocks * blockBytes;
}

std::string SmallestFormatNote(const FileSystemName& kind, uint64_t blockBytes, bool namedCluster) {
  const uint64_t bytes = SmallestFormatBytes(kind, blockBytes);
  if (bytes == 0) return std::string();
  return std::string("; ") + kind.name +
         (namedCluster ? " with clusters of " + std::to_string(blockBytes) + " bytes" : std::string()) +
         " needs a partition of at least " + std::to_string(bytes / 1024) + "K";
}

std::string FileSystemNameList() {
  std::string list;
  for (const FileSystemName& row : kNames) list += std::string(list.empty() ? "" : ", ") + row.name;
  return list;
}

}  // namespace Host
