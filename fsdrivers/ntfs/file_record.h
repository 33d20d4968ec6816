#pragma once
// FILE records and the attribute headers inside them. Every walk is bounded
// by the record: a header that would lead outside it is a corrupted file,
// never a read past the bytes.
#include <cstdint>
#include <string>

#include "common/endian.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace ntfs {

// The byte layouts are the ones the NTFS processor keeps.
namespace layout = resizer::ntfs;

constexpr uint32_t kAttrStandardInformation = layout::type::kStandardInformation;
constexpr uint32_t kAttrAttributeList = layout::type::kAttributeList;
constexpr uint32_t kAttrFileName = layout::type::kFileName;
constexpr uint32_t kAttrObjectId = layout::type::kObjectId;
constexpr uint32_t kAttrData = layout::type::kData;
constexpr uint32_t kAttrIndexRoot = layout::type::kIndexRoot;
constexpr uint32_t kAttrIndexAllocation = layout::type::kIndexAllocation;
constexpr uint32_t kAttrBitmap = layout::type::kBitmap;
constexpr uint32_t kAttrReparsePoint = 0xC0;
constexpr uint32_t kAttrEnd = layout::type::kEnd;

constexpr uint16_t kRecordInUse = layout::frh::kInUse;
constexpr uint16_t kRecordDirectory = layout::frh::kDirectory;

constexpr uint16_t kAttrFlagCompressionMask = 0x00FF;
constexpr uint16_t kAttrFlagEncrypted = 0x4000;
constexpr uint16_t kAttrFlagSparse = 0x8000;

constexpr uint32_t kResidentHeaderSize = layout::attr::kResidentHeader;
constexpr uint32_t kNonResidentHeaderSize = layout::attr::kNonResidentHeader;
// Compressed and sparse pieces carry the compressed size after it.
constexpr uint32_t kCompressedHeaderSize = layout::attr::kCompressedHeader;

constexpr uint64_t kRecordNumberMask = 0x0000FFFFFFFFFFFFull;

inline uint64_t RecordNumberOf(uint64_t fileReference) { return fileReference & kRecordNumberMask; }

// Record header fields.
inline uint16_t RecordSequence(const uint8_t* r) { return Common::GetLE16(r + layout::frh::kSequence); }
inline uint16_t RecordLinkCount(const uint8_t* r) { return Common::GetLE16(r + layout::frh::kLinkCount); }
inline uint16_t RecordFirstAttribute(const uint8_t* r) { return Common::GetLE16(r + layout::frh::kFirstAttribute); }
inline uint16_t RecordFlags(const uint8_t* r) { return Common::GetLE16(r + layout::frh::kFlags); }
inline uint32_t RecordBytesInUse(const uint8_t* r) { return Common::GetLE32(r + layout::frh::kBytesInUse); }
inline uint32_t RecordBytesAllocated(const uint8_t* r) { return Common::GetLE32(r + layout::frh::kBytesAllocated); }
inline uint64_t RecordBaseReference(const uint8_t* r) { return Common::GetLE64(r + layout::frh::kBaseReference); }

// Attribute header fields; valid only on headers the walk below accepted.
inline uint32_t AttrType(const uint8_t* a) { return Common::GetLE32(a + layout::attr::kType); }
inline uint32_t AttrLength(const uint8_t* a) { return Common::GetLE32(a + layout::attr::kLength); }
inline bool AttrNonResident(const uint8_t* a) { return a[layout::attr::kNonResident] != 0; }
inline uint8_t AttrNameLength(const uint8_t* a) { return a[layout::attr::kNameLength]; }
inline uint16_t AttrNameOffset(const uint8_t* a) { return Common::GetLE16(a + layout::attr::kNameOffset); }
inline uint16_t AttrFlags(const uint8_t* a) { return Common::GetLE16(a + layout::attr::kFlags); }
inline uint16_t AttrInstance(const uint8_t* a) { return Common::GetLE16(a + layout::attr::kInstance); }
inline uint32_t AttrValueLength(const uint8_t* a) { return Common::GetLE32(a + layout::attr::kValueLength); }
inline uint16_t AttrValueOffset(const uint8_t* a) { return Common::GetLE16(a + layout::attr::kValueOffset); }
inline const uint8_t* AttrValue(const uint8_t* a) { return a + AttrValueOffset(a); }
inline uint64_t AttrLowestVcn(const uint8_t* a) { return Common::GetLE64(a + layout::attr::kLowestVcn); }
inline uint64_t AttrHighestVcn(const uint8_t* a) { return Common::GetLE64(a + layout::attr::kHighestVcn); }
inline uint16_t AttrMappingPairsOffset(const uint8_t* a) { return Common::GetLE16(a + layout::attr::kMappingPairsOffset); }
// A resident header ends before this field, so it has no unit.
inline uint8_t AttrCompressionUnit(const uint8_t* a) {
  return AttrNonResident(a) ? a[layout::attr::kCompressionUnit] : 0;
}
inline uint64_t AttrAllocatedSize(const uint8_t* a) { return Common::GetLE64(a + layout::attr::kAllocatedSize); }
inline uint64_t AttrDataSize(const uint8_t* a) { return Common::GetLE64(a + layout::attr::kDataSize); }
inline uint64_t AttrInitializedSize(const uint8_t* a) { return Common::GetLE64(a + layout::attr::kInitializedSize); }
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
