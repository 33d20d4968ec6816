#pragma once
// Adding entries to and taking them out of an NTFS index, for every key
// order the read side knows. Full buffers split at half, a root that no
// longer fits its record moves its entries into a new buffer, emptied
// buffers are freed and an emptied tree goes back to the 48-byte leaf.
// Every node write is flushed before the next one, and the order keeps
// each entry reachable: a node gaining entries lands before the one
// losing them, a freed buffer loses its bit only once nothing names it.
#include <cstdint>
#include <string>
#include <vector>

#include "fsdrivers/ntfs/ntfs_index.h"

namespace ntfs {

class Mft;
class NTFSDriver;

class IndexEditBase {
 public:
  IndexEditBase(Mft& mft, uint64_t record, const std::u16string& name);
  virtual ~IndexEditBase() = default;
  IndexEditBase(const IndexEditBase&) = delete;
  IndexEditBase& operator=(const IndexEditBase&) = delete;

  // The allocation and bitmap of a first push-down go into the file's
  // records through its record set, which makes room in a full base
  // record and keeps the attribute list in step. Without it they must fit
  // beside the root in the base record.
  void PlaceThrough(NTFSDriver& driver) noexcept { driver_ = &driver; }

  // A whole entry (header, key at 16, data; no child field). An equal key
  // is 0x40013.
  void Insert(const std::vector<uint8_t>& entry);
  // Takes out the entry of `key`; 0x40011 when there is none.
  void Delete(const uint8_t* key, uint32_t length);
  // Every entry in key order, checked; for the checks of callers.
  std::vector<std::vector<uint8_t>> Entries();

  virtual int Compare(const uint8_t* key, uint32_t length, const uint8_t* entryKey, uint32_t entryLength) const = 0;

 private:
  struct Node {
    uint64_t vcn = kRootVcn;
    uint32_t flags = 0;
    std::vector<std::vector<uint8_t>> entries;  // the end entry last
  };
  struct Step {
    Node node;
    size_t index;  // the entry whose child was entered
  };

  Node Load(uint64_t vcn);
  void Store(const Node& node);
  // A buffer nothing names yet: it may land before anything else.
  void StoreFresh(const Node& node);
  void StoreRoot(const Node& node);
  // The record with its root holding `node`; 0x4000E when it does not fit.
  void PlaceRoot(std::vector<uint8_t>& record, const Node& node);
  std::vector<uint8_t> BufferBytes(const Node& node) const;
  uint32_t NodeBytes(const Node& node) const;
  uint64_t AllocateNode();
  // In a batch, with every buffer in use: grows the allocation by several
  // empty buffers at once, their bits set, and reserves all but the first
  // (returned) with the driver; false when the volume has no room for them.
  bool GrowAhead(uint64_t buffers, std::vector<uint8_t>& bits, uint64_t* taken);
  // A resident bitmap about to grow to `size` in a full base record gets
  // its room through the record set first.
  void RoomForBitmap(uint32_t size);
  // A root that cannot grow where it stands and is not large in its
  // record gets the room from the record's other attributes (moved out or
  // to clusters); false when its entries are to move down instead.
  bool RoomForRoot(const Node& root);
  void FreeNode(uint64_t vcn);
  // The allocation and bitmap made with `first` as their one buffer, and
  // the root naming it: in one record write, or (the root away from the
  // base record) the base record naming them before the root's shrinks.
  void CreateAllocation(const Node& first);
  void PlaceAllocation(std::vector<uint8_t> allocation, std::vector<uint8_t> bitmap, const Node& root);
  // Descends for `key`; the path ends at the node holding the stop entry.
  bool Descend(const uint8_t* key, uint32_t length, std::vector<Step>& path, Node& node, size_t& at);
  void InsertInto(std::vector<Step>& path, Node node, size_t at, std::vector<uint8_t> entry);
  void PushDown(Node& root);
  void Collapse(std::vector<Step>& path, Node node);
  void ResetRoot();
  void Walk(uint64_t vcn, std::vector<std::vector<uint8_t>>& out, uint32_t depth);

  Mft& mft_;
  NTFSDriver* driver_ = nullptr;
  uint64_t record_;
  // The record holding the root: the base record or an extension.
  uint64_t rootRecord_;
  std::u16string name_;
  std::vector<uint8_t> rootHead_;  // the 16 bytes before the root's node header
  uint32_t bufferSize_ = 0;
  uint32_t vcnUnit_ = 0;
  // A failed push-down whose base record write may have landed: what it
  // names stays taken.
  bool landed_ = false;
};

template <class Order>
class IndexEdit : public IndexEditBase {
 public:
  template <class... Args>
  IndexEdit(Mft& mft, uint64_t record, const std::u16string& name, Args&&... args)
      : IndexEditBase(mft, record, name), order_(std::forward<Args>(args)...) {}
  int Compare(const uint8_t* key, uint32_t length, const uint8_t* entryKey, uint32_t entryLength) const override {
    return order_.Compare(key, length, entryKey, entryLength);
  }

 private:
  Order order_;
};

using FileNameIndexEdit = IndexEdit<FileNameOrder>;

// The child VCN of an entry that has one.
inline uint64_t EntryChild(const uint8_t* e) { return Common::GetLE64(e + EntryLength(e) - 8); }

}  // namespace ntfs
