#pragma once
// Names and file-system families of the one-byte partition type of an MBR
// entry. The API shows a type as its name followed by "(0x%02X)", or the
// code alone when it has no name; the change-type operation asks the
// families.
#include <cstdint>

namespace Fdisk {
namespace Mbr {

struct PartitionTypeName {
  uint8_t code;
  const char* name;
};

// The name table in ascending code order; the row of 0xFF is the last row
// and ends the table.
constexpr uint32_t kPartitionTypeNameCount = 151;
extern const PartitionTypeName kPartitionTypeNames[kPartitionTypeNameCount];

// The row's text, or null when the code has no row.
const char* GetPartitionTypeName(uint8_t type) noexcept;
// 0x01, 0x04, 0x06, 0x0B, 0x0C and 0x0E.
bool IsFatType(uint8_t type) noexcept;
// The FAT types and 0x07.
bool IsWindowsDataType(uint8_t type) noexcept;

}  // namespace Mbr
}  // namespace Fdisk
