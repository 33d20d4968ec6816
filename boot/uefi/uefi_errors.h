#pragma once
// Error codes of the firmware boot variables (facility 0x12F).
#include <cstdint>

namespace Uefi {

constexpr uint32_t kErrNotRead = 0x12F0003;        // a variable written before it was read or set
constexpr uint32_t kErrNoNode = 0x12F0005;         // no node of the kind asked for; a bad path
constexpr uint32_t kErrVarsDirectory = 0x12F0006;  // efivars unusable, BootOrder unreadable
constexpr uint32_t kErrWrongScheme = 0x12F0007;    // a signature of the other kind
constexpr uint32_t kErrNotFound = 0x12F0008;       // no such variable, no such entry
constexpr uint32_t kErrOpenFile = 0x12F000A;       // raw_var, new_var or del_var cannot be opened
constexpr uint32_t kErrRecordSize = 0x12F000B;     // a record of the wrong size or over its limits
constexpr uint32_t kErrIncomplete = 0x12F000D;     // a load option not fit to be written
constexpr uint32_t kErrCopyEntry = 0x12F000F;      // an entry to copy could not be loaded
constexpr uint32_t kErrNoFreeNumber = 0x12F0010;   // the list for a new number could not be had

// "Incorrect boot path."
constexpr uint32_t kMsgIncorrectBootPath = 5810;

}  // namespace Uefi
