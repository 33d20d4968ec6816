#pragma once
// One node of a B-tree over the bytes the node cache lends it. The image
// stays big-endian; every access converts, and every size read from the
// offset table is held to the node before it is used.
#include <cstdint>
#include <memory>

#include "fsdrivers/hfsplus/btree/btree_keys.h"

namespace hfsplus {

class RecordBufferArray;

constexpr int8_t kLeafNode = -1;
constexpr int8_t kIndexNode = 0;
constexpr int8_t kHeaderNode = 1;
constexpr int8_t kMapNode = 2;
constexpr uint16_t kNodeDescriptorSize = 14;

// How a tree's keys give their size.
enum class KeyStyle : uint8_t {
  kFixed,            // extents overflow keys: always 12 bytes
  kLengthPrefixed,   // catalog and attributes keys: key length + 2
};

// What the tree knows of a node without reading it again.
struct NodeBlockDescription {
  uint32_t node = 0;
  uint32_t forwardLink = 0;
  uint32_t backwardLink = 0;
  int8_t kind = 0;
  uint8_t height = 0;
  KeyAndNodeIndexRecord first;
  KeyAndNodeIndexRecord last;
};

class NodeBlock {
 public:
  NodeBlock(uint16_t nodeSize, KeyStyle keys);
  virtual ~NodeBlock();
  NodeBlock(const NodeBlock&) = delete;
  NodeBlock& operator=(const NodeBlock&) = delete;

  void AttachBuffer(uint8_t* buffer);
  void DetachBuffer();
  bool HasBuffer() const { return data_ != nullptr; }
  uint8_t* GetRawData();
  uint16_t NodeSize() const { return nodeSize_; }

  void SetValid(bool valid) { valid_ = valid; }
  bool IsValid() const { return valid_; }
  bool IsDirty() const { return dirty_; }
  void SetDirty(bool dirty) { dirty_ = dirty; }

  // The descriptor and offset table hold together: the kind is known, the
  // offsets rise from 14 and end before the table. Run on every read.
  void CheckLayout() const;

  void InitDescriptor(int8_t kind, uint32_t backwardLink, uint32_t forwardLink, uint8_t height);
  uint8_t* GetDescriptor();
  uint32_t GetForwardLink() const;
  uint32_t GetBackwardLink() const;
  void SetForwardLink(uint32_t link);
  void SetBackwardLink(uint32_t link);
  int8_t GetKind() const;
  uint8_t GetHeight() const;
  uint16_t GetRecordCount() const;
  uint8_t* GetRecord(uint16_t index);
  uint16_t GetRecordLength(uint16_t index) const;
  uint16_t GetFreeSpace() const;

  uint8_t* GetKey(uint16_t index) { return GetRecord(index); }
  uint8_t* GetFirstKey() { return GetRecord(0); }
  uint16_t GetKeyLength(uint16_t index) const;
  uint16_t GetFirstKeyLength() const { return GetKeyLength(0); }
  // Record data behind the key, at its even-padded length.
  uint8_t* GetRecordData(uint16_t index);
  uint16_t GetRecordDataLength(uint16_t index) const;

  NodeBlockDescription& GetDescription();
  bool HasDescription() const { return description_ != nullptr; }
  void SetDescription(std::unique_ptr<NodeBlockDescription> description) { description_ = std::move(description); }
  void DropDescription() { description_.reset(); }

  bool Fits(uint32_t length) const { return length + 2u <= GetFreeSpace(); }
  void RemoveRecord(uint16_t index);
  void AppendRecordsFrom(RecordBufferArray& buffer);
  void InsertRecordsAt(uint16_t position, RecordBufferArray& buffer);
  uint16_t FindSplitIndex(uint32_t length) const;
  bool CanInsert(uint16_t index, uint32_t length) const;

 private:
  void Require() const;
  uint16_t Offset(uint16_t index) const;
  void SetOffset(uint16_t index, uint16_t value);
  uint16_t FreeOffset() const { return Offset(GetRecordCount()); }
  void SetRecordCount(uint16_t count);

  uint8_t* data_ = nullptr;
  uint16_t nodeSize_;
  KeyStyle keys_;
  std::unique_ptr<NodeBlockDescription> description_;
  bool dirty_ = false;
  bool valid_ = false;
};

// key + a pad byte for an odd key, data + a pad byte for odd data.
uint32_t GetPaddedRecordSize(uint32_t keyLength, uint32_t dataLength);
// Refused with 0x40006 before the destination is touched when too small.
void BuildRecord(uint8_t* destination, uint32_t size, const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                 uint32_t dataLength);

}  // namespace hfsplus
