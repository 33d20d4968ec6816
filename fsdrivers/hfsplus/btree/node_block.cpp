/*
 * Edits one B-tree node in place inside a borrowed buffer. Records grow upward from byte 14, while
 * a table of 16-bit offsets grows downward from the end of the node; entry i gives the start of
 * record i, and the entry after the last record gives the start of free space. A buffer is
 * attached first, then filled by the caller or by InitDescriptor, and the descriptor and record
 * getters refuse until the node is marked valid. Inserting and removing shift record bytes and
 * table entries together and set the dirty flag. Records that find no room are left in, or moved
 * to, the RecordBufferArray for the caller to place.
 */
#include "fsdrivers/hfsplus/btree/node_block.h"

#include <cstring>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/errors.h"
#include "fsdrivers/hfsplus/btree/nodes_cache.h"

namespace hfsplus {

NodeBlock::NodeBlock(uint16_t nodeSize, KeyStyle keys) : nodeSize_(nodeSize), keys_(keys) {
  if (nodeSize_ < 512) HFSPLUS_NOT_SUPPORTED();
}

NodeBlock::~NodeBlock() { DetachBuffer(); }

// The buffer stays the caller's and must hold nodeSize_ bytes. The node is left not valid, so its
// getters refuse until InitDescriptor or SetValid(true) has run.
void NodeBlock::AttachBuffer(uint8_t* buffer) {
  if (!buffer) HFSPLUS_NOT_SUPPORTED();
  DetachBuffer();
  std::memset(buffer, 0, nodeSize_);
  data_ = buffer;
}

// Zeroes the lent buffer before letting go of it, so unsaved changes are lost and the buffer must
// still exist at this point.
void NodeBlock::DetachBuffer() {
  if (data_) std::memset(data_, 0, nodeSize_);
  data_ = nullptr;
  valid_ = false;
}

uint8_t* NodeBlock::GetRawData() {
  if (!data_) HFSPLUS_NOT_SUPPORTED();
  return data_;
}

void NodeBlock::Require() const {
  if (!data_ || !valid_) HFSPLUS_NOT_SUPPORTED();
}

// Entry 0 is the last two bytes of the node: in a 4096-byte node entry 0 is at 4094 and entry 3 at
// 4088. The check keeps the entry clear of the descriptor; the value read is left to the callers
// to check.
uint16_t NodeBlock::Offset(uint16_t index) const {
  const uint32_t at = 2u * (index + 1u);
  if (at + kNodeDescriptorSize > nodeSize_) HFSPLUS_CORRUPTED();
  return Common::GetBE16(data_ + nodeSize_ - at);
}

void NodeBlock::SetOffset(uint16_t index, uint16_t value) {
  const uint32_t at = 2u * (index + 1u);
  if (at + kNodeDescriptorSize > nodeSize_) HFSPLUS_CORRUPTED();
  Common::PutBE16(data_ + nodeSize_ - at, value);
}

void NodeBlock::SetRecordCount(uint16_t count) { Common::PutBE16(data_ + 10, count); }

// Needs a buffer but not the valid flag, so it can judge a fresh image before anything trusts it.
void NodeBlock::CheckLayout() const {
  if (!data_) HFSPLUS_NOT_SUPPORTED();
  const int8_t kind = static_cast<int8_t>(data_[8]);
  if (kind < kLeafNode || kind > kMapNode) HFSPLUS_CORRUPTED();
  const uint32_t count = Common::GetBE16(data_ + 10);
  // One entry more than there are records, for the free-space offset. With 3 records in a 512-byte
  // node the table takes 8 bytes, so no offset may exceed 504.
  const uint32_t table = 2u * (count + 1);
  if (kNodeDescriptorSize + table > nodeSize_) HFSPLUS_CORRUPTED();
  uint32_t previous = kNodeDescriptorSize;
  if (Common::GetBE16(data_ + nodeSize_ - 2) != kNodeDescriptorSize) HFSPLUS_CORRUPTED();
  for (uint32_t i = 1; i <= count; ++i) {
    const uint32_t offset = Common::GetBE16(data_ + nodeSize_ - 2 * (i + 1));
    // Equal neighbours pass, so an empty record is accepted; the last round checks the free-space
    // offset.
    if (offset < previous || offset > nodeSize_ - table) HFSPLUS_CORRUPTED();
    previous = offset;
  }
}

void NodeBlock::InitDescriptor(int8_t kind, uint32_t backwardLink, uint32_t forwardLink, uint8_t height) {
  if (kind < kLeafNode || kind > kMapNode) HFSPLUS_CORRUPTED();
  if (!data_) HFSPLUS_NOT_SUPPORTED();
  Common::PutBE32(data_, forwardLink);
  Common::PutBE32(data_ + 4, backwardLink);
  data_[8] = static_cast<uint8_t>(kind);
  data_[9] = height;
  // SetRecordCount and SetOffset do not ask for a valid node, which lets them run before the flag
  // is set. With no records, entry 0 is the free-space offset.
  SetRecordCount(0);
  SetOffset(0, kNodeDescriptorSize);
  valid_ = true;
  dirty_ = true;
}

uint8_t* NodeBlock::GetDescriptor() {
  Require();
  return data_;
}

uint32_t NodeBlock::GetForwardLink() const {
  Require();
  return Common::GetBE32(data_);
}

uint32_t NodeBlock::GetBackwardLink() const {
  Require();
  return Common::GetBE32(data_ + 4);
}

void NodeBlock::SetForwardLink(uint32_t link) {
  Require();
  Common::PutBE32(data_, link);
  dirty_ = true;
}

void NodeBlock::SetBackwardLink(uint32_t link) {
  Require();
  Common::PutBE32(data_ + 4, link);
  dirty_ = true;
}

int8_t NodeBlock::GetKind() const {
  Require();
  return static_cast<int8_t>(data_[8]);
}

uint8_t NodeBlock::GetHeight() const {
  Require();
  return data_[9];
}

uint16_t NodeBlock::GetRecordCount() const {
  Require();
  return Common::GetBE16(data_ + 10);
}

uint8_t* NodeBlock::GetRecord(uint16_t index) {
  if (index >= GetRecordCount()) HFSPLUS_NOT_FOUND();
  const uint16_t offset = Offset(index);
  if (offset < kNodeDescriptorSize || offset >= nodeSize_) HFSPLUS_CORRUPTED();
  return data_ + offset;
}

uint16_t NodeBlock::GetRecordLength(uint16_t index) const {
  if (index >= GetRecordCount()) HFSPLUS_NOT_FOUND();
  // The entry at index + 1 exists even for the last record, where it is the free-space offset.
  const uint16_t start = Offset(index), end = Offset(static_cast<uint16_t>(index + 1));
  if (end < start || end > nodeSize_) HFSPLUS_CORRUPTED();
  return static_cast<uint16_t>(end - start);
}

uint16_t NodeBlock::GetFreeSpace() const {
  const uint32_t count = GetRecordCount();
  // Counts the table with its free-space entry. An empty 512-byte node has 512 - 14 - 2 = 496
  // bytes free, and Fits then allows a record of up to 494, since each record also needs its own
  // entry.
  const uint32_t used = FreeOffset() + 2u * count + 2u;
  if (used > nodeSize_) HFSPLUS_CORRUPTED();
  return static_cast<uint16_t>(nodeSize_ - used);
}

uint16_t NodeBlock::GetKeyLength(uint16_t index) const {
  const uint16_t length = GetRecordLength(index);
  uint32_t key = 12;
  if (keys_ == KeyStyle::kLengthPrefixed) {
    if (length < 2) HFSPLUS_CORRUPTED();
    // The stored length leaves out its own two bytes: a prefix of 6 means a key of 8 bytes.
    key = Common::GetBE16(data_ + Offset(index)) + 2u;
  }
  if (key > length) HFSPLUS_CORRUPTED();
  return static_cast<uint16_t>(key);
}

uint8_t* NodeBlock::GetRecordData(uint16_t index) {
  const uint32_t key = GetKeyLength(index);
  // Data starts at an even distance from the record's start: a key of 9 bytes puts it at 10.
  const uint32_t at = key + (key & 1);
  if (at > GetRecordLength(index)) HFSPLUS_CORRUPTED();
  return GetRecord(index) + at;
}

uint16_t NodeBlock::GetRecordDataLength(uint16_t index) const {
  const uint32_t key = GetKeyLength(index);
  const uint32_t at = key + (key & 1);
  const uint32_t length = GetRecordLength(index);
  if (at > length) HFSPLUS_CORRUPTED();
  return static_cast<uint16_t>(length - at);
}

NodeBlockDescription& NodeBlock::GetDescription() {
  if (!description_) HFSPLUS_CORRUPTED();
  return *description_;
}

// Closes the gap and lowers the later offsets. With offsets 14, 34, 64, 100, removing record 1 (30
// bytes) moves 36 bytes from 64 to 34, zeroes 70 to 99 and leaves offsets 14, 34, 70.
void NodeBlock::RemoveRecord(uint16_t index) {
  const uint16_t count = GetRecordCount();
  if (count == 0 || index >= count) HFSPLUS_CORRUPTED();
  const uint16_t length = GetRecordLength(index);
  const uint16_t offset = Offset(index), freeOffset = FreeOffset();
  std::memmove(data_ + offset, data_ + offset + length, freeOffset - offset - length);
  std::memset(data_ + freeOffset - length, 0, length);
  // Runs upward so that entry j + 1 is read before it is overwritten. The last round moves the
  // free-space offset down one entry, and its old place is cleared below.
  for (uint16_t j = index; j < count; ++j) SetOffset(j, static_cast<uint16_t>(Offset(static_cast<uint16_t>(j + 1)) - length));
  SetOffset(count, 0);
  SetRecordCount(static_cast<uint16_t>(count - 1));
  dirty_ = true;
}

// Takes records from the front of the buffer until one does not fit; that one and those behind it
// stay there in order.
void NodeBlock::AppendRecordsFrom(RecordBufferArray& buffer) {
  Require();
  while (buffer.GetRecordCount() > 0) {
    const PointerAndLength record = buffer.GetRecord(0);
    if (!Fits(record.length)) break;
    // Both are read before the count is raised, because FreeOffset looks up the entry that the
    // count selects. That entry already holds the new record's start, so only the next one has to
    // be written.
    const uint16_t count = GetRecordCount(), at = FreeOffset();
    std::memcpy(data_ + at, record.pointer, record.length);
    SetRecordCount(static_cast<uint16_t>(count + 1));
    SetOffset(static_cast<uint16_t>(count + 1), static_cast<uint16_t>(at + record.length));
    // Must follow the copy, since removal zeroes the slot the record points into.
    buffer.RemoveAt(0);
    dirty_ = true;
  }
}

// Finds the highest index from which the tail must leave to make room for length bytes. With three
// records of 100, 20 bytes free and a length of 150, dropping record 2 gives 120 and dropping
// record 1 as well gives 220, so the answer is 1. The new offset entry needs no count here, as at
// least one entry leaves with the tail. An empty node gives 0xFFFF.
uint16_t NodeBlock::FindSplitIndex(uint32_t length) const {
  const uint16_t count = GetRecordCount();
  if (count == 0) return 0xFFFF;
  const uint32_t free = GetFreeSpace();
  uint32_t sum = 0;
  for (int32_t i = count - 1; i >= 0; --i) {
    sum += GetRecordLength(static_cast<uint16_t>(i));
    if (length <= free + sum) return static_cast<uint16_t>(i);
  }
  HFSPLUS_CORRUPTED();
}

bool NodeBlock::CanInsert(uint16_t index, uint32_t length) const {
  const uint16_t count = GetRecordCount();
  if (index >= count) return Fits(length);
  // No split point at all: the record would not fit even alone.
  uint32_t all = GetFreeSpace();
  for (uint16_t i = 0; i < count; ++i) all += GetRecordLength(i);
  if (length > all) return false;
  // Records from the split index on leave the node, so the new one must go at or before that
  // index. This also holds when no split is needed, as the split index is then the last record.
  return index <= FindSplitIndex(length);
}

void NodeBlock::InsertRecordsAt(uint16_t position, RecordBufferArray& buffer) {
  if (position >= GetRecordCount()) HFSPLUS_CORRUPTED();
  // Fixed before the loop because a split appends the node's own tail to the buffer; without this
  // bound those records would be put back in.
  const uint32_t records = buffer.GetRecordCount();
  for (uint32_t placed = 0; placed < records && buffer.GetRecordCount() > 0; ++placed) {
    const uint16_t at = static_cast<uint16_t>(position + placed);
    uint16_t count = GetRecordCount();
    // After a split the new record can end up last in the node. What remains in the buffer then
    // belongs behind it and is left for the caller.
    if (count == at) break;
    const PointerAndLength record = buffer.GetRecord(0);
    const uint16_t length = record.length;
    if (!Fits(length)) {
      if (!CanInsert(at, length)) break;
      const uint16_t split = FindSplitIndex(length);
      if (split < at) HFSPLUS_CORRUPTED();
      // The tail moves to the buffer, in order, behind the records to place.
      for (uint16_t j = split; j < count; ++j) buffer.Append(GetRecord(j), GetRecordLength(j));
      const uint16_t from = Offset(split), to = FreeOffset();
      // The entry at split keeps its value and becomes the free-space offset of the shortened
      // node.
      std::memset(data_ + from, 0, to - from);
      for (uint16_t j = static_cast<uint16_t>(split + 1); j <= count; ++j) SetOffset(j, 0);
      SetRecordCount(split);
      count = split;
      if (!Fits(length)) HFSPLUS_CORRUPTED();
    }
    const PointerAndLength again = buffer.GetRecord(0);
    const uint16_t offset = Offset(at), freeOffset = FreeOffset();
    std::memmove(data_ + offset + length, data_ + offset, freeOffset - offset);
    std::memcpy(data_ + offset, again.pointer, length);
    // Runs downward so that entry j - 1 is read before it changes. Inserting 10 bytes at index 1
    // into offsets 14, 34, 64 gives 14, 34, 44, 74.
    for (int32_t j = count + 1; j > at; --j)
      SetOffset(static_cast<uint16_t>(j), static_cast<uint16_t>(Offset(static_cast<uint16_t>(j - 1)) + length));
    SetRecordCount(static_cast<uint16_t>(count + 1));
    buffer.RemoveAt(0);
    dirty_ = true;
  }
}

// A key of 9 and data of 5 bytes take 10 + 6 = 16.
uint32_t GetPaddedRecordSize(uint32_t keyLength, uint32_t dataLength) {
  return keyLength + (keyLength & 1) + dataLength + (dataLength & 1);
}

void BuildRecord(uint8_t* destination, uint32_t size, const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                 uint32_t dataLength) {
  if (GetPaddedRecordSize(keyLength, dataLength) > size) HFSPLUS_NO_MEMORY();
  // Clears pad bytes and any surplus at the end, so no old memory reaches the node.
  std::memset(destination, 0, size);
  if (keyLength) std::memcpy(destination, key, keyLength);
  if (dataLength) std::memcpy(destination + keyLength + (keyLength & 1), data, dataLength);
}

}  // namespace hfsplus
