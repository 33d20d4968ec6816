#pragma once
// The Apple partition map on disk: block 0 ("ER") and the map entries
// ("PM") at sectors 1 to n, big-endian, decoded into plain host-order
// structs and encoded back. Fields the system does not interpret are
// carried byte for byte.
#include <cstddef>
#include <cstdint>

#include "engine/schemes/apple/apple_type_names.h"

namespace Fdisk {
namespace ApplePT {

constexpr uint16_t kBlockZeroSignature = 0x4552;  // "ER"
constexpr uint16_t kEntrySignature = 0x504D;      // "PM"
// Bytes 0-25 of block 0: what the map keeps of it.
constexpr size_t kBlockZeroSize = 26;
// Bytes 0-139 of an entry: what the map keeps of it; the rest is zeros.
constexpr size_t kEntrySize = 140;

struct BlockZero {
  uint16_t signature = 0;
  uint16_t blockSize = 0;
  uint32_t blockCount = 0;
  // Device type and id, driver data, driver count, first driver descriptor.
  uint8_t published[18] = {};
};

struct ApplePartitionEntry {
  uint16_t signature = 0;
  uint16_t pad = 0;
  // The number of entries of the map; the same in every entry.
  uint32_t mapEntries = 0;
  uint32_t start = 0;
  uint32_t count = 0;
  char name[kTypeNameSize] = {};
  char type[kTypeNameSize] = {};
  uint32_t dataStart = 0;
  // In entry 1: how many entries the map area holds.
  uint32_t dataCount = 0;
  uint32_t status = 0;
  // Boot fields and processor name.
  uint8_t boot[44] = {};
  uint32_t diskSignature = 0;

  uint64_t End() const { return static_cast<uint64_t>(start) + count; }
  bool IsFree() const { return SameTypeName(type, kFreeType); }
};

BlockZero DecodeBlockZero(const uint8_t* bytes);
void EncodeBlockZero(const BlockZero& block, uint8_t* bytes);
// The type field is copied up to its first NUL; the bytes after it read as
// zeros.
ApplePartitionEntry DecodeEntry(const uint8_t* bytes);
void EncodeEntry(const ApplePartitionEntry& entry, uint8_t* bytes);

}  // namespace ApplePT
}  // namespace Fdisk
