#pragma once
// Key nodes, value nodes and subkey lists as the key handles read and
// rewrite them: the cell's bytes with named field access. A node whose
// signature is wrong, whose offset is 0 or past the limit, or whose name
// runs past the end of its cell counts as absent.
#include <cstdint>
#include <string>
#include <vector>

#include "boot/registry/hive_format.h"
#include "boot/registry/hive_provider.h"
#include "common/endian.h"

namespace Common {

struct HiveNode {
  uint64_t cell = 0;
  std::vector<uint8_t> bytes;

  uint16_t Get16(uint32_t at) const { return GetLE16(bytes.data() + at); }
  uint32_t Get32(uint32_t at) const { return GetLE32(bytes.data() + at); }
  uint64_t Get64(uint32_t at) const { return GetLE64(bytes.data() + at); }
  void Set16(uint32_t at, uint16_t v) { PutLE16(bytes.data() + at, v); }
  void Set32(uint32_t at, uint32_t v) { PutLE32(bytes.data() + at, v); }
  void Set64(uint32_t at, uint64_t v) { PutLE64(bytes.data() + at, v); }
};

struct HiveKeyNode : HiveNode {
  bool Narrow() const { return (Get16(Hive::kKeyFlags) & Hive::kKeyNarrowName) != 0; }
  uint32_t NameLength() const { return Get16(Hive::kKeyNameLength); }
  const uint8_t* NameBytes() const { return bytes.data() + Hive::kKeyFixedSize; }
  std::u16string Name() const { return DecodeHiveName(NameBytes(), NameLength(), Narrow()); }
  bool Matches(const std::u16string& name) const { return HiveNameMatches(name, NameBytes(), NameLength(), Narrow()); }
};

struct HiveValueNode : HiveNode {
  bool Narrow() const { return (Get16(Hive::kValueFlags) & Hive::kValueNarrowName) != 0; }
  uint32_t NameLength() const { return Get16(Hive::kValueNameLength); }
  const uint8_t* NameBytes() const { return bytes.data() + Hive::kValueFixedSize; }
  std::u16string Name() const { return DecodeHiveName(NameBytes(), NameLength(), Narrow()); }
  bool Matches(const std::u16string& name) const { return HiveNameMatches(name, NameBytes(), NameLength(), Narrow()); }
  uint32_t DataSize() const { return Get32(Hive::kValueDataSize) & ~Hive::kInlineData; }
  bool Inline() const { return (Get32(Hive::kValueDataSize) & Hive::kInlineData) != 0; }
  uint32_t Type() const { return Get32(Hive::kValueType); }
};

struct HiveSubkeyList : HiveNode {
  uint16_t Signature() const { return Get16(0); }
  uint32_t Count() const { return Get16(2); }
  uint32_t EntrySize() const { return SubkeyListEntrySize(Signature()); }
  // The key node (or, in an ri list, the list) of entry i.
  uint32_t Entry(uint32_t i) const { return Get32(4 + i * EntrySize()); }
};

// Whether the offset names a cell that can be followed at all.
inline bool IsFollowable(uint64_t cell) { return cell != 0 && cell <= Hive::kCellLimit; }

// The length of the cell at `cell` (its size field's absolute value); 0
// when it cannot be read or runs past the end of the hive.
uint32_t ReadCellLength(hive_provider& store, uint64_t cell);
bool ReadKeyNode(hive_provider& store, uint64_t cell, HiveKeyNode& node);
bool ReadValueNode(hive_provider& store, uint64_t cell, HiveValueNode& node);
// Any of the four kinds; `leafOnly` refuses an ri list.
bool ReadSubkeyList(hive_provider& store, uint64_t cell, HiveSubkeyList& list, bool leafOnly);
// The signature and count of a list whose entries fit its cell, without
// reading the entries; `leafOnly` refuses an ri list.
bool ReadSubkeyListHead(hive_provider& store, uint64_t cell, uint16_t& signature, uint32_t& count, bool leafOnly);
// Writes the node's bytes back into its cell.
inline bool WriteNode(hive_provider& store, const HiveNode& node) {
  return store.WriteCell(node.cell, node.bytes.data(), static_cast<uint32_t>(node.bytes.size()));
}

}  // namespace Common
