#pragma once
// Checked reading of one B-tree node as it came from the disk: every
// record's offset, key and data must lie between the descriptor and the
// offset table, else the node is corrupt. The read side and the checks
// walk nodes only through this.
#include <cstdint>

namespace resizer {
namespace hfsplus {

class NodeView {
 public:
  NodeView(const uint8_t* data, uint32_t nodeSize);

  uint32_t FLink() const;
  uint32_t BLink() const;
  int8_t Kind() const { return static_cast<int8_t>(data_[8]); }
  uint8_t Height() const { return data_[9]; }
  uint16_t Count() const { return count_; }

  const uint8_t* Record(uint16_t i) const { return data_ + RecordOffset(i); }
  uint16_t KeyLength(uint16_t i) const;
  // From the node's start.
  uint32_t RecordOffset(uint16_t i) const;
  uint32_t DataOffset(uint16_t i) const;
  uint32_t DataSize(uint16_t i) const;
  const uint8_t* Data(uint16_t i) const { return data_ + DataOffset(i); }
  // The child of an index record.
  uint32_t ChildPointer(uint16_t i) const;

 private:
  uint16_t Entry(uint32_t i) const;
  uint32_t RecordEnd(uint16_t i) const;

  const uint8_t* data_;
  uint32_t nodeSize_;
  uint16_t count_;
  uint32_t tableStart_;
};

}  // namespace hfsplus
}  // namespace resizer
