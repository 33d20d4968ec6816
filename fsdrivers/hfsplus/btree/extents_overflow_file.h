#pragma once
// The extents overflow file: the extents of every fork past the eight its
// fork data holds, eight to a record, keyed by file, fork and the fork
// block the record starts at.
#include <cstdint>

#include <memory>

#include "fsdrivers/hfsplus/btree/btree.h"
#include "fsdrivers/hfsplus/btree/special_file_with_btree.h"
#include "fsdrivers/hfsplus/extents_descriptor_array.h"
#include "fsdrivers/hfsplus/special_file.h"

namespace hfsplus {

constexpr uint32_t kExtentsFileId = 3;
constexpr uint8_t kDataForkType = 0x00;
constexpr uint8_t kResourceForkType = 0xFF;

class ExtentsOverflowFile : public SpecialFileWithBTree {
 public:
  explicit ExtentsOverflowFile(SpecialFile& file) : SpecialFileWithBTree(file, KeyOrder::kExtents) {}
  ExtentsOverflowFile(std::unique_ptr<SpecialFile> file, uint8_t* cleanFlags)
      : SpecialFileWithBTree(std::move(file), KeyOrder::kExtents, kCleanExtents, cleanFlags) {}

  RecordPosition FindFirstExtentRecord(uint32_t fileId, uint8_t forkType);
  // Appends the fork's overflow extents in key order. A record whose key
  // falls below the one before it is refused as corrupted.
  void AppendForkExtents(uint32_t fileId, uint8_t forkType, ExtentsDescriptorArray& list);
  // descriptors: eight, as stored.
  void AddExtentRecord(uint32_t fileId, uint8_t forkType, uint32_t startBlock, const uint8_t* descriptors);
  void RemoveExtentRecords(uint32_t fileId, uint8_t forkType);
  // Completes another special file's extent list from its data-fork
  // records, up to the fork's block count (records past it are not yet
  // counted); a list that still falls short is corrupted on use.
  void LoadOverflowExtents(SpecialFile& file);
  // Puts the file's extents past the first eight into records, one per
  // group of eight, in place of the old ones. This file keeps every extent
  // in its fork data: more than eight is corrupted.
  void SaveOverflowExtents(SpecialFile& file);
};

}  // namespace hfsplus
