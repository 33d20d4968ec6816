// Record insertion and removal over the whole tree. A node that cannot take
// a record pushes its tail to the right, into its sibling or into new
// nodes; index records for new nodes go one level up the same way, and the
// tree grows a level when its top level splits. Removal frees only nodes
// that become empty.
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/btree/btree.h"

namespace resizer {
namespace hfsplus {

namespace {

[[noreturn]] void ThrowInvalidLevel() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid btree level"); }
[[noreturn]] void ThrowInvalidKey() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key"); }
[[noreturn]] void ThrowInvalidRecord() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record"); }

int8_t KindOfLevel(uint32_t level) { return level == 1 ? kLeafNode : kIndexNode; }

// The saved first key of a node while its parents are updated; taken back
// out of queue 0 however the update ends.
class SavedKey {
 public:
  SavedKey(RecordBufferArray& queue, const uint8_t* key, uint32_t keySize) : queue_(queue) {
    if (keySize > 0xFFFF) ThrowNoFreeSpace();
    queue_.Append(key, static_cast<uint16_t>(keySize));
    index_ = static_cast<uint16_t>(queue_.Count() - 1);
  }
  ~SavedKey() {
    if (index_ < queue_.Count()) queue_.Remove(index_);
  }
  SavedKey(const SavedKey&) = delete;
  SavedKey& operator=(const SavedKey&) = delete;
  PointerAndLength Get() { return queue_.Get(index_); }

 private:
  RecordBufferArray& queue_;
  uint16_t index_ = 0;
};

}  // namespace

uint32_t BTree::QueuedBytes(uint32_t level) {
  RecordBufferArray& queue = queues_.Level(level);
  uint32_t total = 0;
  for (uint32_t i = 0; i < queue.Count(); ++i) total += queue.Get(static_cast<uint16_t>(i)).length;
  return total;
}

void BTree::InsertRecord(const uint8_t* key, uint32_t keySize, const uint8_t* data, uint32_t dataSize,
                         uint32_t level) {
  if (!cache_.HasNodes()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Nodes cache is not constructed");
  if (level < 1) ThrowInvalidLevel();
  const KeyCopy copy(key, keySize);
  while (queues_.LevelCount() <= level) queues_.AddLevel();
  RecordBufferArray& queue = queues_.Level(level);
  if (queue.Count() != 0) ThrowInvalidLevel();
  const uint32_t size = RecordSize(keySize, dataSize);
  if (size > 0xFFFF) ThrowNoFreeSpace();
  queue.Append(nullptr, static_cast<uint16_t>(size));
  const PointerAndLength slot = queue.Get(0);
  BuildRecord(slot.pointer, slot.length, copy.bytes, keySize, data, dataSize);
  try {
    InsertQueued(copy.bytes, copy.size, size, level);
  } catch (...) {
    // The queue is empty between operations, also after a failure.
    while (queue.Count() != 0) queue.Remove(0);
    throw;
  }
}

void BTree::InsertQueued(const uint8_t* key, uint32_t keySize, uint32_t recordBytes, uint32_t level) {
  const bool leaf = level == 1;
  const int8_t kind = KindOfLevel(level);
  RecordBufferArray& queue = queues_.Level(level);
  const RecordPosition position = FindRecordPosition(key, keySize, level);

  bool endInsertion = false;
  if (position.IsEmpty()) {
    if (leaf) {
      if (FirstLeafNode() != 0 && LastLeafNode() != 0) ThrowInvalidKey();
    } else if (TreeDepth() >= 2) {
      ThrowInvalidKey();
    }
    endInsertion = true;
  } else {
    endInsertion = IsEndPosition(position, level);
  }
  if (!endInsertion) {
    InsertInside(position, key, keySize, recordBytes, level);
    return;
  }

  if (!leaf && TreeDepth() <= 1) {
    // The first index root, above the single leaf.
    const uint32_t root = AllocateNode(kIndexNode, static_cast<uint8_t>(level), 0);
    GetNode(root).AppendRecords(queue);
    GetNode(root).SetModified(true);
    RefreshNodeDescription(root);
    SetRootNode(root);
    SetTreeDepth(GetNodeDescription(root).height);
    if (queue.Count() != 0) PlaceOverflow(level, root);
    return;
  }
  if (leaf && !(FirstLeafNode() != 0 && LastLeafNode() != 0)) {
    // The first leaf of an empty tree.
    const uint32_t made = AllocateNode(kLeafNode, static_cast<uint8_t>(level), LastNodeAtLevel(level));
    GetNode(made).AppendRecords(queue);
    GetNode(made).SetModified(true);
    RefreshNodeDescription(made);
    if (queue.Count() != 0) PlaceOverflow(level, made);
    SetLeafRecords(LeafRecords() + 1);
    return;
  }

  const uint32_t last = LastNodeAtLevel(level);
  uint32_t target = last;
  if (recordBytes + 2u <= GetNode(last).GetFreeSpace()) {
    GetNode(last).AppendRecords(queue);
    GetNode(last).SetModified(true);
    RefreshNodeDescription(last);
    if (IsRootLeaf()) InsertRootIndexRecord(level);
  } else {
    // A root leaf that gets a sibling needs its own index record first, or
    // the new index root would list the sibling alone.
    const bool rootLeaf = leaf && last == RootNode() && IsRootLeaf();
    target = AllocateNode(kind, static_cast<uint8_t>(level), last);
    GetNode(target).AppendRecords(queue);
    GetNode(target).SetModified(true);
    RefreshNodeDescription(target);
    if (rootLeaf) InsertRootIndexRecord(level);
    AfterNewNode(target, key, keySize, level);
  }
  if (queue.Count() != 0) PlaceOverflow(level, target);
  if (leaf) SetLeafRecords(LeafRecords() + 1);
}

void BTree::InsertInside(const RecordPosition& position, const uint8_t* key, uint32_t keySize, uint32_t recordBytes,
                         uint32_t level) {
  const bool leaf = level == 1;
  const int8_t kind = KindOfLevel(level);
  RecordBufferArray& queue = queues_.Level(level);
  const uint32_t p = position.node;
  const uint32_t i = position.index;
  uint32_t target = p;
  if (GetNode(p).CanInsertAt(i, recordBytes)) {
    if (i != 0) {
      GetNode(p).InsertRecordsAt(i, queue);
      GetNode(p).SetModified(true);
      RefreshNodeDescription(p);
    } else {
      InsertAtFront(p, level);
    }
    if (IsRootLeaf()) InsertRootIndexRecord(level);
  } else {
    if (recordBytes > static_cast<uint32_t>(nodeSize_) - 16u) ThrowInvalidRecord();
    // The new node before the tail leaves: a failure to get one keeps the
    // node whole. The root has no sibling to insert after; it gets one the
    // way a full last node does, and the level above follows.
    const bool root = p == RootNode();
    const bool rootLeaf = root && leaf && IsRootLeaf();
    target = root ? AllocateNode(kind, GetNodeDescription(p).height, p) : InsertNodeAfter(p, kind);
    NodeBlock& node = GetNode(p);
    while (node.GetRecordsCount() > i) {
      queue.Append(node.GetRecord(static_cast<uint16_t>(i)), node.GetRecordSize(static_cast<uint16_t>(i)));
      node.RemoveRecord(i);
    }
    node.SetModified(true);
    RefreshNodeDescription(p);
    GetNode(target).AppendRecords(queue);
    GetNode(target).SetModified(true);
    RefreshNodeDescription(target);
    if (rootLeaf) InsertRootIndexRecord(level);
    AfterNewNode(target, key, keySize, level);
  }
  if (queue.Count() != 0) PlaceOverflow(level, target);
  if (leaf) SetLeafRecords(LeafRecords() + 1);
}

// The index record of a node just added after another one of its level.
void BTree::AfterNewNode(uint32_t node, const uint8_t* key, uint32_t keySize, uint32_t level) {
  uint8_t child[4];
  Common::PutBE32(child, node);
  if (level == 1) {
    InsertRecord(key, keySize, child, 4, level + 1);
    return;
  }
  if (IsRootLevelSplit()) {
    const uint32_t oldRoot = RootNode();
    SetTreeDepth(static_cast<uint16_t>(TreeDepth() + 1));
    const uint32_t root = AllocateNode(kIndexNode, static_cast<uint8_t>(level + 1), 0);
    // Not queue 0: it may hold a saved key of an update still running.
    AppendIndexRecords(root, oldRoot, indexScratch_);
    GetNode(root).SetModified(true);
    SetRootNode(root);
  } else if (level < TreeDepth()) {
    InsertRecord(key, keySize, child, 4, level + 1);
  }
}

// Queued records in front of a node's first: its parents' keys follow.
void BTree::InsertAtFront(uint32_t node, uint32_t level) {
  SavedKey saved(queues_.Level(0), FirstKey(node), FirstKeySize(node));
  GetNode(node).InsertRecordsAt(0, queues_.Level(level));
  GetNode(node).SetModified(true);
  RefreshNodeDescription(node);
  const PointerAndLength old = saved.Get();
  UpdateParentKeys(node, level, old.pointer, old.length);
}

void BTree::InsertRootIndexRecord(uint32_t level) { InsertFirstKeyOf(RootNode(), level + 1); }

void BTree::InsertFirstKeyOf(uint32_t node, uint32_t level) {
  const KeyCopy key(FirstKey(node), FirstKeySize(node));
  uint8_t child[4];
  Common::PutBE32(child, node);
  InsertRecord(key.bytes, key.size, child, 4, level);
}

void BTree::PlaceOverflow(uint32_t level, uint32_t node) {
  if (!cache_.HasNodes()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Nodes cache is not constructed");
  if (level < 1) ThrowInvalidLevel();
  if (node >= nodeCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid node number");
  const int8_t kind = KindOfLevel(level);
  RecordBufferArray& queue = queues_.Level(level);
  // Each round places records after the node the last round filled, so the
  // queue's records stay in key order however many nodes they need; no
  // round places nothing, so the rounds end.
  uint32_t after = node;
  while (queue.Count() != 0) {
    const uint32_t total = QueuedBytes(level);
    const uint32_t entries = 2u * queue.Count();
    const uint32_t next = GetNode(after).GetForwardLink();
    if (next != 0 && GetNode(next).GetFreeSpace() >= total + entries) {
      if (GetNode(next).GetRecordsCount() == 0) {
        GetNode(next).AppendRecords(queue);
        GetNode(next).SetModified(true);
        RefreshNodeDescription(next);
        InsertFirstKeyOf(next, level + 1);
      } else {
        InsertAtFront(next, level);
      }
      after = next;
      continue;
    }
    const uint32_t before = queue.Count();
    // A tail pushed out of the root: the root gets a sibling and the tree
    // a level above them, the way a full last node's split does.
    const bool rootSplit = after == RootNode();
    const bool rootLeaf = rootSplit && IsRootLeaf();
    const uint32_t made =
        rootSplit ? AllocateNode(kind, GetNodeDescription(after).height, after) : InsertNodeAfter(after, kind);
    GetNode(made).AppendRecords(queue);
    GetNode(made).SetModified(true);
    RefreshNodeDescription(made);
    if (queue.Count() == before) ThrowInvalidRecord();
    if (rootLeaf) InsertRootIndexRecord(level);
    if (rootSplit && !rootLeaf) {
      const KeyCopy first(FirstKey(made), FirstKeySize(made));
      AfterNewNode(made, first.bytes, first.size, level);
    } else {
      InsertFirstKeyOf(made, level + 1);
    }
    after = made;
  }
}

void BTree::RemoveRecordAt(const uint8_t* key, uint32_t keySize, const RecordPosition& position) {
  if (!cache_.HasNodes()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Nodes cache is not constructed");
  if (position.node >= nodeCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid node number");
  if (LeafRecords() == 0) ThrowInvalidRecord();
  const KeyCopy copy(key, keySize);
  const uint32_t p = position.node;
  const uint32_t i = position.index;
  GetNode(p).RemoveRecord(i);
  GetNode(p).SetModified(true);
  SetLeafRecords(LeafRecords() - 1);
  if (GetNode(p).GetRecordsCount() != 0) {
    RefreshNodeDescription(p);
    if (i == 0) UpdateParentKeys(p, 1, copy.bytes, copy.size);
    return;
  }
  FreeNode(p);
  const uint32_t depth = TreeDepth();
  if (depth < 2) return;
  for (uint32_t level = 2;; ++level) {
    const RecordPosition up = FindRecordPosition(copy.bytes, copy.size, level);
    if (up.IsEmpty()) ThrowInvalidKey();
    GetNode(up.node).RemoveRecord(up.index);
    GetNode(up.node).SetModified(true);
    if (GetNode(up.node).GetRecordsCount() != 0) {
      RefreshNodeDescription(up.node);
      if (up.index == 0) UpdateParentKeys(up.node, level, copy.bytes, copy.size);
      return;
    }
    FreeNode(up.node);
    if (level >= depth) return;
  }
}

}  // namespace hfsplus
}  // namespace resizer
