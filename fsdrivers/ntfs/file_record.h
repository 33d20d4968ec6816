#pragma once
// FILE records and the attribute headers inside them. Every walk is bounded
// by the record: a header that would lead outside it is a corrupted file,
// never a read past the bytes.
#include <cstdint>
#include <string>

#include "common/endian.h"

namespace ntfs {

constexpr uint32_t kAttrStandardInformation = 0x10;
constexpr uint32_t kAttrAttributeList = 0x20;
constexpr uint32_t kAttrFileName = 0x30;
constexpr uint32_t kAttrObjectId = 0x40;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrIndexRoot = 0x90;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrBitmap = 0xB0;
constexpr uint32_t kAttrReparsePoint = 0xC0;
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

constexpr uint16_t kRecordInUse = 0x0001;
constexpr uint16_t kRecordDirectory = 0x0002;

constexpr uint16_t kAttrFlagCompressionMask = 0x00FF;
constexpr uint16_t kAttrFlagEncrypted = 0x4000;
constexpr uint16_t kAttrFlagSparse = 0x8000;

constexpr uint32_t kResidentHeaderSize = 0x18;
constexpr uint32_t kNonResidentHeaderSize = 0x40;
// Compressed and sparse pieces carry the compressed size at 0x40.
constexpr uint32_t kCompressedHeaderSize = 0x48;

constexpr uint64_t kRecordNumberMask = 0x0000FFFFFFFFFFFFull;

inline uint64_t RecordNumberOf(uint64_t fileReference) { return fileReference & kRecordNumberMask; }

// Record header fields.
inline uint16_t RecordSequence(const uint8_t* r) { return Common::GetLE16(r + 0x10); }
inline uint16_t RecordLinkCount(const uint8_t* r) { return Common::GetLE16(r + 0x12); }
inline uint16_t RecordFirstAttribute(const uint8_t* r) { return Common::GetLE16(r + 0x14); }
inline uint16_t RecordFlags(const uint8_t* r) { return Common::GetLE16(r + 0x16); }
inline uint32_t RecordBytesInUse(const uint8_t* r) { return Common::GetLE32(r + 0x18); }
inline uint32_t RecordBytesAllocated(const uint8_t* r) { return Common::GetLE32(r + 0x1C); }
inline uint64_t RecordBaseReference(const uint8_t* r) { return Common::GetLE64(r + 0x20); }

// Attribute header fields; valid only on headers the walk below accepted.
inline uint32_t AttrType(const uint8_t* a) { return Common::GetLE32(a); }
inline uint32_t AttrLength(const uint8_t* a) { return Common::GetLE32(a + 4); }
inline bool AttrNonResident(const uint8_t* a) { return a[8] != 0; }
inline uint8_t AttrNameLength(const uint8_t* a) { return a[9]; }
inline uint16_t AttrNameOffset(const uint8_t* a) { return Common::GetLE16(a + 0x0A); }
inline uint16_t AttrFlags(const uint8_t* a) { return Common::GetLE16(a + 0x0C); }
inline uint16_t AttrInstance(const uint8_t* a) { return Common::GetLE16(a + 0x0E); }
inline uint32_t AttrValueLength(const uint8_t* a) { return Common::GetLE32(a + 0x10); }
inline uint16_t AttrValueOffset(const uint8_t* a) { return Common::GetLE16(a + 0x14); }
inline const uint8_t* AttrValue(const uint8_t* a) { return a + AttrValueOffset(a); }
inline uint64_t AttrLowestVcn(const uint8_t* a) { return Common::GetLE64(a + 0x10); }
inline uint64_t AttrHighestVcn(const uint8_t* a) { return Common::GetLE64(a + 0x18); }
inline uint16_t AttrMappingPairsOffset(const uint8_t* a) { return Common::GetLE16(a + 0x20); }
inline uint8_t AttrCompressionUnit(const uint8_t* a) { return a[0x22]; }
inline uint64_t AttrAllocatedSize(const uint8_t* a) { return Common::GetLE64(a + 0x28); }
inline uint64_t AttrDataSize(const uint8_t* a) { return Common::GetLE64(a + 0x30); }
inline uint64_t AttrInitializedSize(const uint8_t* a) { return Common::GetLE64(a + 0x38); }
inline uint32_t AttrMappingPairsLength(const uint8_t* a) { return AttrLength(a) - AttrMappingPairsOffset(a); }
std::u16string AttrName(const uint8_t* a);
// Same length and the same units, no case folding.
bool AttrNameEquals(const uint8_t* a, const std::u16string& name);

// The record header: "FILE", bytes allocated equal to `size`, bytes in use
// and the first attribute inside it, the update sequence array before the
// first attribute. 0x4000D otherwise.
void CheckRecordHeader(const uint8_t* record, uint32_t size);

// One attribute header at `offset` of a record whose header passed: its
// length at least 24, a multiple of 8 and inside bytes in use; its name,
// value or mapping pairs inside it. 0x4000D otherwise.
void CheckAttributeHeader(const uint8_t* record, uint32_t offset);

// Walks the attributes of one checked record. Each step checks the header
// it lands on, so no walk leaves the record or loops.
class AttributeWalker {
 public:
  // Checks the record header first.
  AttributeWalker(const uint8_t* record, uint32_t size);
  // The next header, null at the end marker.
  const uint8_t* Next();

 private:
  const uint8_t* record_;
  uint32_t offset_;
  bool started_ = false;
};

// Formats an empty, in-use record in place.
void InitFileRecord(uint8_t* record, uint32_t size);

// The first attribute of the type with exactly that name and lowest VCN (a
// resident one only for VCN 0), and the instance when one is asked (>= 0).
const uint8_t* FindAttributeInRecord(const uint8_t* record, uint32_t size, uint32_t type,
                                     const std::u16string& name, uint64_t lowestVcn, int32_t instance = -1);

// The longest attribute one record of `recordSize` bytes can hold.
uint32_t GetMaxAttributeLength(uint32_t recordSize, uint32_t sectorSize);

}  // namespace ntfs
