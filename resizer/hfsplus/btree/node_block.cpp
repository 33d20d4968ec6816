/*
 * Lays out records and reads a node's descriptor and offset table. Records grow up from the
 * descriptor, while 16-bit offsets grow down from the node's last two bytes, one per record and
 * one more for the start of free space. A buffer is attached first, then filled and marked loaded;
 * until then the record accessors throw.
 */
#include "resizer/hfsplus/btree/node_block.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {
namespace hfsplus {

// A 13-byte key with 4 data bytes takes 14 + 4 = 18.
uint32_t RecordSize(uint32_t keySize, uint32_t dataSize) { return ((keySize + 1) & ~1u) + ((dataSize + 1) & ~1u); }

void BuildRecord(uint8_t* buffer, uint32_t bufferSize, const uint8_t* key, uint32_t keySize, const uint8_t* data,
                 uint32_t dataSize) {
  if (RecordSize(keySize, dataSize) > bufferSize) ThrowNoFreeSpace();
  // Clearing first leaves zeros in the pad bytes and in any space past the record.
  std::memset(buffer, 0, bufferSize);
  std::memcpy(buffer, key, keySize);
  std::memcpy(buffer + ((keySize + 1) & ~1u), data, dataSize);
}

NodeBlock::NodeBlock(uint16_t nodeSize) : nodeSize_(nodeSize) {}

NodeBlock::~NodeBlock() = default;

void NodeBlock::CheckUsable() const {
  if (buffer_ == nullptr || offsetTableEnd_ == nullptr)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node buffer is not set");
  if (!loaded_) ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node is not loaded to buffer");
}

// Entry i lies at nodeSize - 2 - 2i: entry 3 of a 4096-byte node is at 4088. The index is not
// checked here, so callers bound it by the record count.
uint16_t NodeBlock::OffsetEntry(uint32_t i) const { return Common::GetBE16(offsetTableEnd_ - 2 * i); }

uint8_t* NodeBlock::GetNodeDescriptor() {
  CheckUsable();
  return descriptor_;
}

uint16_t NodeBlock::GetRecordsCount() {
  CheckUsable();
  return Common::GetBE16(descriptor_ + 10);
}

uint32_t NodeBlock::GetForwardLink() {
  CheckUsable();
  return Common::GetBE32(descriptor_);
}

uint8_t* NodeBlock::GetOffsetEntry(uint16_t i) {
  if (i >= GetRecordsCount()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record offset");
  return offsetTableEnd_ - 2 * i;
}

uint8_t* NodeBlock::GetFreeSpaceEntry() { return offsetTableEnd_ - 2 * GetRecordsCount(); }

uint8_t* NodeBlock::GetFreeSpaceStart() { return buffer_ + Common::GetBE16(GetFreeSpaceEntry()); }

uint8_t* NodeBlock::GetRecord(uint16_t i) {
  if (i >= GetRecordsCount()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record offset");
  return buffer_ + OffsetEntry(i);
}

uint16_t NodeBlock::GetRecordSize(uint16_t i) {
  if (i >= GetRecordsCount()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record offset");
  // For the last record, entry i + 1 is the free space entry. Offsets 14 and 32 give 18 bytes.
  return static_cast<uint16_t>(OffsetEntry(i + 1u) - OffsetEntry(i));
}

uint16_t NodeBlock::GetFreeSpace() {
  const uint16_t count = GetRecordsCount();
  // An empty 4096-byte node uses 14 + 0 + 2 = 16 bytes, which leaves 4080. A new record also costs
  // a 2-byte entry, which InsertQueued adds to its size.
  const uint16_t used = static_cast<uint16_t>(OffsetEntry(count) + 2u * count + 2u);
  if (used > nodeSize_) ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node content is corrupted");
  return static_cast<uint16_t>(nodeSize_ - used);
}

SpecialFileWithBTreeNodeDescription& NodeBlock::GetDescription() { return description_.Get(); }

void NodeBlock::AttachBuffer(uint8_t* buffer) {
  if (buffer == nullptr) ThrowNullPointer();
  // Wipes the buffer held before and resets the loaded flag, so node bytes have to be put in after
  // attaching.
  DetachBuffer();
  buffer_ = buffer;
  std::memset(buffer_, 0, nodeSize_);
  descriptor_ = buffer_;
  offsetTableEnd_ = buffer_ + nodeSize_ - 2;
}

void NodeBlock::DetachBuffer() {
  if (buffer_ != nullptr) std::memset(buffer_, 0, nodeSize_);
  buffer_ = nullptr;
  descriptor_ = nullptr;
  offsetTableEnd_ = nullptr;
  loaded_ = false;
}

uint8_t* NodeBlock::GetBuffer() const {
  if (buffer_ == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node buffer is not set");
  return buffer_;
}

void NodeBlock::InitNodeDescriptor(int8_t kind, uint32_t bLink, uint32_t fLink, uint8_t height) {
  if (kind < kLeafNode || kind > kMapNode) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid node kind");
  // Needs only an attached buffer, so a node can be set up before it is marked loaded.
  uint8_t* d = GetBuffer();
  Common::PutBE32(d, fLink);
  Common::PutBE32(d + 4, bLink);
  d[8] = static_cast<uint8_t>(kind);
  d[9] = height;
  Common::PutBE16(d + 10, 0);
  // With no records, entry 0 is the free space entry, so the first record will start right after
  // the descriptor.
  Common::PutBE16(offsetTableEnd_, kNodeDescriptorBytes);
}

}  // namespace hfsplus
}  // namespace resizer
