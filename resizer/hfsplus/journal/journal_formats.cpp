/*
 * Converts the journal's on-disk structures to and from host values and computes their checksums.
 * The info block is big-endian and carries no checksum here, while the journal header, block list
 * header and block entries are read as little-endian. Parsing checks nothing, so callers must test
 * the magic, ranges and checksum themselves.
 */
#include "resizer/hfsplus/journal/journal_formats.h"

#include <cstring>

#include "common/endian.h"

namespace resizer {
namespace hfsplus {

using Common::GetBE32;
using Common::GetBE64;
using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;

// For the bytes 1 and 2, c goes from 0 to 1, then to 0x100 ^ 3 = 0x103, and the result is its
// complement, 0xFFFFFEFC. Empty input gives 0xFFFFFFFF.
uint32_t JournalChecksum(const uint8_t* data, size_t length) {
  uint32_t c = 0;
  for (size_t i = 0; i < length; ++i) c = (c << 8) ^ (c + data[i]);
  return ~c;
}

JournalInfoBlock JournalInfoBlock::Parse(const uint8_t* b) {
  JournalInfoBlock info;
  info.flags = GetBE32(b);
  info.offset = GetBE64(b + 36);
  info.size = GetBE64(b + 44);
  return info;
}

void JournalInfoBlock::Build(uint8_t* b) const {
  std::memset(b, 0, kJournalInfoBytes);
  Common::PutBE32(b, flags);
  Common::PutBE64(b + 36, offset);
  Common::PutBE64(b + 44, size);
}

JournalHeader JournalHeader::Parse(const uint8_t* b) {
  JournalHeader h;
  h.magic = GetLE32(b);
  h.endian = GetLE32(b + 4);
  h.start = GetLE64(b + 8);
  h.end = GetLE64(b + 16);
  h.size = GetLE64(b + 24);
  h.blhdrSize = GetLE32(b + 32);
  h.checksum = GetLE32(b + 36);
  h.jhdrSize = GetLE32(b + 40);
  return h;
}

void JournalHeader::Build(uint8_t* b) const {
  std::memset(b, 0, kJournalHeaderBytes);
  Common::PutLE32(b, magic);
  Common::PutLE32(b + 4, endian);
  Common::PutLE64(b + 8, start);
  Common::PutLE64(b + 16, end);
  Common::PutLE64(b + 24, size);
  Common::PutLE32(b + 32, blhdrSize);
  Common::PutLE32(b + 40, jhdrSize);
  // Written last: the sum covers the finished header with its own field still zero from the
  // memset.
  Common::PutLE32(b + 36, JournalChecksum(b, kJournalHeaderBytes));
}

// The stored sum was made with its field zero, so the field is cleared in a copy and the caller's
// bytes stay intact.
bool JournalHeader::ChecksumMatches(const uint8_t* b) {
  uint8_t copy[kJournalHeaderBytes];
  std::memcpy(copy, b, sizeof copy);
  std::memset(copy + 36, 0, 4);
  return JournalChecksum(copy, sizeof copy) == GetLE32(b + 36);
}

BlockListHeader BlockListHeader::Parse(const uint8_t* b) {
  BlockListHeader h;
  h.maxBlocks = GetLE16(b);
  h.numBlocks = GetLE16(b + 2);
  h.bytesUsed = GetLE32(b + 4);
  h.checksum = GetLE32(b + 8);
  h.flags = GetLE32(b + 12);
  return h;
}

// Covers only the first kBlockListChecksummed bytes, so a match says nothing about the rest of the
// block list.
bool BlockListHeader::ChecksumMatches(const uint8_t* b) {
  uint8_t copy[kBlockListChecksummed];
  std::memcpy(copy, b, sizeof copy);
  std::memset(copy + 8, 0, 4);
  return JournalChecksum(copy, sizeof copy) == GetLE32(b + 8);
}

BlockInfo BlockInfo::Parse(const uint8_t* b) {
  BlockInfo info;
  info.bnum = GetLE64(b);
  info.bsize = GetLE32(b + 8);
  info.next = GetLE32(b + 12);
  return info;
}

}  // namespace hfsplus
}  // namespace resizer
