/*
 * Builds, checks and orders B-tree keys directly in their big-endian stored form. A key made from
 * parts is written field by field into the base class buffer; a key taken from a node is copied
 * there by the base constructor and then checked by the derived one, so that the accessors read
 * only bytes that were set. Each Compare reads the fields back through those accessors and stops
 * at the first difference.
 */
#include "fsdrivers/hfsplus/btree/btree_keys.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/hfs_case_folding.h"
#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

namespace {

// Compares instead of subtracting, because an unsigned difference would wrap: 1 against 0xFFFFFFFF
// must give -1.
int Sign(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// The next folded unit of a name that the order does not skip, 0 once the
// name is spent.
uint16_t NextFolded(const uint8_t* name, uint16_t length, uint16_t& at) {
  while (at < length) {
    // The position moves past skipped units too, so the next call resumes right after the unit
    // returned here.
    const uint16_t folded = Common::FoldHfsNameUnit(Common::GetBE16(name + 2u * at++));
    if (folded != 0) return folded;
  }
  return 0;
}

}  // namespace

int CompareNamesBinary(uint16_t lengthA, const uint8_t* a, uint16_t lengthB, const uint8_t* b) {
  const uint16_t common = lengthA < lengthB ? lengthA : lengthB;
  for (uint16_t i = 0; i < common; ++i) {
    const int s = Sign(Common::GetBE16(a + 2u * i), Common::GetBE16(b + 2u * i));
    if (s) return s;
  }
  // All shared units match, so the shorter name sorts first: lengths 2 and 3 give -1.
  return Sign(lengthA, lengthB);
}

int CompareNamesCaseInsensitive(uint16_t lengthA, const uint8_t* a, uint16_t lengthB, const uint8_t* b) {
  uint16_t atA = 0, atB = 0;
  for (;;) {
    const uint16_t ua = NextFolded(a, lengthA, atA);
    const uint16_t ub = NextFolded(b, lengthB, atB);
    // A spent name yields 0, below every folded unit, so a prefix sorts first without a length
    // test: "ab" against "ABC" ends as 0 against the folded C and gives -1. Skipped units let
    // names of different lengths compare equal.
    if (ua != ub) return ua < ub ? -1 : 1;
    if (ua == 0) return 0;
  }
}

SpecialFileWithBTreeKey::SpecialFileWithBTreeKey(const uint8_t* raw, uint16_t bufferSize) {
  if (!raw) HFSPLUS_NOT_SUPPORTED();
  // The sum is 32 bits wide, so a stored length of 0xFFFF gives 65537 and is refused instead of
  // wrapping to 1.
  const uint32_t size = Common::GetBE16(raw) + 2u;
  if (size > bufferSize) HFSPLUS_CORRUPTED();
  std::memcpy(bytes_.data(), raw, size);
}

uint16_t SpecialFileWithBTreeKey::KeyLength() const { return Common::GetBE16(bytes_.data()); }

void SpecialFileWithBTreeKey::CopyFrom(const SpecialFileWithBTreeKey& o) {
  std::memcpy(bytes_.data(), o.bytes_.data(), std::min<size_t>(o.Size(), kKeyBufferSize));
}

ExtentsOverflowFileKey::ExtentsOverflowFileKey(uint8_t forkType, uint32_t fileId, uint32_t startBlock) {
  Common::PutBE16(bytes_.data(), kExtentsKeyLength);
  bytes_[2] = forkType;
  bytes_[3] = 0;
  Common::PutBE32(bytes_.data() + 4, fileId);
  Common::PutBE32(bytes_.data() + 8, startBlock);
}

ExtentsOverflowFileKey::ExtentsOverflowFileKey(const uint8_t* raw) : SpecialFileWithBTreeKey(raw) {
  if (KeyLength() != kExtentsKeyLength) HFSPLUS_CORRUPTED();
}

uint32_t ExtentsOverflowFileKey::FileId() const { return Common::GetBE32(bytes_.data() + 4); }
uint32_t ExtentsOverflowFileKey::StartBlock() const { return Common::GetBE32(bytes_.data() + 8); }

// The file id outranks the fork type although it is stored after it, so comparing raw bytes would
// give another order. One fork's records therefore lie together, ascending by start block, which
// the fork walk in extents_overflow_file.cpp relies on.
int ExtentsOverflowFileKey::Compare(const ExtentsOverflowFileKey& o) const {
  if (int s = Sign(FileId(), o.FileId())) return s;
  if (int s = Sign(ForkType(), o.ForkType())) return s;
  return Sign(StartBlock(), o.StartBlock());
}

CatalogFileKey::CatalogFileKey(uint32_t parentId) {
  Common::PutBE16(bytes_.data(), 6);
  Common::PutBE32(bytes_.data() + 2, parentId);
  Common::PutBE16(bytes_.data() + 6, 0);
}

CatalogFileKey::CatalogFileKey(uint32_t parentId, uint16_t length, const uint8_t* name) : CatalogFileKey(parentId) {
  if (length > kMaxCatalogNameUnits || (length && !name)) HFSPLUS_NOT_SUPPORTED();
  // The length leaves out its own two bytes: three units give 12, and the longest name, 255 units,
  // gives 516, which with the length field fills the 518-byte buffer exactly.
  Common::PutBE16(bytes_.data(), static_cast<uint16_t>(6 + 2 * length));
  Common::PutBE16(bytes_.data() + 6, length);
  if (length) std::memcpy(bytes_.data() + 8, name, 2u * length);
}

// The minimum of 6 is tested first because the name length ends at byte 8 and is unset in a
// shorter key. Bytes after the name are accepted.
CatalogFileKey::CatalogFileKey(const uint8_t* raw) : SpecialFileWithBTreeKey(raw) {
  // The name must lie inside the key and within the longest name.
  if (KeyLength() < 6 || NameLength() > kMaxCatalogNameUnits || 6u + 2u * NameLength() > KeyLength())
    HFSPLUS_CORRUPTED();
}

uint32_t CatalogFileKey::ParentId() const { return Common::GetBE32(bytes_.data() + 2); }
uint16_t CatalogFileKey::NameLength() const { return Common::GetBE16(bytes_.data() + 6); }

int CatalogFileCaseInsensitiveKey::Compare(const CatalogFileKey& o) const {
  if (int s = Sign(ParentId(), o.ParentId())) return s;
  return CompareNamesCaseInsensitive(NameLength(), Name(), o.NameLength(), o.Name());
}

int CatalogFileBinaryKey::Compare(const CatalogFileKey& o) const {
  if (int s = Sign(ParentId(), o.ParentId())) return s;
  return CompareNamesBinary(NameLength(), Name(), o.NameLength(), o.Name());
}

AttributeFileKey::AttributeFileKey(uint32_t fileId, uint32_t startBlock, uint16_t length, const uint8_t* name) {
  if (length > kMaxAttributeNameUnits || (length && !name)) HFSPLUS_NOT_SUPPORTED();
  Common::PutBE16(bytes_.data(), static_cast<uint16_t>(12 + 2 * length));
  Common::PutBE16(bytes_.data() + 2, 0);
  Common::PutBE32(bytes_.data() + 4, fileId);
  Common::PutBE32(bytes_.data() + 8, startBlock);
  Common::PutBE16(bytes_.data() + 12, length);
  if (length) std::memcpy(bytes_.data() + 14, name, 2u * length);
}

// Held to 268 bytes, the size of a key with a 127-unit name (14 + 254), though the buffer is
// larger.
AttributeFileKey::AttributeFileKey(const uint8_t* raw) : SpecialFileWithBTreeKey(raw, kAttributeKeyBufferSize) {
  if (KeyLength() < 12 || NameLength() > kMaxAttributeNameUnits || 12u + 2u * NameLength() > KeyLength())
    HFSPLUS_CORRUPTED();
}

uint32_t AttributeFileKey::FileId() const { return Common::GetBE32(bytes_.data() + 4); }
uint32_t AttributeFileKey::StartBlock() const { return Common::GetBE32(bytes_.data() + 8); }
uint16_t AttributeFileKey::NameLength() const { return Common::GetBE16(bytes_.data() + 12); }

// The name is compared before the start block, against their stored order, which keeps the records
// of one attribute adjacent.
int AttributeFileCaseSensitiveKey::Compare(const AttributeFileKey& o) const {
  if (int s = Sign(FileId(), o.FileId())) return s;
  if (int s = CompareNamesBinary(NameLength(), Name(), o.NameLength(), o.Name())) return s;
  return Sign(StartBlock(), o.StartBlock());
}

}  // namespace hfsplus
