#pragma once
// The fixed blocks of a dynamic disk's database region: private header,
// table of contents, VMDB header and transaction log. Every number in them is
// big-endian; fields are read and written by offset.
#include <cstdint>
#include <cstring>

#include "common/endian.h"

namespace Fdisk {

struct LdmPrivhead {
  static constexpr uint32_t kSize = 512;
  uint8_t bytes[kSize] = {};
};
struct LdmTocBlock {
  static constexpr uint32_t kSize = 512;
  uint8_t bytes[kSize] = {};
};
// The header sector plus 16 bytes that stay zero.
struct LdmVmdb {
  static constexpr uint32_t kSize = 528;
  static constexpr uint32_t kSectorBytes = 512;
  uint8_t bytes[kSize] = {};
};
struct LdmKlog {
  static constexpr uint32_t kSize = 512;
  uint8_t bytes[kSize] = {};
};

namespace Ldm {

namespace Privhead {
constexpr uint32_t kMagic = 0x000;
constexpr uint32_t kChecksum = 0x00A;
constexpr uint32_t kVersionMajor = 0x00C;
constexpr uint32_t kVersionMinor = 0x00E;
constexpr uint32_t kTimestamp = 0x010;
constexpr uint32_t kSequence = 0x018;
constexpr uint32_t kLastCopy = 0x020;
constexpr uint32_t kMiddleCopy = 0x028;
constexpr uint32_t kDiskId = 0x030;
constexpr uint32_t kHostId = 0x070;
constexpr uint32_t kGroupId = 0x0B0;
constexpr uint32_t kGroupName = 0x0F0;
constexpr uint32_t kBytesPerSector = 0x10F;
constexpr uint32_t kLogicalStart = 0x11B;
constexpr uint32_t kLogicalSize = 0x123;
constexpr uint32_t kDatabaseStart = 0x12B;
constexpr uint32_t kDatabaseSize = 0x133;
constexpr uint32_t kFirstTocPair = 0x13B;
constexpr uint32_t kSecondTocPair = 0x143;
constexpr uint32_t kOne1 = 0x14B;
constexpr uint32_t kOne2 = 0x14F;
constexpr uint32_t kConfigSize = 0x153;
constexpr uint32_t kLogSize = 0x15B;
constexpr uint32_t kIdTextSize = 64;
constexpr uint32_t kNameSize = 31;
}  // namespace Privhead

namespace Toc {
constexpr uint32_t kMagic = 0x00;
constexpr uint32_t kChecksum = 0x0A;
constexpr uint32_t kSequence = 0x0C;
constexpr uint32_t kEntry0 = 0x24;
constexpr uint32_t kEntry1 = 0x46;
// Within an entry.
constexpr uint32_t kEntryName = 0;
constexpr uint32_t kEntryStart = 10;
constexpr uint32_t kEntrySize = 18;
constexpr uint32_t kEntryFlags = 26;
}  // namespace Toc

namespace Vmdb {
constexpr uint32_t kMagic = 0x00;
constexpr uint32_t kBlockCount = 0x04;
constexpr uint32_t kBlockSize = 0x08;
constexpr uint32_t kFirstBlockOffset = 0x0C;
constexpr uint32_t kConsistent = 0x10;
constexpr uint32_t kVersionMajor = 0x12;
constexpr uint32_t kVersionMinor = 0x14;
constexpr uint32_t kGroupName = 0x16;
constexpr uint32_t kGroupId = 0x35;
constexpr uint32_t kCommitId = 0x75;
constexpr uint32_t kCommitId2 = 0x7D;
constexpr uint32_t kCounts = 0x85;
constexpr uint32_t kCounts2 = 0xA1;
constexpr uint32_t kTimestamp = 0xBD;
// The VMDB sector counts as this many block slots.
constexpr uint32_t kHeaderBlocks = 4;
}  // namespace Vmdb

namespace Klog {
constexpr uint32_t kSequence = 0x04;
constexpr uint32_t kReserved = 0x0C;
constexpr uint32_t kTwo = 0x10;
constexpr uint32_t kIndex = 0x14;
constexpr uint32_t kTail = 0x18;
}  // namespace Klog

constexpr uint32_t kVblkSize = 128;

// A NUL-terminated copy of at most capacity - 1 bytes, zero-padded.
inline void CopyText(char* to, size_t capacity, const char* from) {
  std::memset(to, 0, capacity);
  std::memcpy(to, from, strnlen(from, capacity - 1));
}

inline bool HasMagic(const uint8_t* block, const char* magic) {
  return std::memcmp(block, magic, std::strlen(magic)) == 0;
}

// Low 16 bits of the sum of every byte but the two at 0x0A, stored
// big-endian at 0x0A. Nothing checks it on reading.
inline void SetBlockChecksum(uint8_t* block512) {
  Common::PutBE16(block512 + 0x0A, 0);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 512; ++i) sum += block512[i];
  Common::PutBE16(block512 + 0x0A, static_cast<uint16_t>(sum));
}

}  // namespace Ldm
}  // namespace Fdisk
