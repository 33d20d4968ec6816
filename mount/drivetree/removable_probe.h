#pragma once
// What the removable drives read of a medium's first sector: the entries
// of a partition table, and the floppy geometry a boot sector declares.
// Both read only the sector they are given.
#include <cstddef>
#include <cstdint>

namespace RemovableProbe {

constexpr size_t kTableSectorSize = 512;

struct PartitionEntry {
  uint8_t type;
  // Relative to the sector that holds the table.
  uint32_t start;
  uint32_t count;
};

// Types 0x05 and 0x0F only: a medium's table is read as the drive's own
// firmware reads it, so 0x85 is an ordinary partition here.
bool IsExtendedType(uint8_t type) noexcept;

// The first entry of the table in `sector` (at least 512 bytes) that is
// used, has sectors, and is extended exactly when `extended` is asked;
// false when the sector has no table signature or no such entry.
bool FindPartitionEntry(const uint8_t* sector, size_t size, bool extended, PartitionEntry& out) noexcept;

// The fields of the drive's geometry record a boot sector sets.
struct FloppyGeometry {
  uint32_t size;
  uint32_t sectors;
  uint32_t heads;
  uint32_t tracks;
};

// The geometry a boot sector declares; false when it declares none a
// floppy drive can take (sectors per track 1 to 63, one or two heads, a
// total above 0).
bool DeclaredFloppyGeometry(const uint8_t* sector, size_t size, FloppyGeometry& out) noexcept;

}  // namespace RemovableProbe
