#pragma once
// The lower-case folding of HFS+ catalog names, shared by the HFS+
// processor and the HFS+ driver so both order names alike.
#include <cstdint>

namespace Common {

// The folded unit; 0 for a unit the name order skips, 0xFFFF for NUL.
uint16_t FoldHfsNameUnit(uint16_t unit);

}  // namespace Common
