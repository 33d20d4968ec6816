#pragma once
// File-system kinds as a user names them on the command line (lower case,
// "ext3", "fat32", "ntfs"), and the identifier the engine's contexts and
// view records carry for each ("FS_EXT3FS"). The host links nothing of the
// plug-in, so the names are kept here, one for each kind the component
// knows.
#include <cstdint>
#include <string>

namespace Host {

struct FileSystemName {
  const char* name;        // "ext3"
  const char* identifier;  // "FS_EXT3FS"; null for a kind the engine has no word for
  bool makes;              // the engine formats it
};

// The kind of that name; null when no kind has it.
const FileSystemName* FindFileSystemName(const std::string& name);

// The engine's number of a kind its identifier names (4 for "FS_EXT4FS"):
// what the host lends the engine of an archived volume's kind. 0 for
// FS_NONE and for an identifier it does not know.
uint32_t EngineKindNumber(const std::string& identifier);

// The kind as blkid names it ("ext3", "vfat", "swap", "none" for FS_NONE)
// and, for FAT, its width as blkid's VERSION gives it ("FAT12", "FAT16",
// "FAT32"; "" for others). The engine calls FAT12 and FAT16 one kind: the
// cluster count tells which it is.
struct PlainFileSystemName {
  std::string type;
  std::string version;
};
PlainFileSystemName PlainNameOf(const std::string& identifier, uint64_t clusters);

// Kinds the engine reads but neither formats nor resizes.
bool ReadOnlyHere(const std::string& identifier);
// Whether the engine reads some volumes of the kind blkid names `type`.
bool EngineReadsType(const std::string& type);

// FAT12 and FAT16 are one kind to the engine: the dos type byte it gives
// (hex, as the view shows it) tells which it made. "fat12" for 1, "fat16"
// for 4, 6 and e; null for any other.
const char* FatKindOfDosType(const std::string& typeCode);

// The smallest partition, in bytes, on which the engine makes a file system
// of `kind` whose checker accepts it, with blocks of `blockBytes`; 0 where
// the host does not know it. ReiserFS alone: its journal beside the
// superblock must have the one size reiserfsck takes, which sets a least
// size for each block size; and FAT32, which needs its least count of
// clusters. The engine's refusal says only "Format impossible", so the host
// names it.
uint64_t SmallestFormatBytes(const FileSystemName& kind, uint64_t blockBytes);

// A refusal's words on the smallest partition for `kind` with blocks of
// `blockBytes` ("; reiserfs with clusters of 8192 bytes needs a partition
// of at least 65664K"); "" where SmallestFormatBytes knows none.
std::string SmallestFormatNote(const FileSystemName& kind, uint64_t blockBytes, bool namedCluster);

// Why a partition of `askedBytes` is too small for `kind` with blocks of
// `blockBytes` ("fat32 needs at least 65525 clusters: the partition is
// ..."); "" where SmallestFormatBytes knows no least size or it fits.
std::string TooSmallForKind(const FileSystemName& kind, uint64_t blockBytes, uint64_t askedBytes);

// Every name, in the order of the table: "ext2, ext3, ...".
std::string FileSystemNameList();
// The names of the kinds the engine formats, in that order.
std::string MadeFileSystemNameList();

}  // namespace Host
