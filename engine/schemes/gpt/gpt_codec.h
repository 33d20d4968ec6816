#pragma once
// The GPT's on-disk records: the 92-byte header and the 128-byte entry, read
// and written field by field (little-endian), their CRC32s, and the bounds a
// header's array geometry must keep before anything is read on its word.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/guid.h"

namespace Fdisk {
namespace Gpt {

using Guid = Common::GuidTemplate<true>;

constexpr uint32_t kHeaderSize = 92;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kNameUnits = 36;
constexpr uint32_t kRevision = 0x00010000;
constexpr uint32_t kDefaultEntryCount = 128;
constexpr uint32_t kStandardArrayBytes = 16384;
// No real table comes near this; it keeps a lying header from making us
// hold a disk's worth of array in memory.
constexpr uint64_t kMaxArrayBytes = 32u << 20;
extern const uint8_t kSignature[8];

struct GptHeader {
  uint8_t signature[8] = {};
  uint32_t revision = 0;
  uint32_t headerSize = 0;
  uint32_t headerCrc = 0;
  uint32_t reserved = 0;
  uint64_t myLba = 0;
  uint64_t alternateLba = 0;
  uint64_t firstUsableLba = 0;
  uint64_t lastUsableLba = 0;
  Guid diskGuid;
  uint64_t entryLba = 0;
  uint32_t entryCount = 0;
  uint32_t entrySize = 0;
  uint32_t arrayCrc = 0;
};

using EntryName = std::array<char16_t, kNameUnits>;

struct GptEntry {
  Guid type;
  Guid unique;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t attributes = 0;
  EntryName name{};
  // The entry's place in the array, from 1, as Linux numbers partitions;
  // 0 until the table gives it one. Not stored in the entry's bytes.
  uint32_t slot = 0;
};

// zlib's crc32 from 0.
uint32_t Crc32(const uint8_t* bytes, size_t size);

bool HasSignature(const uint8_t* bytes);
void DecodeHeader(const uint8_t* bytes, GptHeader& header);
// The 92 bytes of the header, as it stands.
void EncodeHeader(const GptHeader& header, uint8_t* bytes);
// CRC32 over the first `headerSize` bytes with the CRC field taken as 0;
// `bytes` holds at least `headerSize` (>= 92) bytes.
uint32_t HeaderCrcOf(const uint8_t* bytes, uint32_t headerSize);
// The CRC the header's 92 bytes give (HeaderSize 92).
uint32_t ComputeHeaderCrc(const GptHeader& header);

void DecodeEntry(const uint8_t* bytes, GptEntry& entry);
void EncodeEntry(const GptEntry& entry, uint8_t* bytes);

// Whole sectors an array of `bytes` takes, the last one partly used.
uint64_t SectorsFor(uint64_t bytes, uint32_t sectorSize);

// The array a header describes, once it passed CheckArrayGeometry.
struct ArrayGeometry {
  uint64_t bytes = 0;
  uint64_t sectors = 0;
};

// HeaderSize from 92 to the sector size.
bool IsHeaderSizeSound(uint32_t headerSize, uint32_t sectorSize);
// Entries of at least 128 bytes, an array no larger than kMaxArrayBytes and
// lying on the disk (sectors 0..lastSector) from the header's
// PartitionEntryLBA. Nothing overflows on the way.
bool CheckArrayGeometry(const GptHeader& header, uint32_t sectorSize, uint64_t lastSector,
                        ArrayGeometry& geometry);

bool IsEmptyEntry(const GptEntry& entry);
// The sectors an entry covers: none for one that ends before it begins (its
// portion sits at its start with length 0), and never so many that
// start + length passes 2^64 - 1.
uint64_t EntryLength(const GptEntry& entry);
bool IsFreeSpaceEntry(const GptEntry& entry);
GptEntry MakeFreeSpaceEntry(uint64_t first, uint64_t last);

// `name` cut to 36 units, NUL-terminated when shorter.
EntryName MakeEntryName(const std::u16string& name);
// The units before the first NUL.
std::u16string GetEntryName(const EntryName& name);

}  // namespace Gpt
}  // namespace Fdisk
