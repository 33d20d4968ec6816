#include "hostlibs/host/file_system_names.h"

#include <algorithm>
#include <cstring>

#include "hostlibs/host/sizes.h"

namespace Host {

namespace {

// The kinds the engine makes first: a refusal lists them as they stand.
const FileSystemName kNames[] = {
    {"ext2", "FS_EXT2FS", true},      {"ext3", "FS_EXT3FS", true},     {"ext4", "FS_EXT4FS", false},
    {"fat12", "FS_FAT16", true},      {"fat16", "FS_FAT16", true},     {"fat32", "FS_FAT32", true},
    {"ntfs", "FS_NTFS", true},        {"refs", "FS_REFS", false},      {"hpfs", "FS_HPFS", false},
    {"jfs", "FS_JFS", false},         {"reiserfs", "FS_REISERFS", true}, {"hfsplus", "FS_HFSPLUS", true},
    {"hfsx", "FS_HFSX", true},        {"swap", "FS_LINUXSWAP", true},  {"xfs", "FS_XFS", false},
    {"reiser4", "FS_REISER4", false}, {"exfat", nullptr, false},       {"btrfs", nullptr, false},
};

// The engine's identifiers as blkid names the kind, whether the engine
// reads that kind, whether it only reads it, and the engine's number of it.
struct PlainRow {
  const char* identifier;
  const char* type;
  bool reads;
  bool readOnly;
  uint32_t number;
};
const PlainRow kPlain[] = {
    {"FS_NONE", "none", false, false, 0},        {"FS_EXT2FS", "ext2", true, false, 6},
    {"FS_EXT3FS", "ext3", true, false, 5},       {"FS_EXT4FS", "ext4", true, true, 4},
    {"FS_FAT16", "vfat", true, false, 13},       {"FS_FAT32", "vfat", true, false, 14},
    {"FS_NTFS", "ntfs", true, false, 10},        {"FS_REFS", "refs", true, false, 11},
    {"FS_HPFS", "hpfs", true, true, 12},         {"FS_JFS", "jfs", false, false, 3},
    {"FS_REISERFS", "reiserfs", true, false, 2}, {"FS_REISER4", "reiser4", true, true, 1},
    {"FS_HFSPLUS", "hfsplus", true, false, 7},   {"FS_HFSX", "hfsplus", true, false, 8},
    {"FS_LINUXSWAP", "swap", true, false, 16},   {"FS_XFS", "xfs", true, true, 9},
};

// FAT12 ends below this many clusters.
constexpr uint64_t kFat16Clusters = 4085;

}  // namespace

uint32_t EngineKindNumber(const std::string& identifier) {
  for (const PlainRow& row : kPlain)
    if (identifier == row.identifier) return row.number;
  return 0;
}

const FileSystemName* FindFileSystemName(const std::string& name) {
  for (const FileSystemName& row : kNames)
    if (name == row.name) return &row;
  return nullptr;
}

PlainFileSystemName PlainNameOf(const std::string& identifier, uint64_t clusters) {
  if (identifier.empty()) return {"none", ""};
  if (identifier == "FS_FAT32") return {"vfat", "FAT32"};
  if (identifier == "FS_FAT16") return {"vfat", clusters && clusters < kFat16Clusters ? "FAT12" : "FAT16"};
  for (const PlainRow& row : kPlain)
    if (identifier == row.identifier) return {row.type, ""};
  // An identifier this host does not know yet: shown as the engine gives it.
  return {identifier, ""};
}

bool ReadOnlyHere(const std::string& identifier) {
  for (const PlainRow& row : kPlain)
    if (identifier == row.identifier) return row.readOnly;
  return false;
}

bool EngineReadsType(const std::string& type) {
  for (const PlainRow& row : kPlain)
    if (type == row.type && row.reads) return true;
  return false;
}

const char* FatKindOfDosType(const std::string& typeCode) {
  if (typeCode == "1") return "fat12";
  if (typeCode == "4" || typeCode == "6" || typeCode == "e") return "fat16";
  return nullptr;
}

namespace {

bool IsFat32(const FileSystemName& kind) { return std::strcmp(kind.identifier, "FS_FAT32") == 0; }

// The engine makes a FAT32 of more than 65536 clusters of one sector,
// enough to keep the count above FAT32's least once the tables are laid.
constexpr uint64_t kFat32LeastClusters = 65525;
constexpr uint64_t kFat32LeastBlocks = 65537;

}  // namespace

uint64_t SmallestFormatBytes(const FileSystemName& kind, uint64_t blockBytes) {
  if (IsFat32(kind)) {
    if (blockBytes < 512 || blockBytes > 65536 || (blockBytes & (blockBytes - 1)) != 0) return 0;
    return kFat32LeastBlocks * blockBytes;
  }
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
  if (IsFat32(kind))
    return "; fat32 needs at least " + std::to_string(kFat32LeastClusters) + " clusters: with clusters of " +
           std::to_string(blockBytes) + " bytes, a partition of at least " + std::to_string(bytes) + " bytes";
  return std::string("; ") + kind.name +
         (namedCluster ? " with clusters of " + std::to_string(blockBytes) + " bytes" : std::string()) +
         " needs a partition of at least " + std::to_string(bytes / 1024) + "K";
}

namespace {

std::string NameList(bool madeOnly) {
  std::string list;
  for (const FileSystemName& row : kNames)
    if (row.makes || !madeOnly) list += std::string(list.empty() ? "" : ", ") + row.name;
  return list;
}

}  // namespace

std::string TooSmallForKind(const FileSystemName& kind, uint64_t blockBytes, uint64_t askedBytes) {
  const uint64_t bytes = SmallestFormatBytes(kind, blockBytes);
  if (bytes == 0 || askedBytes >= bytes) return std::string();
  if (IsFat32(kind))
    return "fat32 needs at least " + std::to_string(kFat32LeastClusters) + " clusters: the partition is " +
           std::to_string(askedBytes) + " bytes, at least " + std::to_string(bytes) + " are needed (clusters of " +
           std::to_string(blockBytes) + " bytes; or --fs fat16 or fat12)";
  return std::string(kind.name) + " needs a partition of at least " + std::to_string(bytes / 1024) + "K (" +
         HumanSize(askedBytes) + " asked)";
}

std::string FileSystemNameList() { return NameList(false); }

std::string MadeFileSystemNameList() { return NameList(true); }

}  // namespace Host
