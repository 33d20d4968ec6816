#pragma once
// The attributes of one file while it is rebuilt: a singly linked chain of
// attribute copies in the order of the file's attribute list, each with the
// index of the record the layout gives it. Non-resident attributes in it are
// cut anew into pieces that fit an empty record.
#include <cstdint>
#include <memory>
#include <vector>

namespace resizer {
namespace ntfs {

struct AttrNode {
  static constexpr uint32_t kUnplaced = 0xFFFFFFFFu;

  std::unique_ptr<AttrNode> next;
  // Index into the file's reference array; kUnplaced until laid out.
  uint32_t recordIndex = 0;
  // One attribute as stored in a record, its length a multiple of 8 (the
  // padding zero); empty for a placeholder.
  std::vector<uint8_t> bytes;

  uint32_t Type() const;
  uint32_t Length() const { return static_cast<uint32_t>(bytes.size()); }
  bool NonResident() const;
  uint8_t* Data() { return bytes.data(); }
  const uint8_t* Data() const { return bytes.data(); }
};

using AttrLink = std::unique_ptr<AttrNode>;

// Owns a chain; frees it node by node so a long one does not recurse.
class AttrChain {
 public:
  AttrChain() = default;
  ~AttrChain() { Clear(); }
  AttrChain(const AttrChain&) = delete;
  AttrChain& operator=(const AttrChain&) = delete;
  void Clear() {
    while (head) head = std::move(head->next);
  }
  uint32_t Count() const;
  AttrLink head;
};

// Copies `attribute` (its length field rounded up to 8, the padding zeroed,
// record index 0) into a new node linked in at `link`; returns the node.
AttrNode& AppendAttributeCopy(AttrLink& link, const uint8_t* attribute);
// A node of no bytes linked in at `link`.
AttrNode& AppendPlaceholder(AttrLink& link);

}  // namespace ntfs
}  // namespace resizer
