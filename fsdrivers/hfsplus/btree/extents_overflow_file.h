#pragma once
// The extents overflow file: the extents of every fork past the eight its
// fork data holds, eight to a record, keyed by file, fork and the fork
// block the record starts at.
#include <cstdint>

#include "fsdrivers/hfsplus/btree/btree.h"
#include "fsdrivers/hfsplus/extents_descriptor_array.h"
#include "fsdrivers/hfsplus/special_file.h"

namespace hfsplus {

constexpr uint32_t kExtentsFileId = 3;
constexpr uint8_t kDataForkType = 0x00;
constexpr uint8_t kResourceForkType = 0xFF;

class ExtentsOverflowFile {
 public:
  explicit ExtentsOverflowFile(SpecialFile& file) : tree_(file, KeyOrder::kExtents) {}

  RecordPosition FindFirstExtentRecord(uint32_t fileId, uint8_t forkType);
  // Appends the fork's overflow extents in key order. A record whose key
  // falls below the one before it is refused as corrupted.
  void AppendForkExtents(uint32_t fileId, uint8_t forkType, ExtentsDescriptorArray& list);
  // descriptors: eight, as stored.
  void AddExtentRecord(uint32_t fileId, uint8_t forkType, uint32_t startBlock, const uint8_t* descriptors);
  void RemoveExtentRecords(uint32_t fileId, uint8_t forkType);
  void Flush() { tree_.Flush(); }
  BTree& Tree() { return tree_; }

 private:
  BTree tree_;
};

}  // namespace hfsplus
