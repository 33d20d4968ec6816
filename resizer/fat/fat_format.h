#pragma once
// The boot-sector templates of the boot-code kinds.
#include <cstdint>

namespace resizer {
namespace fat {

// The 512-byte template of `kind` for the 16-bit (fat32 false) or the
// 32-bit boot sector; none for a kind without one.
const uint8_t* BootTemplate(bool fat32, uint32_t kind);

}  // namespace fat
}  // namespace resizer
