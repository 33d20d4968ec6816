#include "resizer/hfsplus/btree/btree_keys.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"

namespace resizer {
namespace hfsplus {

namespace {

int Order(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int SignedDifference(uint32_t a, uint32_t b) {
  const int64_t d = static_cast<int64_t>(a) - static_cast<int64_t>(b);
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

// The next folded unit that is not ignorable, or 0 once the name is spent.
uint16_t NextFolded(const uint8_t* name, uint32_t length, uint32_t& at) {
  while (at < length) {
    const uint16_t folded = FoldNameUnit(Common::GetBE16(name + 2 * at++));
    if (folded != 0) return folded;
  }
  return 0;
}

constexpr uint32_t kCatalogNameOffset = 8;
constexpr uint32_t kAttributeNameOffset = 14;

uint32_t AttributeNameLength(const uint8_t* key) {
  const uint32_t keyLength = Common::GetBE16(key);
  if (keyLength < kAttributeNameOffset - 2) return 0;
  return std::min<uint32_t>(Common::GetBE16(key + 12), (keyLength - (kAttributeNameOffset - 2)) / 2);
}

}  // namespace

SpecialFileWithBTreeKey::SpecialFileWithBTreeKey() { std::memset(bytes_, 0, sizeof bytes_); }

SpecialFileWithBTreeKey::SpecialFileWithBTreeKey(const uint8_t* raw) : SpecialFileWithBTreeKey() {
  const uint32_t size = std::min<uint32_t>(Common::GetBE16(raw) + 2u, kKeyBufferBytes);
  std::memcpy(bytes_, raw, size);
  // A key cut to the buffer says so in its length.
  if (size == kKeyBufferBytes) Common::PutBE16(bytes_, kKeyBufferBytes - 2);
}

SpecialFileWithBTreeKey::SpecialFileWithBTreeKey(const SpecialFileWithBTreeKey& other) {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
}

SpecialFileWithBTreeKey& SpecialFileWithBTreeKey::operator=(const SpecialFileWithBTreeKey& other) {
  if (this != &other) std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  return *this;
}

uint16_t SpecialFileWithBTreeKey::KeyLength() const { return Common::GetBE16(bytes_); }

ExtentsOverflowFileKey::ExtentsOverflowFileKey(uint8_t forkType, uint32_t fileId, uint32_t startBlock) {
  Common::PutBE16(bytes_, kExtentKeyLength);
  bytes_[2] = forkType;
  bytes_[3] = 0;
  Common::PutBE32(bytes_ + 4, fileId);
  Common::PutBE32(bytes_ + 8, startBlock);
}

uint32_t ExtentsOverflowFileKey::FileId() const { return Common::GetBE32(bytes_ + 4); }
uint32_t ExtentsOverflowFileKey::StartBlock() const { return Common::GetBE32(bytes_ + 8); }
bool ExtentsOverflowFileKey::operator>(const uint8_t* other) const { return CompareExtentKeys(bytes_, other) > 0; }
bool ExtentsOverflowFileKey::operator<(const uint8_t* other) const { return CompareExtentKeys(bytes_, other) < 0; }
bool ExtentsOverflowFileKey::operator==(const uint8_t* other) const { return CompareExtentKeys(bytes_, other) == 0; }

CatalogFileKey::CatalogFileKey(uint32_t parentId, const uint8_t* name, uint8_t compareType)
    : compareType_(compareType) {
  const uint32_t length = std::min<uint32_t>(Common::GetBE16(name), (kKeyBufferBytes - kCatalogNameOffset) / 2);
  Common::PutBE16(bytes_, static_cast<uint16_t>(6 + 2 * length));
  Common::PutBE32(bytes_ + 2, parentId);
  Common::PutBE16(bytes_ + 6, static_cast<uint16_t>(length));
  std::memcpy(bytes_ + kCatalogNameOffset, name + 2, 2 * length);
}

CatalogFileKey::CatalogFileKey(const uint8_t* raw, uint8_t compareType)
    : SpecialFileWithBTreeKey(raw), compareType_(compareType) {}

uint32_t CatalogFileKey::ParentId() const { return Common::GetBE32(bytes_ + 2); }
uint16_t CatalogFileKey::NameLength() const { return static_cast<uint16_t>(CatalogNameLength(bytes_)); }

int CatalogFileKey::Compare(const uint8_t* other) const {
  return compareType_ == kBinaryKeyCompare ? CompareCatalogKeysBinary(bytes_, other)
                                           : CompareCatalogKeysFolding(bytes_, other);
}

bool CatalogFileKey::operator>(const uint8_t* other) const { return Compare(other) > 0; }
bool CatalogFileKey::operator<(const uint8_t* other) const { return Compare(other) < 0; }
bool CatalogFileKey::operator==(const uint8_t* other) const { return Compare(other) == 0; }

int CompareNamesFolding(const uint8_t* a, uint32_t lengthA, const uint8_t* b, uint32_t lengthB) {
  uint32_t atA = 0;
  uint32_t atB = 0;
  for (;;) {
    const uint16_t ua = NextFolded(a, lengthA, atA);
    const uint16_t ub = NextFolded(b, lengthB, atB);
    if (ua != ub) return ua < ub ? -1 : 1;
    if (ua == 0) return 0;
  }
}

int CompareNamesBinary(const uint8_t* a, uint32_t lengthA, const uint8_t* b, uint32_t lengthB) {
  const uint32_t common = std::min(lengthA, lengthB);
  for (uint32_t i = 0; i < common; ++i) {
    const int d = Order(Common::GetBE16(a + 2 * i), Common::GetBE16(b + 2 * i));
    if (d != 0) return d;
  }
  return Order(lengthA, lengthB);
}

uint32_t CatalogNameLength(const uint8_t* key) {
  const uint32_t keyLength = Common::GetBE16(key);
  if (keyLength < kCatalogNameOffset - 2) return 0;
  return std::min<uint32_t>(Common::GetBE16(key + 6), (keyLength - (kCatalogNameOffset - 2)) / 2);
}

int CompareExtentKeys(const uint8_t* a, const uint8_t* b) {
  int d = Order(Common::GetBE32(a + 4), Common::GetBE32(b + 4));
  if (d == 0) d = Order(a[2], b[2]);
  if (d == 0) d = SignedDifference(Common::GetBE32(a + 8), Common::GetBE32(b + 8));
  return d;
}

int CompareCatalogKeysFolding(const uint8_t* a, const uint8_t* b) {
  const int d = Order(Common::GetBE32(a + 2), Common::GetBE32(b + 2));
  if (d != 0) return d;
  const uint32_t lengthA = CatalogNameLength(a);
  const uint32_t lengthB = CatalogNameLength(b);
  if (lengthA == 0 || lengthB == 0) return Order(lengthA, lengthB);
  return CompareNamesFolding(a + kCatalogNameOffset, lengthA, b + kCatalogNameOffset, lengthB);
}

int CompareCatalogKeysBinary(const uint8_t* a, const uint8_t* b) {
  const int d = Order(Common::GetBE32(a + 2), Common::GetBE32(b + 2));
  if (d != 0) return d;
  return CompareNamesBinary(a + kCatalogNameOffset, CatalogNameLength(a), b + kCatalogNameOffset,
                            CatalogNameLength(b));
}

int CompareAttributeKeys(const uint8_t* a, const uint8_t* b) {
  int d = Order(Common::GetBE32(a + 4), Common::GetBE32(b + 4));
  if (d == 0)
    d = CompareNamesBinary(a + kAttributeNameOffset, AttributeNameLength(a), b + kAttributeNameOffset,
                           AttributeNameLength(b));
  if (d == 0) d = SignedDifference(Common::GetBE32(a + 8), Common::GetBE32(b + 8));
  return d;
}

}  // namespace hfsplus
}  // namespace resizer
