/*
 * Gives every kind of tree node one implementation behind several narrow interfaces. Each view
 * declares the accessors its tree needs and adds the key and data arithmetic of its record format,
 * while NodeBlock overrides the shared accessors once for all views. Records are found through the
 * offset table at the end of the buffer, so the record calls need a buffer that is attached and
 * marked loaded. Apart from record removal, code that changes node bytes has to set the modified
 * flag itself.
 */
#pragma once
// One in-memory B-tree node over a buffer lent by the node cache, with the
// views the trees use it through: header and map nodes, extents overflow,
// catalog and attributes nodes. The node hands out pointers into the raw
// big-endian bytes; callers swap. Node descriptions outlive the buffers.
#include <cstdint>

#include "common/endian.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "resizer/hfsplus/containers/buffers.h"
#include "resizer/hfsplus/containers/pools.h"

namespace resizer {
namespace hfsplus {

// Also the offset of the first record in a node.
constexpr uint32_t kNodeDescriptorBytes = 14;
// The kinds are signed and run without a gap from -1 to 2, which the range check in
// InitNodeDescriptor relies on. On disk a leaf's kind is the byte 0xFF.
constexpr int8_t kLeafNode = -1;
constexpr int8_t kIndexNode = 0;
constexpr int8_t kHeaderNode = 1;
constexpr int8_t kMapNode = 2;
constexpr uint32_t kHeaderRecordBytes = 106;

// Holds the links as host integers, unlike the node's own bytes. A link of 0 means no neighbour,
// since node 0 is the tree's header node.
struct NodeBlockDescription {
  virtual ~NodeBlockDescription() = default;
  uint32_t nodeNumber = 0;
  uint32_t fLink = 0;
  uint32_t bLink = 0;
  int8_t kind = 0;
  uint8_t height = 0;
};

// The limits hold their own copies of the key bytes, so they stay readable once the node's buffer
// is gone.
struct SpecialFileWithBTreeNodeDescription : NodeBlockDescription {
  NodeKeyLimits<KeyAndNodeIndexRecord> keyLimits;
};

struct RecordPosition {
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  RecordPosition() = default;
  RecordPosition(uint32_t n, uint32_t i) : node(n), index(i) {}
  // Both parts must be unset: node 5 with index kNone is not empty. Record indexes are 16-bit, so
  // an index of 0xFFFF or more counts as none.
  bool IsEmpty() const { return node == kNone && index >= 0xFFFF; }
  void Clear() { node = index = kNone; }
  uint32_t node = kNone;
  uint32_t index = kNone;
};

// Record size of a key and data, each padded to even.
uint32_t RecordSize(uint32_t keySize, uint32_t dataSize);
// Key, pad, data, pad into a zeroed buffer; refuses a record too large.
void BuildRecord(uint8_t* buffer, uint32_t bufferSize, const uint8_t* key, uint32_t keySize, const uint8_t* data,
                 uint32_t dataSize);
// Where the data of a record with this key begins.
inline uint32_t DataOffsetAfterKey(uint16_t keyLength) { return keyLength + 2u + (keyLength & 1u); }

class HeaderNodeBlock {
 public:
  virtual ~HeaderNodeBlock() = default;
  virtual uint8_t* GetNodeDescriptor() = 0;
  virtual bool IsModified() const = 0;
  virtual void SetModified(bool modified) = 0;
  virtual uint8_t* GetRecord(uint16_t i) = 0;
  virtual uint16_t GetRecordSize(uint16_t i) = 0;
};

class MapNodeBlock {
 public:
  virtual ~MapNodeBlock() = default;
  virtual uint8_t* GetNodeDescriptor() = 0;
  virtual void SetModified(bool modified) = 0;
  virtual uint8_t* GetRecord(uint16_t i) = 0;
  virtual uint16_t GetRecordSize(uint16_t i) = 0;
};

// A virtual base, so that a node which is both an index and a leaf view has one copy of it and
// converts to it without ambiguity.
class ExtentsOverflowFileAbstractNode {
 public:
  virtual ~ExtentsOverflowFileAbstractNode() = default;
  virtual uint8_t* GetKey(uint16_t i) = 0;
  virtual uint8_t* GetFirstKey() = 0;
  virtual uint32_t GetFirstKeySize() = 0;
  virtual uint8_t* GetNodeDescriptor() = 0;
  virtual uint8_t* GetRecord(uint16_t i) = 0;
};

class ExtentsOverflowFileIndexNode : public virtual ExtentsOverflowFileAbstractNode {
 public:
  virtual uint16_t GetFreeSpace() = 0;
  // Extent keys have a fixed size: 2 length bytes and kExtentKeyLength (10) give 12, which is
  // even, so no pad comes before the data.
  uint8_t* GetChildPointer(uint16_t i) { return GetRecord(i) + 12; }
  // 16 bytes are one index record: the 12-byte key and a 4-byte child node number.
  bool IsFull() { return GetFreeSpace() < 16; }
};

class ExtentsOverflowFileLeafNode : public virtual ExtentsOverflowFileAbstractNode {
 public:
  virtual uint16_t GetRecordsCount() = 0;
  virtual uint16_t GetRecordSize(uint16_t i) = 0;
  virtual uint16_t GetFreeSpace() = 0;
  uint8_t* GetExtentRecord(uint16_t i) { return GetRecord(i) + 12; }
  // 76 bytes are the 12-byte key and eight extent descriptors of 8 bytes each.
  bool IsFull() { return GetFreeSpace() < 76; }
};

class ExtentsOverflowFileNode : public ExtentsOverflowFileIndexNode, public ExtentsOverflowFileLeafNode {
 public:
  uint8_t* GetKey(uint16_t i) override { return GetRecord(i); }
  uint8_t* GetFirstKey() override { return GetRecord(0); }
  // Constant, so unlike GetFirstKey it does not touch the buffer and gives an answer for an empty
  // node too.
  uint32_t GetFirstKeySize() override { return 12; }
  virtual SpecialFileWithBTreeNodeDescription& GetDescription() = 0;
  uint16_t GetRecordsCount() override = 0;
  virtual void SetModified(bool modified) = 0;
};

class CatalogFileAbstractNode {
 public:
  virtual ~CatalogFileAbstractNode() = default;
  virtual uint8_t* GetKey(uint16_t i) = 0;
  virtual uint8_t* GetFirstKey() = 0;
  virtual uint32_t GetFirstKeySize() = 0;
  virtual uint8_t* GetNodeDescriptor() = 0;
  virtual uint8_t* GetRecord(uint16_t i) = 0;
  // Catalog keys vary in length, so the data offset is worked out from each record's own key
  // length: a length of 12 puts the data at 14, a length of 11 at 14 as well, after one pad byte.
  uint8_t* GetRecordData(uint16_t i) {
    uint8_t* record = GetRecord(i);
    return record + DataOffsetAfterKey(Common::GetBE16(record));
  }
};

class CatalogFileIndexNode : public virtual CatalogFileAbstractNode {
 public:
  virtual uint16_t GetFreeSpace() = 0;
  uint8_t* GetChildPointer(uint16_t i) { return GetRecordData(i); }
  // 522 bytes are the longest key, 518 with its length field, and a 4-byte child number.
  bool IsFull() { return GetFreeSpace() < 522; }
};

class CatalogFileLeafNode : public virtual CatalogFileAbstractNode {
 public:
  virtual uint16_t GetRecordsCount() = 0;
  virtual bool IsModified() const = 0;
  virtual void SetModified(bool modified) = 0;
  virtual uint32_t GetForwardLink() = 0;
  virtual uint16_t GetRecordSize(uint16_t i) = 0;
  virtual uint16_t GetFreeSpace() = 0;
  // What is left of the record after the key and its pad: a 262-byte record with key length 12 has
  // 262 - 14 = 248. Data of odd size is counted with its own pad byte. The key must lie inside the
  // record, or the unsigned subtraction wraps.
  uint32_t GetRecordDataSize(uint16_t i) {
    const uint32_t keySize = Common::GetBE16(GetRecord(i)) + 2u;
    return GetRecordSize(i) - keySize - (keySize & 1u);
  }
  // 1038 bytes are the longest key, 518, and the longest thread record, 520.
  bool IsFull() { return GetFreeSpace() < 1038; }
};

class CatalogFileNode : public CatalogFileIndexNode, public CatalogFileLeafNode {
 public:
  uint8_t* GetKey(uint16_t i) override { return GetRecord(i); }
  uint8_t* GetFirstKey() override { return GetRecord(0); }
  // Reads record 0, so the node must hold at least one record; NodeBlock's GetRecord throws
  // otherwise.
  uint32_t GetFirstKeySize() override { return Common::GetBE16(GetRecord(0)) + 2u; }
  virtual SpecialFileWithBTreeNodeDescription& GetDescription() = 0;
};

// Has no index counterpart and no virtual base; its key and data helpers are plain functions over
// GetRecord.
class AttributesFileLeafNode {
 public:
  virtual ~AttributesFileLeafNode() = default;
  virtual uint16_t GetRecordsCount() = 0;
  virtual uint8_t* GetNodeDescriptor() = 0;
  virtual void SetModified(bool modified) = 0;
  virtual bool IsModified() const = 0;
  virtual uint32_t GetForwardLink() = 0;
  virtual uint8_t* GetRecord(uint16_t i) = 0;
  virtual uint16_t GetRecordSize(uint16_t i) = 0;
  virtual uint16_t GetFreeSpace() = 0;
  uint8_t* GetKey(uint16_t i) { return GetRecord(i); }
  uint8_t* GetFirstKey() { return GetRecord(0); }
  uint32_t GetFirstKeySize() { return Common::GetBE16(GetRecord(0)) + 2u; }
  uint8_t* GetRecordData(uint16_t i) {
    uint8_t* record = GetRecord(i);
    return record + DataOffsetAfterKey(Common::GetBE16(record));
  }
  bool IsFull() { return GetFreeSpace() < 88; }
};

// GetKey, GetFirstKey, GetFirstKeySize and IsFull come from several bases with different record
// formats, so calling them on a NodeBlock is ambiguous; convert to the view of the right tree
// first. The buffer is borrowed and is not freed here.
class NodeBlock : public HeaderNodeBlock,
                  public MapNodeBlock,
                  public ExtentsOverflowFileNode,
                  public CatalogFileNode,
                  public AttributesFileLeafNode {
 public:
  explicit NodeBlock(uint16_t nodeSize);
  ~NodeBlock() override;
  NodeBlock(const NodeBlock&) = delete;
  NodeBlock& operator=(const NodeBlock&) = delete;

  uint8_t* GetNodeDescriptor() override;
  bool IsModified() const override { return modified_; }
  void SetModified(bool modified) override { modified_ = modified; }
  uint8_t* GetRecord(uint16_t i) override;
  uint16_t GetRecordSize(uint16_t i) override;
  uint16_t GetRecordsCount() override;
  uint32_t GetForwardLink() override;
  uint16_t GetFreeSpace() override;
  SpecialFileWithBTreeNodeDescription& GetDescription() override;

  void AttachBuffer(uint8_t* buffer);
  void DetachBuffer();
  uint8_t* GetBuffer() const;
  // Set this once the attached buffer holds a node's bytes. Attaching or detaching a buffer resets
  // it.
  void SetLoaded(bool loaded) { loaded_ = loaded; }
  bool IsLoaded() const { return loaded_; }
  void SetDescription(SpecialFileWithBTreeNodeDescription* description) { description_.Reset(description); }
  bool HasDescription() const { return !description_.IsEmpty(); }

  void InitNodeDescriptor(int8_t kind, uint32_t bLink, uint32_t fLink, uint8_t height);
  uint8_t* GetOffsetEntry(uint16_t i);
  // The entry after the last record's. It exists in an empty node too, where it is entry 0.
  uint8_t* GetFreeSpaceEntry();
  uint8_t* GetFreeSpaceStart();
  uint16_t NodeSize() const { return nodeSize_; }
  bool HasBuffer() const { return buffer_ != nullptr; }

  // Record editing; only RemoveRecord marks the node modified.
  void AppendRecords(RecordBufferArray& queue);
  uint16_t FindSplitIndex(uint32_t size);
  // When this is false, InsertInside moves the records from the index on into a new node.
  bool CanInsertAt(uint32_t index, uint32_t size);
  // The queue may still hold records afterwards; InsertInside passes those on to PlaceOverflow.
  void InsertRecordsAt(uint32_t index, RecordBufferArray& queue);
  void RemoveRecord(uint32_t index);
  // Offsets rising inside the record area, the table clear of them, and
  // for index and leaf nodes every key inside its record: what the editing
  // above relies on in a node read from disk.
  bool IsWellFormed();

 private:
  void CheckUsable() const;
  uint16_t OffsetEntry(uint32_t i) const;

  uint8_t* buffer_ = nullptr;
  uint16_t nodeSize_;
  uint8_t* descriptor_ = nullptr;
  // Points at entry 0, the node's last two bytes, not past the end; later entries lie below it.
  uint8_t* offsetTableEnd_ = nullptr;
  TemplatePtr<SpecialFileWithBTreeNodeDescription> description_;
  // Attaching and detaching leave this flag as it is.
  bool modified_ = false;
  bool loaded_ = false;
};

}  // namespace hfsplus
}  // namespace resizer
