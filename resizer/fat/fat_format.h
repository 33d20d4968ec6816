#pragma once
// The boot-sector templates of the boot-code kinds, and the sectors a new
// FAT32 reserved area carries besides its boot and information sectors.
#include <cstdint>

namespace resizer {
namespace fat {

// The 512-byte template of `kind` for the 16-bit (fat32 false) or the
// 32-bit boot sector; none for kind 0, kind 2 (made from kind 3) and
// unknown kinds.
const uint8_t* BootTemplate(bool fat32, uint32_t kind);

// The sector written when the boot code is not known: it prints that the
// disk cannot start a system.
const uint8_t* DefaultBootSector();

// Where a FAT32 reserved area of at least 7 sectors keeps a copy of sector 0.
constexpr uint32_t kBackupBootSector = 6;

enum class ReservedSector : uint32_t {
  kSecondBootCode = 0,  // sectors 2 and 8
  kThirdBootmgr = 1,    // sector 12 under BOOTMGR
  kThirdOther = 2,      // sector 12 otherwise
};
const uint8_t* ReservedTemplate(ReservedSector which);

}  // namespace fat
}  // namespace resizer
