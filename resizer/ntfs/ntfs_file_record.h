#pragma once
// One MFT record in memory (FileRecord) and the attributes of one file
// across its base record, attribute list and extension records (AttrSet).
// A record is checked when it is loaded; every later walk relies on those
// checks to stay inside the record.
#include <cstdint>
#include <vector>

#include "resizer/framework/containers.h"

namespace resizer {

class NTFSProcessor;

class FileRecord {
 public:
  FileRecord(NTFSProcessor& processor, bool expandable);
  ~FileRecord();
  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;

  // From `image` (one record, fixups still applied) or, when null, from the
  // MFT; a record already loaded under `number` stays as it is.
  void Load(uint32_t number, const uint8_t* image = nullptr);
  // A fresh record: from the header of `templateRecord` when given.
  void Init(uint32_t number, const uint8_t* templateRecord = nullptr);
  void CheckReference(uint64_t reference) const;
  // The first attribute of `type` whose piece starts at `vcn` and whose
  // name matches; null when none.
  uint8_t* FindAttr(uint32_t type, uint64_t vcn, const char16_t* name, uint32_t nameLength);
  uint8_t* FindListedAttr(const uint8_t* entry);
  // Grows or shrinks the attribute at `attribute` (an insertion point with
  // `insert`); the record's later attributes move. Returns the attribute,
  // which moves when the buffer grows.
  uint8_t* ResizeAttr(uint8_t* attribute, uint32_t newLength, bool insert);
  // Writes the record (with fixups) to `target`, or to the MFT when null.
  void Save(uint8_t* target = nullptr);

  uint8_t* Data();
  const uint8_t* Data() const;
  uint32_t Number() const { return number_; }
  bool Loaded() const { return loaded_; }
  uint32_t Capacity() const { return static_cast<uint32_t>(buffer_.capacity); }
  // Header fields of a loaded record.
  uint16_t Flags() const;
  uint16_t SequenceNumber() const;
  uint64_t BaseReference() const;
  uint32_t BytesInUse() const;
  uint8_t* FirstAttribute();
  NTFSProcessor& Processor() const { return processor_; }

  // The record check of Load, on an image whose fixups are undone.
  static void CheckImage(const uint8_t* image, uint32_t recordSize);

 private:
  [[noreturn]] static void ThrowNotLoaded();

  NTFSProcessor& processor_;
  uint32_t number_ = 0;
  Buffer buffer_;
  bool loaded_ = false;
  bool expandable_;
};

class AttrSet {
 public:
  explicit AttrSet(FileRecord& base);
  ~AttrSet();
  AttrSet(const AttrSet&) = delete;
  AttrSet& operator=(const AttrSet&) = delete;

  const uint8_t* FindListEntry(uint32_t type, uint64_t vcn, const char16_t* name, uint32_t nameLength) const;
  uint8_t* GetListedAttr(FileRecord*& record, const uint8_t* entry);
  uint8_t* FindAttr(FileRecord*& record, uint32_t type, uint64_t vcn, const char16_t* name, uint32_t nameLength);
  uint8_t* FindAttr(uint32_t type, uint64_t vcn, const char16_t* name, uint32_t nameLength) {
    FileRecord* record = nullptr;
    return FindAttr(record, type, vcn, name, nameLength);
  }
  // Calls op(attribute, set) for every attribute of `type`: in list order
  // through the list when there is one, else in record order.
  template <class Op>
  void EnumAttrs(uint32_t type, Op&& op);

  FileRecord& Base() const { return base_; }
  FileRecord& Extension() { return extension_; }
  const uint8_t* ListData() const { return list_; }
  uint32_t ListLength() const { return listLength_; }
  uint32_t ListReaddressingSize() const { return readdressing_; }

 private:
  static void CheckEnumType(uint32_t type);
  void ValidateList();

  FileRecord& base_;
  FileRecord extension_;
  Buffer listBuffer_;
  const uint8_t* list_ = nullptr;
  uint32_t listLength_ = 0;
  uint32_t readdressing_ = 0;
};

// Walks attributes of a loaded record by type, bounded by the record's
// checked layout.
uint8_t* NextAttribute(uint8_t* attribute);
// The attribute's value (resident) and its length.
const uint8_t* AttributeValue(const uint8_t* attribute);
uint32_t AttributeValueLength(const uint8_t* attribute);
bool IsNonResident(const uint8_t* attribute);

template <class Op>
void AttrSet::EnumAttrs(uint32_t type, Op&& op) {
  CheckEnumType(type);
  if (listLength_ != 0 && type != 0x20) {
    uint32_t offset = 0;
    while (offset + 26 <= listLength_) {
      const uint8_t* entry = list_ + offset;
      const uint32_t entryType = static_cast<uint32_t>(entry[0]) | (static_cast<uint32_t>(entry[1]) << 8) |
                                 (static_cast<uint32_t>(entry[2]) << 16) | (static_cast<uint32_t>(entry[3]) << 24);
      const uint32_t length = static_cast<uint32_t>(entry[4]) | (static_cast<uint32_t>(entry[5]) << 8);
      if (entryType == type) {
        FileRecord* record = nullptr;
        uint8_t* attribute = GetListedAttr(record, entry);
        op(attribute, *this);
      }
      if (length == 0) break;
      offset += length;
    }
    return;
  }
  for (uint8_t* a = base_.FirstAttribute();; a = NextAttribute(a)) {
    const uint32_t t = static_cast<uint32_t>(a[0]) | (static_cast<uint32_t>(a[1]) << 8) |
                       (static_cast<uint32_t>(a[2]) << 16) | (static_cast<uint32_t>(a[3]) << 24);
    if (t == 0xFFFFFFFFu) break;
    if (t == type) op(a, *this);
  }
}

}  // namespace resizer
