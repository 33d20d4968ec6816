/*
 * Reads fields at fixed offsets of a 512-byte first sector, little-endian, and judges whether they
 * make sense. Both parsers reject a null or short buffer before touching it and write their output
 * only on success.
 */
#include "mount/drivetree/removable_probe.h"

#include "common/endian.h"

namespace RemovableProbe {

using Common::GetLE16;
using Common::GetLE32;

namespace {

constexpr size_t kTableOffset = 446;
constexpr size_t kEntrySize = 16;
constexpr size_t kEntries = 4;
constexpr size_t kSignatureOffset = 510;
// The two bytes lie on the medium as 55 then AA; four entries of 16 bytes from 446 end just before
// them at 510.
constexpr uint16_t kSignature = 0xAA55;
constexpr size_t kTypeAt = 4, kStartAt = 8, kCountAt = 12;

constexpr size_t kSmallTotalAt = 0x13, kSectorsAt = 0x18, kHeadsAt = 0x1A, kLargeTotalAt = 0x20;

}  // namespace

bool IsExtendedType(uint8_t type) noexcept { return type == 0x05 || type == 0x0F; }

bool FindPartitionEntry(const uint8_t* sector, size_t size, bool extended, PartitionEntry& out) noexcept {
  if (!sector || size < kTableSectorSize) return false;
  if (GetLE16(sector + kSignatureOffset) != kSignature) return false;
  for (size_t i = 0; i < kEntries; ++i) {
    const uint8_t* entry = sector + kTableOffset + i * kEntrySize;
    const uint8_t type = entry[kTypeAt];
    const uint32_t count = GetLE32(entry + kCountAt);
    if (type == 0 || count == 0 || IsExtendedType(type) != extended) continue;
    out.type = type;
    out.start = GetLE32(entry + kStartAt);
    out.count = count;
    return true;
  }
  return false;
}

bool DeclaredFloppyGeometry(const uint8_t* sector, size_t size, FloppyGeometry& out) noexcept {
  if (!sector || size < kTableSectorSize) return false;
  const uint32_t sectors = GetLE16(sector + kSectorsAt);
  const uint32_t heads = GetLE16(sector + kHeadsAt);
  if (sectors < 1 || sectors > 63 || heads < 1 || heads > 2) return false;
  uint32_t total = GetLE16(sector + kSmallTotalAt);
  if (total == 0) total = GetLE32(sector + kLargeTotalAt);
  // Without a total the track count would wrap to a huge number.
  if (total == 0) return false;
  // Rounds up to whole tracks: 2880 sectors at 18 per track and 2 heads give 2879 / 18 = 159, 159
  // / 2 = 79, plus 1 = 80.
  const uint32_t tracks = ((total - 1) / sectors) / heads + 1;
  const uint64_t whole = static_cast<uint64_t>(tracks) * heads * sectors;
  // Rounding up can pass 32 bits: a total of 0xFFFFFFFF with 63 sectors and 2 heads comes to
  // 4294967418.
  if (whole > 0xFFFFFFFFu) return false;
  out.sectors = sectors;
  out.heads = heads;
  out.tracks = tracks;
  out.size = static_cast<uint32_t>(whole);
  return true;
}

}  // namespace RemovableProbe
