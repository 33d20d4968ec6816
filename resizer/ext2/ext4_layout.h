#pragma once
// Small readers of ext4's on-disk fields shared by the grow and the shrink:
// the split 64-bit and 32-bit descriptor fields, which groups keep a copy
// of the superblock, the field offsets and flags, and the refusal with
// its reason. Reached by name or from within a function, never by a
// namespace-wide directive (the ext2 structures share some names).
#include <boost/crc.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/errors.h"

namespace resizer {
namespace ext4fs {

using Common::GetLE16;
using Common::GetLE32;
using Common::PutLE16;
using Common::PutLE32;

// Superblock fields.
constexpr uint32_t kSbInodes = 0x00, kSbBlocksLo = 0x04, kSbReservedLo = 0x08, kSbFreeLo = 0x0C,
                   kSbFreeInodes = 0x10, kSbGroupNumber = 0x5A, kSbCompat = 0x5C, kSbIncompat = 0x60,
                   kSbRoCompat = 0x64, kSbUuid = 0x68, kSbReservedGdt = 0xCE, kSbJournalInode = 0xE0,
                   kSbInodeSize = 0x58, kSbBlocksHi = 0x150, kSbReservedHi = 0x154, kSbFreeHi = 0x158;
constexpr uint32_t kCompatJournal = 0x4, kCompatResizeInode = 0x10, kGrowCompatSparseSuper2 = 0x200;
constexpr uint32_t kGrowIncompatRecover = 0x4, kGrowIncompatMetaBg = 0x10, kGrowIncompat64Bit = 0x80;
constexpr uint32_t kGrowRoCompatGdtCsum = 0x10, kGrowRoCompatBigalloc = 0x200, kGrowRoCompatMetadataCsum = 0x400;

// Descriptor fields and flags.
constexpr uint32_t kDBlockBitmap = 0x00, kDInodeBitmap = 0x04, kDInodeTable = 0x08, kDFreeBlocks = 0x0C,
                   kDFreeInodes = 0x0E, kDFlags = 0x12, kDUnused = 0x1C, kDChecksum = 0x1E, kDBlockBitmapHi = 0x20,
                   kDInodeBitmapHi = 0x24, kDInodeTableHi = 0x28, kDFreeBlocksHi = 0x2C, kDFreeInodesHi = 0x2E,
                   kDUnusedHi = 0x32;
constexpr uint16_t kInodeUninit = 0x1, kGrowBlockUninit = 0x2;

// Inode fields.
constexpr uint32_t kISizeLo = 0x04, kIBlocksLo = 0x1C, kIFlags = 0x20, kIBlock = 0x28, kISizeHi = 0x6C,
                   kIBlocksHi = 0x74;
constexpr uint32_t kHugeFileFlag = 0x40000, kGrowExtentsFlag = 0x80000;
constexpr uint32_t kResizeInode = 7, kDindSlot = 13;
constexpr uint16_t kExtentMagic = 0xF30A;

// Inode fields and flags the shrink reads besides.
constexpr uint32_t kIMode = 0x00, kIFileAcl = 0x68, kIFileAclHi = 0x76;
constexpr uint32_t kInlineDataFlag = 0x10000000, kBadBlocksInode = 1;

[[noreturn]] inline void Refuse(uint64_t tag, const char* why) {
  throw ResizeImpossible(tag, Common::Error::ErrorA(tag, UnsupportedFSVersion::kCode, why));
}

inline bool PowerOf(uint32_t n, uint32_t base) {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}

// Sparse super: groups 0, 1 and the powers of 3, 5 and 7 keep copies.
inline bool SparseCopy(uint32_t group, bool sparse) {
  if (group <= 1 || !sparse) return true;
  return group % 2 == 1 && (PowerOf(group, 3) || PowerOf(group, 5) || PowerOf(group, 7));
}

inline uint64_t Wide(const uint8_t* d, uint32_t lo, uint32_t hi, bool wide) {
  return GetLE32(d + lo) | (wide ? uint64_t{GetLE32(d + hi)} << 32 : 0);
}

inline void PutWide(uint8_t* d, uint32_t lo, uint32_t hi, bool wide, uint64_t value) {
  PutLE32(d + lo, static_cast<uint32_t>(value));
  if (wide) PutLE32(d + hi, static_cast<uint32_t>(value >> 32));
}

inline uint32_t Half(const uint8_t* d, uint32_t lo, uint32_t hi, bool wide) {
  return GetLE16(d + lo) | (wide ? uint32_t{GetLE16(d + hi)} << 16 : 0);
}

inline void PutHalf(uint8_t* d, uint32_t lo, uint32_t hi, bool wide, uint32_t value) {
  PutLE16(d + lo, static_cast<uint16_t>(value));
  if (wide) PutLE16(d + hi, static_cast<uint16_t>(value >> 16));
}

// The group checksum of descriptor `d` (`size` bytes) of group `group`
// under the superblock `sb`: CRC16 over the volume's UUID, the group's
// number and the descriptor but its checksum.
inline void SealDescriptor(uint8_t* d, uint32_t size, uint32_t group, const uint8_t* sb) {
  uint8_t number[4];
  PutLE32(number, group);
  boost::crc_16_type crc(0xFFFF);
  crc.process_bytes(sb + kSbUuid, 16);
  crc.process_bytes(number, 4);
  crc.process_bytes(d, kDChecksum);
  if (size > 0x20) crc.process_bytes(d + 0x20, size - 0x20);
  PutLE16(d + kDChecksum, static_cast<uint16_t>(crc.checksum()));
}

// The block of group `group`'s copy of the superblock `sb`: its group's
// number, no replay asked.
inline std::vector<uint8_t> SuperblockCopy(const std::vector<uint8_t>& sb, uint32_t group, uint32_t blockSize) {
  std::vector<uint8_t> b(blockSize, 0);
  std::memcpy(b.data(), sb.data(), 1024);
  PutLE16(b.data() + kSbGroupNumber, static_cast<uint16_t>(group));
  PutLE32(b.data() + kSbIncompat, GetLE32(b.data() + kSbIncompat) & ~kGrowIncompatRecover);
  return b;
}

}  // namespace ext4fs
}  // namespace resizer
