/*
 * Turns a file-system identifier into its engine number by an exact, case-sensitive search of a
 * fixed table.
 */
#include "hostlibs/host/file_system_numbers.h"

namespace Host {

namespace {

struct KindNumber {
  const char* identifier;
  uint32_t number;
};
// Numbers are stated, not derived from position: 15 is unused, so FS_LINUXSWAP, at index 15,
// carries 16.
const KindNumber kNumbers[] = {
    {"FS_NONE", 0},    {"FS_REISER4", 1}, {"FS_REISERFS", 2}, {"FS_JFS", 3},    {"FS_EXT4FS", 4},   {"FS_EXT3FS", 5},
    {"FS_EXT2FS", 6},  {"FS_HFSPLUS", 7}, {"FS_HFSX", 8},     {"FS_XFS", 9},    {"FS_NTFS", 10},    {"FS_REFS", 11},
    {"FS_HPFS", 12},   {"FS_FAT16", 13},  {"FS_FAT32", 14},   {"FS_LINUXSWAP", 16},
};

}  // namespace

uint32_t EngineKindNumber(const std::string& identifier) {
  for (const KindNumber& row : kNumbers)
    if (identifier == row.identifier) return row.number;
  // Callers cannot tell this from the FS_NONE row's own 0.
  return 0;
}

}  // namespace Host
