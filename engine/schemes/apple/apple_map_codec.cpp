/*
 * Translates block 0 and map entries between big-endian disk bytes and host-order structs, field
 * by field at fixed offsets. Nothing is checked here: Load compares the signatures after decoding,
 * and the caller must supply at least kBlockZeroSize or kEntrySize bytes. The encoders leave bytes
 * past those sizes untouched, so Flush zeroes its buffer first.
 */
#include "engine/schemes/apple/apple_map_codec.h"

#include <cstring>

#include "common/endian.h"

namespace Fdisk {
namespace ApplePT {

namespace {

// Entry field offsets.
constexpr size_t kEntryPad = 2;
// The fields lie back to back: the name fills 16 to 47, the type 48 to 79, and the 44 boot bytes
// from 92 end at 136, where the last four bytes bring the entry to 140.
constexpr size_t kEntryMapEntries = 4;
constexpr size_t kEntryStart = 8;
constexpr size_t kEntryCount = 12;
constexpr size_t kEntryName = 16;
constexpr size_t kEntryType = 48;
constexpr size_t kEntryDataStart = 80;
constexpr size_t kEntryDataCount = 84;
constexpr size_t kEntryStatus = 88;
constexpr size_t kEntryBoot = 92;
constexpr size_t kEntryDiskSignature = 136;

}  // namespace

BlockZero DecodeBlockZero(const uint8_t* bytes) {
  BlockZero block;
  block.signature = Common::GetBE16(bytes);
  block.blockSize = Common::GetBE16(bytes + 2);
  block.blockCount = Common::GetBE32(bytes + 4);
  // Starts at 8 and takes 18 bytes, which ends at kBlockZeroSize, 26.
  std::memcpy(block.published, bytes + 8, sizeof block.published);
  return block;
}

// A default BlockZero encodes as zeros, which is how Clear followed by Flush removes the
// signature.
void EncodeBlockZero(const BlockZero& block, uint8_t* bytes) {
  Common::PutBE16(bytes, block.signature);
  Common::PutBE16(bytes + 2, block.blockSize);
  Common::PutBE32(bytes + 4, block.blockCount);
  std::memcpy(bytes + 8, block.published, sizeof block.published);
}

ApplePartitionEntry DecodeEntry(const uint8_t* bytes) {
  ApplePartitionEntry entry;
  entry.signature = Common::GetBE16(bytes);
  entry.pad = Common::GetBE16(bytes + kEntryPad);
  entry.mapEntries = Common::GetBE32(bytes + kEntryMapEntries);
  entry.start = Common::GetBE32(bytes + kEntryStart);
  entry.count = Common::GetBE32(bytes + kEntryCount);
  std::memcpy(entry.name, bytes + kEntryName, kTypeNameSize);
  // The name keeps all its bytes, but leftovers behind the type's NUL are dropped here, so
  // EncodeEntry, which copies the whole field, does not write them back.
  char type[kTypeNameSize];
  std::memcpy(type, bytes + kEntryType, kTypeNameSize);
  CopyTypeName(entry.type, type);
  entry.dataStart = Common::GetBE32(bytes + kEntryDataStart);
  entry.dataCount = Common::GetBE32(bytes + kEntryDataCount);
  entry.status = Common::GetBE32(bytes + kEntryStatus);
  std::memcpy(entry.boot, bytes + kEntryBoot, sizeof entry.boot);
  entry.diskSignature = Common::GetBE32(bytes + kEntryDiskSignature);
  return entry;
}

// Writes the entry as given: Flush sets the entry count and disk signature on its copy beforehand.
void EncodeEntry(const ApplePartitionEntry& entry, uint8_t* bytes) {
  Common::PutBE16(bytes, entry.signature);
  Common::PutBE16(bytes + kEntryPad, entry.pad);
  Common::PutBE32(bytes + kEntryMapEntries, entry.mapEntries);
  Common::PutBE32(bytes + kEntryStart, entry.start);
  Common::PutBE32(bytes + kEntryCount, entry.count);
  std::memcpy(bytes + kEntryName, entry.name, kTypeNameSize);
  std::memcpy(bytes + kEntryType, entry.type, kTypeNameSize);
  Common::PutBE32(bytes + kEntryDataStart, entry.dataStart);
  Common::PutBE32(bytes + kEntryDataCount, entry.dataCount);
  Common::PutBE32(bytes + kEntryStatus, entry.status);
  std::memcpy(bytes + kEntryBoot, entry.boot, sizeof entry.boot);
  Common::PutBE32(bytes + kEntryDiskSignature, entry.diskSignature);
}

}  // namespace ApplePT
}  // namespace Fdisk
