// Record insertion and deletion. Every node an edit may need is secured
// first (EnsureRoom), and a split fills the new node before any record
// leaves the old one's image, so no failure leaves a child unnamed.
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/btree.h"
#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

namespace {

std::vector<uint8_t> Copy(NodeBlock& node, uint16_t i) {
  const uint8_t* r = node.GetRecord(i);
  return std::vector<uint8_t>(r, r + node.GetRecordLength(i));
}

void Refill(NodeBlock& node, const std::vector<std::vector<uint8_t>>& records, size_t from, size_t to) {
  const uint32_t forward = node.GetForwardLink(), backward = node.GetBackwardLink();
  const int8_t kind = node.GetKind();
  const uint8_t height = node.GetHeight();
  std::memset(node.GetRawData(), 0, node.NodeSize());
  node.InitDescriptor(kind, backward, forward, height);
  RecordBufferArray one(1, node.NodeSize());
  for (size_t i = from; i < to; ++i) {
    one.Append(records[i].data(), static_cast<uint16_t>(records[i].size()));
    node.AppendRecordsFrom(one);
    if (one.GetRecordCount() != 0) HFSPLUS_CORRUPTED();
  }
  node.SetDirty(true);
}

uint32_t Room(uint16_t nodeSize) { return nodeSize - kNodeDescriptorSize - 2u; }

}  // namespace

template <typename Edit>
auto BTree::RunEdit(Edit edit) -> decltype(edit()) {
  if (editing_) return edit();
  // Orders asked for by one edit may go against the next one's: each edit
  // that asked for one is written back before another starts.
  if (!writeOrder_.empty()) Flush();
  if (changeHook_ && !file_.IsReadOnly()) changeHook_();
  ++edits_;
  editing_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{editing_};
  auto result = edit();
  editing_ = false;
  if (!parked_.empty()) Flush();
  return result;
}

std::vector<uint8_t> BTree::IndexRecordFor(uint32_t node) {
  NodeBlock& block = GetNode(node);
  const uint16_t keySize = order_ == KeyOrder::kExtents ? 12 : block.GetFirstKeyLength();
  std::vector<uint8_t> record(GetPaddedRecordSize(keySize, 4));
  uint8_t child[4];
  Common::PutBE32(child, node);
  BuildRecord(record.data(), static_cast<uint32_t>(record.size()), block.GetFirstKey(), keySize, child, 4);
  return record;
}

void BTree::InsertRecord(const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize) {
  RunEdit([&] {
    InsertOne(key, keySize, data, dataSize);
    return true;
  });
}

void BTree::InsertOne(const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize) {
  if (file_.IsReadOnly()) HFSPLUS_READ_ONLY();
  if (!key || keySize != KeySize(key)) HFSPLUS_NOT_SUPPORTED();
  CompareKeys(key, key);  // the key's own layout is checked here
  const uint32_t size = GetPaddedRecordSize(keySize, dataSize);
  // Any full node with this record must split into two that fit.
  if (size + 2u > Room(nodeSize_) / 2) HFSPLUS_NO_MEMORY();
  std::vector<uint8_t> record(size);
  BuildRecord(record.data(), size, key, keySize, data, dataSize);
  EnsureRoom(2u * header_.depth + 2u);
  if (header_.depth == 0) {
    const uint32_t n = AllocateNode(kLeafNode, 1);
    NodeBlock& leaf = GetNode(n);
    RecordBufferArray one(1, static_cast<uint16_t>(size));
    one.Append(record.data(), static_cast<uint16_t>(size));
    leaf.AppendRecordsFrom(one);
    header_.depth = 1;
    header_.root = header_.firstLeaf = header_.lastLeaf = n;
    header_.leafRecords = 1;
    headerDirty_ = true;
    return;
  }
  std::vector<Step> path = Descend(key, 1);
  const Step at = path.back();
  NodeBlock& leaf = GetNode(at.node);
  if (at.index < leaf.GetRecordCount() && (leaf.GetKeyLength(at.index), CompareKeys(leaf.GetKey(at.index), key) == 0))
    ThrowFileError(COMMON_LINE_TAG, Common::kErrFileExists);
  InsertAt(path, path.size() - 1, at.index, record.data(), static_cast<uint16_t>(size));
  ++header_.leafRecords;
  headerDirty_ = true;
}

void BTree::InsertAt(std::vector<Step>& path, size_t d, uint16_t index, const uint8_t* record, uint16_t size) {
  const uint32_t n = path[d].node;
  {
    NodeBlock& block = GetNode(n);
    const uint16_t count = block.GetRecordCount();
    if (index > count) HFSPLUS_CORRUPTED();
    if (block.Fits(size)) {
      RecordBufferArray one(1, size);
      one.Append(record, size);
      if (index == count)
        block.AppendRecordsFrom(one);
      else
        block.InsertRecordsAt(index, one);
      if (one.GetRecordCount() != 0) HFSPLUS_CORRUPTED();
      block.SetDirty(true);
      if (index == 0 && d > 0) FixFirstKey(path, d);
      return;
    }
  }
  // Split: the records with the new one, cut where both halves fit and are
  // closest in size.
  std::vector<std::vector<uint8_t>> records;
  int8_t kind;
  uint8_t height;
  {
    NodeBlock& block = GetNode(n);
    kind = block.GetKind();
    height = block.GetHeight();
    for (uint16_t i = 0; i < block.GetRecordCount(); ++i) records.push_back(Copy(block, i));
  }
  records.insert(records.begin() + index, std::vector<uint8_t>(record, record + size));
  std::vector<uint32_t> before(records.size() + 1, 0);
  for (size_t i = 0; i < records.size(); ++i) before[i + 1] = before[i] + static_cast<uint32_t>(records[i].size()) + 2;
  const uint32_t room = Room(nodeSize_), total = before.back();
  size_t cut = 0;
  uint32_t bestGap = 0xFFFFFFFF;
  for (size_t s = 1; s < records.size(); ++s) {
    const uint32_t left = before[s], right = total - before[s];
    if (left > room || right > room) continue;
    const uint32_t gap = left > right ? left - right : right - left;
    if (gap < bestGap) {
      bestGap = gap;
      cut = s;
    }
  }
  if (cut == 0) HFSPLUS_CORRUPTED();
  const uint32_t m = AllocateNode(kind, height);
  {
    NodeBlock& right = GetNode(m);
    Refill(right, records, cut, records.size());
  }
  uint32_t forward;
  {
    NodeBlock& left = GetNode(n);
    forward = left.GetForwardLink();
    Refill(left, records, 0, cut);
    left.SetForwardLink(m);
  }
  {
    NodeBlock& right = GetNode(m);
    right.SetBackwardLink(n);
    right.SetForwardLink(forward);
  }
  if (forward != 0) {
    NodeBlock& next = GetNode(forward);
    if (next.GetBackwardLink() != n) HFSPLUS_CORRUPTED();
    next.SetBackwardLink(m);
    // The chain takes m in from its far side first.
    WriteBefore(forward, n);
  }
  if (kind == kLeafNode && header_.lastLeaf == n) header_.lastLeaf = m;
  headerDirty_ = true;
  if (d == 0) {
    // The root split: the tree grows a level above both halves.
    const uint32_t r = AllocateNode(kIndexNode, static_cast<uint8_t>(height + 1));
    std::vector<std::vector<uint8_t>> top = {IndexRecordFor(n), IndexRecordFor(m)};
    Refill(GetNode(r), top, 0, 2);
    header_.root = r;
    ++header_.depth;
    return;
  }
  if (index == 0) FixFirstKey(path, d);
  const std::vector<uint8_t> upper = IndexRecordFor(m);
  std::vector<Step> fresh = Descend(GetNode(m).GetFirstKey(), height + 1u);
  // The records that left n are found through their new node before n
  // loses them.
  WriteBefore(fresh.back().node, n);
  InsertAt(fresh, fresh.size() - 1, fresh.back().index, upper.data(), static_cast<uint16_t>(upper.size()));
}

void BTree::FixFirstKey(std::vector<Step>& path, size_t d) {
  const Step parent = path[d - 1];
  const std::vector<uint8_t> record = IndexRecordFor(path[d].node);
  {
    NodeBlock& block = GetNode(parent.node);
    if (parent.index >= block.GetRecordCount()) HFSPLUS_CORRUPTED();
    if (Common::GetBE32(block.GetRecordData(parent.index)) != path[d].node) HFSPLUS_CORRUPTED();
    block.GetKeyLength(parent.index);
    // A lowered key must name the child before it holds records below the
    // old one; a raised one only once the child has lost them.
    const int moved = CompareKeys(record.data(), block.GetKey(parent.index));
    if (moved < 0) WriteBefore(parent.node, path[d].node);
    if (moved > 0) WriteBefore(path[d].node, parent.node);
    if (block.GetRecordLength(parent.index) == record.size()) {
      std::memcpy(block.GetRecord(parent.index), record.data(), record.size());
      block.SetDirty(true);
      if (parent.index == 0 && d > 1) FixFirstKey(path, d - 1);
      return;
    }
    block.RemoveRecord(parent.index);
  }
  InsertAt(path, d - 1, parent.index, record.data(), static_cast<uint16_t>(record.size()));
}

bool BTree::DeleteRecord(const uint8_t* key) {
  return RunEdit([&] { return DeleteOne(key); });
}

void BTree::Reserve(uint32_t edits) {
  if (file_.IsReadOnly()) HFSPLUS_READ_ONLY();
  RunEdit([&] {
    // Each edit takes at most a node a level and a new root (a level more
    // than now), and the last one still finds the room every edit asks.
    EnsureRoom((edits + 1u) * (header_.depth + 2u));
    return true;
  });
}

bool BTree::ReplaceData(const uint8_t* key, const uint8_t* data, uint16_t dataSize) {
  if (file_.IsReadOnly()) HFSPLUS_READ_ONLY();
  if (!data) HFSPLUS_NOT_SUPPORTED();
  const RecordPosition at = Find(key);
  if (at.IsNull() || GetNode(at.node).GetRecordDataLength(at.index) != dataSize) return false;
  return RunEdit([&] {
    NodeBlock& leaf = GetNode(at.node);
    std::memcpy(leaf.GetRecordData(at.index), data, dataSize);
    leaf.SetDirty(true);
    return true;
  });
}

bool BTree::DeleteOne(const uint8_t* key) {
  if (file_.IsReadOnly()) HFSPLUS_READ_ONLY();
  if (header_.depth == 0) return false;
  std::vector<Step> path = Descend(key, 1);
  const Step at = path.back();
  {
    NodeBlock& leaf = GetNode(at.node);
    if (at.index >= leaf.GetRecordCount()) return false;
    leaf.GetKeyLength(at.index);
    if (CompareKeys(leaf.GetKey(at.index), key) != 0) return false;
  }
  if (header_.leafRecords == 0) HFSPLUS_CORRUPTED();
  // A replaced index key may be longer and split a parent.
  EnsureRoom(2u * header_.depth + 2u);
  RemoveAt(path, path.size() - 1, at.index);
  --header_.leafRecords;
  headerDirty_ = true;
  return true;
}

void BTree::RemoveAt(std::vector<Step>& path, size_t d, uint16_t index) {
  const uint32_t n = path[d].node;
  uint32_t back, forward;
  int8_t kind;
  {
    NodeBlock& block = GetNode(n);
    block.RemoveRecord(index);
    if (block.GetRecordCount() > 0) {
      if (index == 0 && d > 0) FixFirstKey(path, d);
      return;
    }
    back = block.GetBackwardLink();
    forward = block.GetForwardLink();
    kind = block.GetKind();
  }
  // Empty: unlinked (each neighbour must point back), freed, and its index
  // record removed one level up.
  if (back != 0 && GetNode(back).GetForwardLink() != n) HFSPLUS_CORRUPTED();
  if (forward != 0 && GetNode(forward).GetBackwardLink() != n) HFSPLUS_CORRUPTED();
  if (back != 0) GetNode(back).SetForwardLink(forward);
  // The chain leaves the node before its parent stops naming it: no record
  // is listed that a search cannot find.
  if (back != 0 && d > 0) WriteBefore(back, path[d - 1].node);
  if (back != 0 && forward != 0) WriteBefore(back, forward);
  if (forward != 0) GetNode(forward).SetBackwardLink(back);
  if (kind == kLeafNode) {
    if (header_.firstLeaf == n) header_.firstLeaf = forward;
    if (header_.lastLeaf == n) header_.lastLeaf = back;
  }
  FreeNode(n);
  headerDirty_ = true;
  if (d == 0) {
    header_.depth = 0;
    header_.root = header_.firstLeaf = header_.lastLeaf = 0;
    return;
  }
  RemoveAt(path, d - 1, path[d - 1].index);
}

}  // namespace hfsplus
