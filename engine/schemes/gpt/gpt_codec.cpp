/*
 * Translates GPT headers and entries between little-endian sector bytes and structs, computes
 * their CRC32s and checks the sizes a header claims. Decoding validates nothing, so a reader has
 * to test the signature, header size, CRC and array geometry itself. The header size test must
 * come before HeaderCrcOf, which trusts the length it is given. The remaining helpers work on
 * decoded entries: sector lengths, free-space placeholders and fixed-width names.
 */
#include "engine/schemes/gpt/gpt_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/endian.h"

namespace Fdisk {
namespace Gpt {

const uint8_t kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};

namespace {

constexpr size_t kOffRevision = 8;
constexpr size_t kOffHeaderSize = 12;
constexpr size_t kOffHeaderCrc = 16;
constexpr size_t kOffReserved = 20;
constexpr size_t kOffMyLba = 24;
constexpr size_t kOffAlternateLba = 32;
constexpr size_t kOffFirstUsable = 40;
constexpr size_t kOffLastUsable = 48;
constexpr size_t kOffDiskGuid = 56;
constexpr size_t kOffEntryLba = 72;
constexpr size_t kOffEntryCount = 80;
constexpr size_t kOffEntrySize = 84;
constexpr size_t kOffArrayCrc = 88;

// Offsets within one entry. The name is the last field: 56 + 36 units * 2 bytes = 128, exactly
// kEntrySize.
constexpr size_t kOffType = 0;
constexpr size_t kOffUnique = 16;
constexpr size_t kOffStart = 32;
constexpr size_t kOffEnd = 40;
constexpr size_t kOffAttributes = 48;
constexpr size_t kOffName = 56;

const char16_t kFreeSpaceName[] = u"Free space";

}  // namespace

uint32_t Crc32(const uint8_t* bytes, size_t size) {
  // Null input yields zlib's starting value, which is also the result for an empty buffer.
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a uInt length; feed large buffers in pieces.
  while (size > 0) {
    const uInt chunk = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = crc32(crc, bytes, chunk);
    bytes += chunk;
    size -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

bool HasSignature(const uint8_t* bytes) { return std::memcmp(bytes, kSignature, sizeof kSignature) == 0; }

// Needs 92 readable bytes. The signature is copied as found, so a header with a wrong one decodes
// too.
void DecodeHeader(const uint8_t* bytes, GptHeader& header) {
  std::memcpy(header.signature, bytes, sizeof header.signature);
  header.revision = Common::GetLE32(bytes + kOffRevision);
  header.headerSize = Common::GetLE32(bytes + kOffHeaderSize);
  header.headerCrc = Common::GetLE32(bytes + kOffHeaderCrc);
  header.reserved = Common::GetLE32(bytes + kOffReserved);
  header.myLba = Common::GetLE64(bytes + kOffMyLba);
  header.alternateLba = Common::GetLE64(bytes + kOffAlternateLba);
  header.firstUsableLba = Common::GetLE64(bytes + kOffFirstUsable);
  header.lastUsableLba = Common::GetLE64(bytes + kOffLastUsable);
  header.diskGuid = Guid::FromBytes(bytes + kOffDiskGuid);
  header.entryLba = Common::GetLE64(bytes + kOffEntryLba);
  header.entryCount = Common::GetLE32(bytes + kOffEntryCount);
  header.entrySize = Common::GetLE32(bytes + kOffEntrySize);
  header.arrayCrc = Common::GetLE32(bytes + kOffArrayCrc);
}

// Writes the stored headerCrc without computing it, so the caller must set that field first. Bytes
// after the 92nd are left as they were.
void EncodeHeader(const GptHeader& header, uint8_t* bytes) {
  std::memcpy(bytes, header.signature, sizeof header.signature);
  Common::PutLE32(bytes + kOffRevision, header.revision);
  Common::PutLE32(bytes + kOffHeaderSize, header.headerSize);
  Common::PutLE32(bytes + kOffHeaderCrc, header.headerCrc);
  Common::PutLE32(bytes + kOffReserved, header.reserved);
  Common::PutLE64(bytes + kOffMyLba, header.myLba);
  Common::PutLE64(bytes + kOffAlternateLba, header.alternateLba);
  Common::PutLE64(bytes + kOffFirstUsable, header.firstUsableLba);
  Common::PutLE64(bytes + kOffLastUsable, header.lastUsableLba);
  header.diskGuid.ToBytes(bytes + kOffDiskGuid);
  Common::PutLE64(bytes + kOffEntryLba, header.entryLba);
  Common::PutLE32(bytes + kOffEntryCount, header.entryCount);
  Common::PutLE32(bytes + kOffEntrySize, header.entrySize);
  Common::PutLE32(bytes + kOffArrayCrc, header.arrayCrc);
}

// The CRC cannot cover itself, so four zero bytes are fed in its place and the input buffer stays
// unmodified. For a 92-byte header the pieces are 16 + 4 + 72 bytes. A headerSize below 20 would
// wrap the last length, hence the precondition.
uint32_t HeaderCrcOf(const uint8_t* bytes, uint32_t headerSize) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const uint8_t zero[4] = {};
  crc = crc32(crc, bytes, kOffHeaderCrc);
  crc = crc32(crc, zero, sizeof zero);
  crc = crc32(crc, bytes + kOffHeaderCrc + 4, headerSize - kOffHeaderCrc - 4);
  return static_cast<uint32_t>(crc);
}

// Works on a copy whose size is forced to 92, so the result matches the written bytes only if the
// caller's header also says 92. The old headerCrc has no influence, since HeaderCrcOf zeroes it.
uint32_t ComputeHeaderCrc(const GptHeader& header) {
  uint8_t bytes[kHeaderSize];
  GptHeader copy = header;
  copy.headerSize = kHeaderSize;
  EncodeHeader(copy, bytes);
  return HeaderCrcOf(bytes, kHeaderSize);
}

// Leaves slot untouched, as the bytes do not carry it; the caller numbers the entry.
void DecodeEntry(const uint8_t* bytes, GptEntry& entry) {
  entry.type = Guid::FromBytes(bytes + kOffType);
  entry.unique = Guid::FromBytes(bytes + kOffUnique);
  entry.start = Common::GetLE64(bytes + kOffStart);
  entry.end = Common::GetLE64(bytes + kOffEnd);
  entry.attributes = Common::GetLE64(bytes + kOffAttributes);
  for (uint32_t i = 0; i < kNameUnits; ++i) entry.name[i] = static_cast<char16_t>(Common::GetLE16(bytes + kOffName + 2 * i));
}

// Fills exactly 128 bytes; where the table's entry size is larger, the rest of the entry keeps its
// content.
void EncodeEntry(const GptEntry& entry, uint8_t* bytes) {
  entry.type.ToBytes(bytes + kOffType);
  entry.unique.ToBytes(bytes + kOffUnique);
  Common::PutLE64(bytes + kOffStart, entry.start);
  Common::PutLE64(bytes + kOffEnd, entry.end);
  Common::PutLE64(bytes + kOffAttributes, entry.attributes);
  for (uint32_t i = 0; i < kNameUnits; ++i) Common::PutLE16(bytes + kOffName + 2 * i, entry.name[i]);
}

uint64_t SectorsFor(uint64_t bytes, uint32_t sectorSize) {
  // Rounds up without first adding to bytes, which could wrap near 2^64. With 512-byte sectors,
  // 16384 bytes take 32 sectors and 16385 take 33. The sector size must not be zero.
  return bytes / sectorSize + (bytes % sectorSize != 0 ? 1 : 0);
}

bool IsHeaderSizeSound(uint32_t headerSize, uint32_t sectorSize) {
  return headerSize >= kHeaderSize && headerSize <= sectorSize;
}

bool CheckArrayGeometry(const GptHeader& header, uint32_t sectorSize, uint64_t lastSector,
                        ArrayGeometry& geometry) {
  // Rejecting a zero sector size here protects the division in SectorsFor.
  if (sectorSize == 0 || header.entrySize < kEntrySize) return false;
  // Both factors are 32-bit, so the product fits 64 bits.
  const uint64_t bytes = static_cast<uint64_t>(header.entryCount) * header.entrySize;
  if (bytes > kMaxArrayBytes) return false;
  const uint64_t sectors = SectorsFor(bytes, sectorSize);
  // Must precede the subtraction below, which would wrap for a start beyond the disk.
  if (header.entryLba > lastSector) return false;
  // Compares against the room left instead of adding to entryLba, which could overflow. With last
  // sector 999 and the array at 990, 10 sectors remain, so a 32-sector array is refused. The
  // geometry is filled in only after every check passes.
  if (sectors > lastSector - header.entryLba + 1) return false;
  geometry.bytes = bytes;
  geometry.sectors = sectors;
  return true;
}

// Goes by the sector range alone; the GUIDs are not consulted.
bool IsEmptyEntry(const GptEntry& entry) { return entry.start == 0 && entry.end == 0; }

uint64_t EntryLength(const GptEntry& entry) {
  if (entry.start > entry.end) return 0;
  // Both ends are inclusive, so sectors 34 to 34 give length 1. Capping the end at 2^64 - 2 keeps
  // the + 1 from wrapping to 0 for an entry covering 0 to 2^64 - 1.
  const uint64_t last = std::min<uint64_t>(entry.end, std::numeric_limits<uint64_t>::max() - 1);
  return last - entry.start + 1;
}

bool IsFreeSpaceEntry(const GptEntry& entry) {
  const Guid zero;
  return entry.type == zero && entry.unique == zero;
}

// The GUIDs keep their defaults, which is how IsFreeSpaceEntry recognises the result; the name is
// only for display. Both sectors are inclusive.
GptEntry MakeFreeSpaceEntry(uint64_t first, uint64_t last) {
  GptEntry entry;
  entry.start = first;
  entry.end = last;
  for (size_t i = 0; kFreeSpaceName[i] != 0; ++i) entry.name[i] = kFreeSpaceName[i];
  return entry;
}

EntryName MakeEntryName(const std::u16string& name) {
  // Zeroed first, so a shorter name is padded with NULs; a name of 36 units gets no terminator.
  EntryName units{};
  const size_t n = std::min<size_t>(name.size(), kNameUnits);
  for (size_t i = 0; i < n; ++i) units[i] = name[i];
  return units;
}

std::u16string GetEntryName(const EntryName& name) {
  size_t n = 0;
  while (n < kNameUnits && name[n] != 0) ++n;
  // Bounded by the count, because a full-width name has no NUL to stop at.
  return std::u16string(name.data(), n);
}

}  // namespace Gpt
}  // namespace Fdisk
