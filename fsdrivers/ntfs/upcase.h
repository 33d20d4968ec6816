#pragma once
// The volume's uppercase table, the name order built on it, and the table
// of attribute definitions.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ntfs {

class ClusterSource;
class FileRecord;

// The longest $UpCase read: 65536 units.
constexpr uint32_t kUpcaseBytes = 131072;

class UpcaseTable {
 public:
  // From the bytes of $UpCase's data (an odd last byte is ignored); 0x4000D
  // for an empty table or one that breaks the uppercase rules.
  void LoadFromBytes(const uint8_t* bytes, uint32_t size);
  // From the unnamed $DATA of $UpCase's record: 0x4000D when missing,
  // 0x40001 for a size above 32 bits (refused before anything is
  // allocated) or a short read; only the first 131,072 bytes are read.
  void Load(FileRecord& record, ClusterSource& volume);
  uint32_t Count() const { return static_cast<uint32_t>(table_.size()); }
  uint16_t operator[](uint32_t c) const { return table_[c]; }
  uint16_t Fold(uint16_t c) const { return c < table_.size() ? table_[c] : c; }

 private:
  std::vector<uint16_t> table_;
};

int CompareNames(const UpcaseTable& upcase, const char16_t* a, uint32_t lengthA, const char16_t* b, uint32_t lengthB,
                 bool caseSensitive);
int CompareNameStrings(const UpcaseTable& upcase, const std::u16string& a, const std::u16string& b,
                       bool caseSensitive);

constexpr uint32_t kAttrDefEntrySize = 160;

struct AttrDefinition {
  std::u16string name;
  uint32_t type;
  uint32_t displayRule;
  uint32_t collationRule;
  uint32_t flags;
  uint64_t minimumSize;
  uint64_t maximumSize;
};

class AttrDefTable {
 public:
  // From the bytes of $AttrDef's data; a short last entry is 0x4000D; the
  // first entry of a type wins; the walk ends after the type 0xFFFFFFFF.
  void LoadFromBytes(const uint8_t* bytes, uint64_t size);
  // From the unnamed $DATA of $AttrDef's record.
  void Load(FileRecord& record, ClusterSource& volume);
  const AttrDefinition* Find(uint32_t type) const;
  const std::map<uint32_t, AttrDefinition>& Entries() const { return entries_; }

 private:
  std::map<uint32_t, AttrDefinition> entries_;
};

}  // namespace ntfs
