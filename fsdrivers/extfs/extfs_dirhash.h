#pragma once
// Hashed directories: the name hashes of their index (computed by
// libext2fs, which the driver uses for nothing else) and the lookup of a
// name through the index blocks, a few block reads instead of a scan of
// every block.
#include <cstdint>
#include <string>

#include "fsdrivers/extfs/extfs_driver.h"

namespace extfs {

// Hash versions as the index and the superblock name them.
constexpr uint32_t kHashLegacy = 0, kHashHalfMd4 = 1, kHashTea = 2;
// Added to a version when names hash with unsigned bytes.
constexpr uint32_t kHashUnsignedShift = 3;

struct HashContext {
  // 1 half-MD4, 2 TEA; 4 and 5 the same over unsigned bytes.
  uint32_t version = kHashHalfMd4;
  // An all-zero seed stands for the default state.
  uint32_t seed[4] = {};
};

struct NameHash {
  uint32_t hash = 0;
  uint32_t minor = 0;
};

// The hash of `name`; 0x4000E for a version other than 1, 2, 4 and 5.
NameHash DirHash(const std::string& name, const HashContext& context);

// The context an index root of `rootVersion` hashes with on `driver`'s
// volume: 0x4000D for a version of 3 or more, 0x4000E for the legacy one.
HashContext IndexHashContext(const ExtfsDriver& driver, uint32_t rootVersion);

// Looks `name` up through the index of hashed directory `directory`: true
// with the logical block and the offset of its record, false when the
// index says it is not there. 0x4000D for an index that is not well
// formed, 0x4000E for one this reader does not take (the legacy hash, two
// levels of index nodes); either leaves the caller to search linearly.
bool LookupIndexed(ExtfsDriver& driver, const ExtfsInode& directory, const std::string& name, uint64_t* block,
                   uint32_t* offset);

}  // namespace extfs
