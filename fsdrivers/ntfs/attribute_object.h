#pragma once
// The attribute objects a file's record hands out: one per stream, hiding
// whether the value is resident, plain, sparse, compressed or encrypted.
// Reads go through the joined value, changes through the attribute writer;
// the object finds its header again after every change, so it stays valid
// when its value moves out of the record.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsdrivers/ntfs/attribute.h"

namespace ntfs {

class AttrDefTable;
class Bitmap;
class Mft;

// What every attribute object of one volume works with. Without a table
// of definitions no size limits apply.
struct AttributeContext {
  Mft& mft;
  Bitmap& clusters;
  const AttrDefTable* definitions = nullptr;
};

class Attribute {
 public:
  // The object for the stream's first piece: null when the file has none.
  // The class follows the header: resident; compressed or sparse (tested
  // first); encrypted; plain non-resident.
  static std::unique_ptr<Attribute> Create(const AttributeContext& context, uint64_t record, uint32_t type,
                                           const std::u16string& name);
  virtual ~Attribute() = default;

  // Sector and count of the bytes at a sector-aligned offset; the sector
  // is all ones where nothing is stored (past the initialized size, holes).
  virtual void MapOffset(uint64_t offset, uint64_t* firstSector, uint64_t* count);
  virtual uint64_t GetFirstSector();
  virtual uint32_t Read(uint64_t offset, uint32_t length, uint8_t* buffer);
  // Whole sectors only (0x40001 otherwise); bytes past the data size are
  // zeros in the buffer and not counted.
  virtual uint32_t ReadDirect(uint64_t offset, uint32_t length, uint8_t* buffer);
  // Stored bytes of an encrypted value; never past `capacity`.
  virtual uint32_t ReadRaw(uint64_t offset, uint32_t length, uint8_t* buffer, uint32_t capacity);
  // A null buffer writes zeros; the value grows when the bytes pass its end.
  // Short of clusters, growth stops where they end: the answer counts the
  // bytes written (0x40004 when none fit), and SetSize answers the size
  // reached.
  virtual uint32_t Write(uint64_t offset, uint32_t length, const uint8_t* buffer);
  // Whole sectors from a sector-aligned buffer (0x40003 otherwise).
  virtual uint32_t WriteDirect(uint64_t offset, uint32_t length, const uint8_t* buffer);
  virtual uint64_t SetSize(uint64_t size, bool allowMove);
  virtual uint64_t GetSize();
  virtual uint64_t GetAllocatedSize();
  // The parts of [offset, offset + length) that hold data, as start ->
  // length; returns the bytes asked that the value covers.
  virtual uint64_t GetDataRanges(uint64_t offset, uint64_t length, std::map<uint64_t, uint64_t>& ranges);
  // A copy of the first piece's header as the record now holds it.
  virtual std::vector<uint8_t> GetHeader();
  virtual void SetIndexed();

  bool IsResident();
  uint32_t Type() const { return type_; }
  const std::u16string& Name() const { return name_; }
  uint64_t Record() const { return record_; }
  uint32_t GetSectorSize() const;
  uint32_t GetClusterSize() const;

 protected:
  Attribute(const AttributeContext& context, uint64_t record, uint32_t type, const std::u16string& name);
  // The value as the records hold it now, loaded on first need.
  const AttributeValue& Value();
  // After a change the value is loaded again.
  void Changed() { value_.reset(); }
  uint32_t PlainRead(uint64_t offset, uint32_t length, uint8_t* buffer);
  uint32_t PlainReadDirect(uint64_t offset, uint32_t length, uint8_t* buffer);
  uint32_t PlainWrite(uint64_t offset, uint32_t length, const uint8_t* buffer);
  uint64_t PlainSetSize(uint64_t size);
  void CheckWriteAlignment(uint64_t offset, uint32_t length, const uint8_t* buffer) const;

  AttributeContext context_;
  uint64_t record_;
  uint32_t type_;
  std::u16string name_;

 private:
  std::unique_ptr<AttributeValue> value_;
};

class NonresAttribute : public Attribute {
 public:
  NonresAttribute(const AttributeContext& context, uint64_t record, uint32_t type, const std::u16string& name)
      : Attribute(context, record, type, name) {}
};

// A value in the record. Once it has moved out, a non-resident object over
// the same stream takes every call.
class ResAttribute : public Attribute {
 public:
  ResAttribute(const AttributeContext& context, uint64_t record, uint32_t type, const std::u16string& name)
      : Attribute(context, record, type, name) {}
  void MapOffset(uint64_t offset, uint64_t* firstSector, uint64_t* count) override;
  uint64_t GetFirstSector() override;
  uint32_t Read(uint64_t offset, uint32_t length, uint8_t* buffer) override;
  uint32_t ReadDirect(uint64_t offset, uint32_t length, uint8_t* buffer) override;
  uint32_t Write(uint64_t offset, uint32_t length, const uint8_t* buffer) override;
  uint32_t WriteDirect(uint64_t offset, uint32_t length, const uint8_t* buffer) override;
  uint64_t SetSize(uint64_t size, bool allowMove) override;
  uint64_t GetSize() override;
  uint64_t GetAllocatedSize() override;
  uint64_t GetDataRanges(uint64_t offset, uint64_t length, std::map<uint64_t, uint64_t>& ranges) override;
  std::vector<uint8_t> GetHeader() override;
  void SetIndexed() override;
  const Attribute* Delegate() const { return delegate_.get(); }

 private:
  // The size a change may give the value: the type's limits applied
  // (0x4000E for a type the table lacks), 0x40004 when a value that must
  // stay resident would no longer fit.
  uint64_t Limit(uint64_t size);
  void TakeDelegate();

  std::unique_ptr<Attribute> delegate_;
};

// Sparse or compressed: read unit by unit. A sparse value is written with
// its holes kept, a compressed one unit by unit, compressed again; its
// size changes only through writes or a truncation to nothing, which
// makes it plain.
class CompressedAttribute : public NonresAttribute {
 public:
  using NonresAttribute::NonresAttribute;
  void MapOffset(uint64_t offset, uint64_t* firstSector, uint64_t* count) override;
  uint32_t Write(uint64_t offset, uint32_t length, const uint8_t* buffer) override;
  uint32_t WriteDirect(uint64_t offset, uint32_t length, const uint8_t* buffer) override;
  uint64_t SetSize(uint64_t size, bool allowMove) override;
  uint64_t GetDataRanges(uint64_t offset, uint64_t length, std::map<uint64_t, uint64_t>& ranges) override;

 private:
  bool Plain();
  bool Writable();
};

// Never decrypted: plain reads are denied (0x40014), the stored bytes come
// through ReadRaw, and changes are refused.
class EncryptedAttribute : public NonresAttribute {
 public:
  using NonresAttribute::NonresAttribute;
  void MapOffset(uint64_t offset, uint64_t* firstSector, uint64_t* count) override;
  uint32_t Read(uint64_t offset, uint32_t length, uint8_t* buffer) override;
  uint32_t ReadDirect(uint64_t offset, uint32_t length, uint8_t* buffer) override;
  uint32_t ReadRaw(uint64_t offset, uint32_t length, uint8_t* buffer, uint32_t capacity) override;
  uint32_t Write(uint64_t offset, uint32_t length, const uint8_t* buffer) override;
  uint32_t WriteDirect(uint64_t offset, uint32_t length, const uint8_t* buffer) override;
};

// Reads count bytes at position: the unaligned head and tail through the
// buffered read, the sector-aligned middle straight into the buffer
// through the direct read. Nothing at or past the size.
uint32_t ReadAttributeSplit(Attribute& attribute, uint8_t* buffer, uint64_t position, uint32_t count,
                            uint32_t sectorSize, uint32_t clusterSize);

}  // namespace ntfs
