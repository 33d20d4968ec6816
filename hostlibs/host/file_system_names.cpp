#include "hostlibs/host/file_system_names.h"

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

std::string FileSystemNameList() {
  std::string list;
  for (const FileSystemName& row : kNames) list += std::string(list.empty() ? "" : ", ") + row.name;
  return list;
}

}  // namespace Host
