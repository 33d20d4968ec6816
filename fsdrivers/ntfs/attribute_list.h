#pragma once
// The in-memory form of a file's $ATTRIBUTE_LIST: which record holds each
// attribute piece of a file spread over several records.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ntfs {

class UpcaseTable;

constexpr uint32_t kListEntryHeaderSize = 26;

// One entry in its on-disk form, exactly its record length long.
class AttributeListEntry {
 public:
  explicit AttributeListEntry(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint32_t Type() const;
  uint16_t RecordLength() const;
  uint8_t NameLength() const;
  uint8_t NameOffset() const;
  uint64_t LowestVcn() const;
  uint64_t FileReference() const;
  uint16_t AttributeId() const;
  std::u16string Name() const;
  bool NameEquals(const std::u16string& name) const;
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class AttributeList {
 public:
  using Entries = std::vector<AttributeListEntry>;
  struct Position {
    uint32_t type = 0;
    size_t index = 0;
    bool end = true;
  };

  // Adds every entry of a serialized list; an entry shorter than its
  // header, with its name outside it, or running past the buffer is 0x4000D.
  void Parse(const uint8_t* buffer, uint32_t size);
  void Add(AttributeListEntry entry);
  // From an attribute header of a FILE record and the reference of that record.
  static AttributeListEntry MakeEntry(const uint8_t* header, uint64_t fileReference);

  // First entry of the type with that lowest VCN and exact name, and, when
  // withReference, that file reference and attribute id.
  Position Find(uint32_t type, const std::u16string& name, uint64_t lowestVcn, bool withReference = false,
                uint64_t fileReference = 0, uint16_t attributeId = 0) const;
  Position FindById(uint32_t type, uint64_t fileReference, uint16_t attributeId) const;
  Position First() const;
  Position Next(Position p) const;
  const AttributeListEntry& At(Position p) const { return map_.at(p.type)[p.index]; }
  bool Erase(Position p);
  void Clear() { map_.clear(); }
  bool Empty() const { return map_.empty(); }

  uint32_t GetSize() const;
  // Writes GetSize() bytes: per type, entries by name (case-insensitive,
  // then exact) and lowest VCN, each padded with zeros to 8 bytes.
  uint8_t* Serialize(uint8_t* output, const UpcaseTable& upcase);

 private:
  std::map<uint32_t, Entries> map_;
};

}  // namespace ntfs
