/*
 * Checks, walks, searches and formats FILE records held in the caller's memory. AttributeWalker
 * passes the record header through CheckRecordHeader once, then puts each attribute header through
 * CheckAttributeHeader before handing it out; FindAttributeInRecord filters that walk. Returned
 * pointers lead into the caller's buffer and last only as long as it does.
 */
#include "fsdrivers/ntfs/file_record.h"

#include <cstring>

#include "fsdrivers/ntfs/ntfs_errors.h"

namespace ntfs {

using Common::GetLE16;
using Common::GetLE32;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;

std::u16string AttrName(const uint8_t* a) {
  std::u16string name(AttrNameLength(a), u'\0');
  const uint8_t* p = a + AttrNameOffset(a);
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(GetLE16(p + 2 * i));
  return name;
}

bool AttrNameEquals(const uint8_t* a, const std::u16string& name) {
  if (AttrNameLength(a) != name.size()) return false;
  const uint8_t* p = a + AttrNameOffset(a);
  for (size_t i = 0; i < name.size(); ++i)
    if (GetLE16(p + 2 * i) != static_cast<uint16_t>(name[i])) return false;
  return true;
}

void CheckRecordHeader(const uint8_t* record, uint32_t size) {
  if (size < 0x30 || std::memcmp(record, "FILE", 4) != 0) NTFS_CORRUPTED();
  if (RecordBytesAllocated(record) != size) NTFS_CORRUPTED();
  const uint32_t inUse = RecordBytesInUse(record);
  const uint32_t first = RecordFirstAttribute(record);
  // Each array entry takes two bytes: at offset 0x30 with 3 entries the array ends at 0x36, so a
  // first attribute at 0x38 passes.
  const uint32_t usaEnd = GetLE16(record + 4) + 2u * GetLE16(record + 6);
  // The end marker's four bytes must fit after the first attribute.
  if (inUse > size || first % 8 != 0 || first < usaEnd || first + 4ull > inUse) NTFS_CORRUPTED();
}

void CheckAttributeHeader(const uint8_t* record, uint32_t offset) {
  const uint32_t inUse = RecordBytesInUse(record);
  const uint8_t* a = record + offset;
  const uint32_t length = AttrLength(a);
  // The minimum length also rejects zero, which would keep the walk on one spot. The subtraction
  // cannot wrap because Next has already found offset + 8 within bytes in use.
  if (length < kResidentHeaderSize || length % 8 != 0 || length > inUse - offset) NTFS_CORRUPTED();
  const uint64_t nameEnd = AttrNameOffset(a) + 2ull * AttrNameLength(a);
  if (AttrNameLength(a) != 0 && nameEnd > length) NTFS_CORRUPTED();
  if (!AttrNonResident(a)) {
    if (AttrValueOffset(a) + static_cast<uint64_t>(AttrValueLength(a)) > length) NTFS_CORRUPTED();
    if (AttrValueLength(a) != 0 && AttrValueOffset(a) < kResidentHeaderSize) NTFS_CORRUPTED();
    return;
  }
  const bool packed = (AttrFlags(a) & (kAttrFlagCompressionMask | kAttrFlagSparse)) != 0;
  const uint32_t header = packed && AttrCompressionUnit(a) != 0 ? kCompressedHeaderSize : kNonResidentHeaderSize;
  if (length < header) NTFS_CORRUPTED();
  const uint32_t pairs = AttrMappingPairsOffset(a);
  if (pairs < kNonResidentHeaderSize || pairs >= length) NTFS_CORRUPTED();
  // For an empty attribute whose highest VCN is all ones the sum wraps to 0, so a lowest VCN of 0
  // still passes.
  if (AttrLowestVcn(a) > AttrHighestVcn(a) + 1) NTFS_CORRUPTED();
}

AttributeWalker::AttributeWalker(const uint8_t* record, uint32_t size) : record_(record) {
  CheckRecordHeader(record, size);
  offset_ = RecordFirstAttribute(record);
}

const uint8_t* AttributeWalker::Next() {
  const uint32_t inUse = RecordBytesInUse(record_);
  if (started_) {
    if (offset_ + 4ull > inUse) NTFS_CORRUPTED();
    offset_ += AttrLength(record_ + offset_);
  }
  started_ = true;
  if (offset_ + 4ull > inUse) NTFS_CORRUPTED();
  if (AttrType(record_ + offset_) == kAttrEnd) return nullptr;
  // The end marker needs only its four type bytes, but an attribute must also have room for its
  // length before that is read.
  if (offset_ + 8ull > inUse) NTFS_CORRUPTED();
  CheckAttributeHeader(record_, offset_);
  return record_ + offset_;
}

void InitFileRecord(uint8_t* record, uint32_t size) {
  const uint32_t count = size / 512 + 1;
  std::memcpy(record, "FILE", 4);
  PutLE16(record + 4, 0x2A);
  PutLE16(record + 6, static_cast<uint16_t>(count));
  PutLE16(record + 0x12, 0);
  PutLE16(record + 0x16, kRecordInUse);
  PutLE32(record + 0x1C, size);
  PutLE64(record + 0x20, 0);
  PutLE16(record + 0x28, 0);
  // Rounds the end of the array at 0x2A up to a multiple of 8: 1024 bytes give count 3 and first
  // 48, 4096 bytes give count 9 and first 64.
  const uint32_t first = (2 * count + 49) & ~7u;
  PutLE16(record + 0x14, static_cast<uint16_t>(first));
  PutLE32(record + 0x18, first + 8);
  PutLE32(record + first, kAttrEnd);
  PutLE32(record + first + 4, 0x11477982);
  PutLE16(record + 0x2A, 1);
  // A nonzero sequence number already in the buffer is kept, so the buffer must hold defined bytes
  // on entry.
  if (GetLE16(record + 0x10) == 0) PutLE16(record + 0x10, 1);
}

const uint8_t* FindAttributeInRecord(const uint8_t* record, uint32_t size, uint32_t type,
                                     const std::u16string& name, uint64_t lowestVcn, int32_t instance) {
  AttributeWalker walk(record, size);
  for (const uint8_t* a = walk.Next(); a; a = walk.Next()) {
    const uint32_t t = AttrType(a);
    if (t < type) continue;
    // Relies on attributes lying in ascending type order: after a larger type no match can follow.
    if (t > type) return nullptr;
    if (AttrNonResident(a) ? AttrLowestVcn(a) != lowestVcn : lowestVcn != 0) continue;
    if (instance >= 0 && AttrInstance(a) != static_cast<uint32_t>(instance)) continue;
    if (AttrNameEquals(a, name)) return a;
  }
  return nullptr;
}

uint32_t GetMaxAttributeLength(uint32_t recordSize, uint32_t sectorSize) {
  // With 1024-byte records and 512-byte sectors this is 1024 - 56 - 8 = 960.
  return recordSize - 56 - ((2 * recordSize / sectorSize + 7) & ~7u);
}

}  // namespace ntfs
