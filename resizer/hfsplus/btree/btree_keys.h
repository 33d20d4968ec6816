#pragma once
// The keys of the catalog, extents overflow and attributes B-trees, held as
// raw big-endian bytes as they lie in a node, and the orders records are
// kept in. Comparisons read only inside the keys' own key lengths.
#include <cstdint>

#include "common/hfs_case_folding.h"

namespace resizer {
namespace hfsplus {

constexpr uint32_t kKeyBufferBytes = 518;
constexpr uint16_t kExtentKeyLength = 10;
constexpr uint8_t kDataFork = 0x00;
constexpr uint8_t kResourceFork = 0xFF;
constexpr uint8_t kBinaryKeyCompare = 0xBC;

// Any key: keyLength and at most 516 key bytes.
class SpecialFileWithBTreeKey {
 public:
  SpecialFileWithBTreeKey();
  // Copies keyLength + 2 bytes (at most the buffer).
  explicit SpecialFileWithBTreeKey(const uint8_t* raw);
  SpecialFileWithBTreeKey(const SpecialFileWithBTreeKey& other);
  SpecialFileWithBTreeKey& operator=(const SpecialFileWithBTreeKey& other);
  virtual ~SpecialFileWithBTreeKey() = default;

  const uint8_t* Bytes() const { return bytes_; }
  uint16_t KeyLength() const;
  uint32_t KeySize() const { return KeyLength() + 2u; }
  bool IsEmpty() const { return KeyLength() == 0; }

 protected:
  uint8_t bytes_[kKeyBufferBytes];
};

class ExtentsOverflowFileKey : public SpecialFileWithBTreeKey {
 public:
  ExtentsOverflowFileKey(uint8_t forkType, uint32_t fileId, uint32_t startBlock);
  explicit ExtentsOverflowFileKey(const uint8_t* raw) : SpecialFileWithBTreeKey(raw) {}

  uint8_t ForkType() const { return bytes_[2]; }
  uint32_t FileId() const;
  uint32_t StartBlock() const;

  bool operator>(const uint8_t* other) const;
  bool operator<(const uint8_t* other) const;
  bool operator==(const uint8_t* other) const;
};

class CatalogFileKey : public SpecialFileWithBTreeKey {
 public:
  // `name`: an HFSUniStr255 as on disk (length, then big-endian units).
  CatalogFileKey(uint32_t parentId, const uint8_t* name, uint8_t compareType);
  CatalogFileKey(const uint8_t* raw, uint8_t compareType);

  uint32_t ParentId() const;
  uint16_t NameLength() const;
  uint8_t CompareType() const { return compareType_; }

  bool operator>(const uint8_t* other) const;
  bool operator<(const uint8_t* other) const;
  bool operator==(const uint8_t* other) const;
  bool operator!=(const uint8_t* other) const { return !(*this == other); }

 private:
  int Compare(const uint8_t* other) const;
  uint8_t compareType_;
};

class KeyAndNodeIndexRecord : public SpecialFileWithBTreeKey {
 public:
  static constexpr uint32_t kNoNode = 0xFFFFFFFFu;
  KeyAndNodeIndexRecord() = default;
  KeyAndNodeIndexRecord(const uint8_t* raw, uint32_t node) : SpecialFileWithBTreeKey(raw), nodeIndex(node) {}
  uint32_t nodeIndex = kNoNode;
};

template <class R>
struct NodeKeyLimits {
  virtual ~NodeKeyLimits() = default;
  R lower;
  R upper;
};

// The folded value of one name unit: 0 for an ignorable unit, 0xFFFF for
// the unit 0.
inline uint16_t FoldNameUnit(uint16_t unit) { return Common::FoldHfsNameUnit(unit); }

// Names as big-endian units. Negative, 0 or positive.
int CompareNamesFolding(const uint8_t* a, uint32_t lengthA, const uint8_t* b, uint32_t lengthB);
int CompareNamesBinary(const uint8_t* a, uint32_t lengthA, const uint8_t* b, uint32_t lengthB);

// Keys as on disk, starting at keyLength.
int CompareExtentKeys(const uint8_t* a, const uint8_t* b);
int CompareCatalogKeysFolding(const uint8_t* a, const uint8_t* b);
int CompareCatalogKeysBinary(const uint8_t* a, const uint8_t* b);
int CompareAttributeKeys(const uint8_t* a, const uint8_t* b);

// The name units of a catalog key that its key length covers.
uint32_t CatalogNameLength(const uint8_t* key);

}  // namespace hfsplus
}  // namespace resizer
