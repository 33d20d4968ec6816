#pragma once
// The attributes file's reading side: a file's named attributes in key
// order, inline values and fork attributes with their extents records.
#include <cstdint>
#include <string>
#include <vector>

#include "fsdrivers/hfsplus/btree/btree.h"
#include "fsdrivers/hfsplus/extents_descriptor_array.h"
#include "fsdrivers/hfsplus/hfsplus_names.h"

namespace hfsplus {

constexpr uint32_t kInlineAttribute = 0x10, kForkAttribute = 0x20, kExtentsAttribute = 0x30;
constexpr uint32_t kMaxInlineValueBytes = 32768;

struct AttributeNameAndTypePair {
  uint32_t type = 0;
  HFSPlusString name;
};

class AttributesFile {
 public:
  explicit AttributesFile(BTree& tree) : tree_(tree) {}

  // In key order, one element per name; a name over 127 units is
  // corrupted.
  std::vector<AttributeNameAndTypePair> ListAttributes(uint32_t fileId);
  // 0x40011 without that exact record; 0x4000D for another type or a value
  // over 32,768 bytes.
  std::vector<uint8_t> GetInlineAttribute(uint32_t fileId, const HFSPlusString& name);
  // The 80 bytes of fork data.
  std::vector<uint8_t> GetForkAttribute(uint32_t fileId, const HFSPlusString& name);
  // The fork's extents complete: the eight in its fork data, then its
  // extents records, each continuing exactly where the list ends.
  ExtentsDescriptorArray LoadAttributeExtents(uint32_t fileId, const HFSPlusString& name);
  // Every record of the file in key order, and the blocks of its fork
  // attributes appended to blocks; a fork whose extents records do not
  // continue it, or pass its total, is corrupted. Nothing changes.
  void CollectFileRecords(uint32_t fileId, std::vector<std::vector<uint8_t>>& keys, ExtentsDescriptorArray& blocks);
  // Deletes records by key; a missing one is corrupted.
  void RemoveRecords(const std::vector<std::vector<uint8_t>>& keys);

 private:
  std::vector<uint8_t> ExactRecord(uint32_t fileId, uint32_t startBlock, const HFSPlusString& name);

  BTree& tree_;
};

std::vector<uint8_t> AttributeKey(uint32_t fileId, uint32_t startBlock, const HFSPlusString& name);

}  // namespace hfsplus
