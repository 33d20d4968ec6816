#pragma once
// The keys of the three B-trees, each held exactly as stored in a node
// (big-endian), with the orders the trees are sorted by.
#include <array>
#include <cstdint>

// The order operators of a key class, all from its Compare.
#define HFSPLUS_KEY_ORDER_OPERATORS(Other)                                  \
  bool operator<(const Other& o) const { return Compare(o) < 0; }          \
  bool operator>(const Other& o) const { return Compare(o) > 0; }          \
  bool operator==(const Other& o) const { return Compare(o) == 0; }        \
  bool operator!=(const Other& o) const { return Compare(o) != 0; }

namespace hfsplus {

constexpr uint16_t kKeyBufferSize = 518;
constexpr uint16_t kAttributeKeyBufferSize = 268;
constexpr uint16_t kExtentsKeyLength = 10;
constexpr uint16_t kMaxCatalogNameUnits = 255;
constexpr uint16_t kMaxAttributeNameUnits = 127;

// Names as a unit count and big-endian UTF-16 units; -1, 0 or 1.
int CompareNamesBinary(uint16_t lengthA, const uint8_t* a, uint16_t lengthB, const uint8_t* b);
int CompareNamesCaseInsensitive(uint16_t lengthA, const uint8_t* a, uint16_t lengthB, const uint8_t* b);

// Only the bytes the key's length covers are ever set, read or copied:
// keys are made for every comparison in a node, so the rest of the buffer
// is left as it is.
class SpecialFileWithBTreeKey {
 public:
  SpecialFileWithBTreeKey() { bytes_[0] = bytes_[1] = 0; }
  // Copies the key as long as its stored length says; a key that does not
  // fit the buffer is refused as corrupted, never cut short.
  explicit SpecialFileWithBTreeKey(const uint8_t* raw, uint16_t bufferSize = kKeyBufferSize);
  virtual ~SpecialFileWithBTreeKey() = default;
  SpecialFileWithBTreeKey(const SpecialFileWithBTreeKey& o) { CopyFrom(o); }
  SpecialFileWithBTreeKey& operator=(const SpecialFileWithBTreeKey& o) {
    if (this != &o) CopyFrom(o);
    return *this;
  }

  const uint8_t* Raw() const { return bytes_.data(); }
  uint8_t* Raw() { return bytes_.data(); }
  uint16_t KeyLength() const;
  // The key with its length field.
  uint16_t Size() const { return static_cast<uint16_t>(KeyLength() + 2); }

 protected:
  void CopyFrom(const SpecialFileWithBTreeKey& o);

  std::array<uint8_t, kKeyBufferSize> bytes_;
};

class ExtentsOverflowFileKey : public SpecialFileWithBTreeKey {
 public:
  ExtentsOverflowFileKey(uint8_t forkType, uint32_t fileId, uint32_t startBlock);
  explicit ExtentsOverflowFileKey(const uint8_t* raw);

  uint8_t ForkType() const { return bytes_[2]; }
  uint32_t FileId() const;
  uint32_t StartBlock() const;

  int Compare(const ExtentsOverflowFileKey& o) const;
  HFSPLUS_KEY_ORDER_OPERATORS(ExtentsOverflowFileKey)
};

class CatalogFileKey : public SpecialFileWithBTreeKey {
 public:
  explicit CatalogFileKey(uint32_t parentId);
  // name: `length` big-endian units.
  CatalogFileKey(uint32_t parentId, uint16_t length, const uint8_t* name);
  explicit CatalogFileKey(const uint8_t* raw);

  uint32_t ParentId() const;
  uint16_t NameLength() const;
  const uint8_t* Name() const { return bytes_.data() + 8; }
};

// The catalog order of HFS+ volumes: names folded to lower case, with the
// units the order ignores left out.
class CatalogFileCaseInsensitiveKey : public CatalogFileKey {
 public:
  using CatalogFileKey::CatalogFileKey;
  int Compare(const CatalogFileKey& o) const;
  HFSPLUS_KEY_ORDER_OPERATORS(CatalogFileKey)
};

// The catalog order of HFSX volumes that compare names unit by unit.
class CatalogFileBinaryKey : public CatalogFileKey {
 public:
  using CatalogFileKey::CatalogFileKey;
  int Compare(const CatalogFileKey& o) const;
  HFSPLUS_KEY_ORDER_OPERATORS(CatalogFileKey)
};

class AttributeFileKey : public SpecialFileWithBTreeKey {
 public:
  AttributeFileKey(uint32_t fileId, uint32_t startBlock, uint16_t length, const uint8_t* name);
  explicit AttributeFileKey(const uint8_t* raw);

  uint32_t FileId() const;
  uint32_t StartBlock() const;
  uint16_t NameLength() const;
  const uint8_t* Name() const { return bytes_.data() + 14; }
};

class AttributeFileCaseSensitiveKey : public AttributeFileKey {
 public:
  using AttributeFileKey::AttributeFileKey;
  int Compare(const AttributeFileKey& o) const;
  HFSPLUS_KEY_ORDER_OPERATORS(AttributeFileKey)
};

struct KeyAndNodeIndexRecord {
  SpecialFileWithBTreeKey key;
  uint32_t node = 0xFFFFFFFF;
};

}  // namespace hfsplus
