#include "resizer/hfsplus/btree_node_view.h"

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {
namespace hfsplus {

namespace {

constexpr uint32_t kDescriptorBytes = 14;

[[noreturn]] void Corrupted() { ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node content is corrupted"); }

}  // namespace

NodeView::NodeView(const uint8_t* data, uint32_t nodeSize)
    : data_(data), nodeSize_(nodeSize), count_(Common::GetBE16(data + 10)) {
  const uint64_t table = 2ull * (count_ + 1u);
  if (kDescriptorBytes + table > nodeSize_) Corrupted();
  tableStart_ = nodeSize_ - static_cast<uint32_t>(table);
}

uint32_t NodeView::FLink() const { return Common::GetBE32(data_); }
uint32_t NodeView::BLink() const { return Common::GetBE32(data_ + 4); }

uint16_t NodeView::Entry(uint32_t i) const { return Common::GetBE16(data_ + nodeSize_ - 2 * (i + 1)); }

uint32_t NodeView::RecordOffset(uint16_t i) const {
  if (i >= count_) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record offset");
  const uint32_t offset = Entry(i);
  // The key length and the key itself lie inside the records' space.
  if (offset < kDescriptorBytes || offset + 2 > tableStart_ || offset + 2u + Common::GetBE16(data_ + offset) > tableStart_)
    Corrupted();
  return offset;
}

uint16_t NodeView::KeyLength(uint16_t i) const { return Common::GetBE16(data_ + RecordOffset(i)); }

uint32_t NodeView::RecordEnd(uint16_t i) const {
  const uint32_t end = Entry(i + 1u);
  if (end > tableStart_ || end < RecordOffset(i)) Corrupted();
  return end;
}

uint32_t NodeView::DataOffset(uint16_t i) const {
  const uint32_t keyLength = KeyLength(i);
  return RecordOffset(i) + ((keyLength + 1u) & ~1u) + 2u;
}

uint32_t NodeView::DataSize(uint16_t i) const {
  const uint32_t data = DataOffset(i);
  const uint32_t end = RecordEnd(i);
  return end < data ? 0 : end - data;
}

uint32_t NodeView::ChildPointer(uint16_t i) const {
  if (DataSize(i) < 4) Corrupted();
  return Common::GetBE32(Data(i));
}

}  // namespace hfsplus
}  // namespace resizer
