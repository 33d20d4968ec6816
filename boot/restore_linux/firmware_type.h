#pragma once
// Which firmware starts a computer, as the disk numbers mapper asks it.
#include <cstdint>

namespace qir {
class computer_info;
}

namespace RestoreAnywhere {

// UEFI for the current computer when its machine has a firmware variable
// store (the machine folder's, or the running kernel's); BIOS otherwise,
// and for every other computer, whose firmware nothing here records.
uint32_t QueryFirmwareType(const qir::computer_info& computer);

}  // namespace RestoreAnywhere
