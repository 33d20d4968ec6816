#pragma once
// The start a scheme location hands to file-system formatting, and the one
// form every file-system operation's bag carries it in.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {

// An MBR entry its recorded start, a GPT entry 63, a whole disk 0, a
// dynamic volume that of its first lower location (0 without one); md,
// missing, Apple-map and live md locations throw 0x100401.
uint64_t GetFormatExtPartitionStart(const PS::Portion::Location& location);

// "FormatExtPartitionStart" for a format start: the two's complement of its
// low 32 bits (63 gives 0xFFFFFFC1). The holder negates it back into the
// processor's parameters, so the hidden sectors a processor writes are the
// volume's first sector less the format start, whichever operation wrote
// them.
ULong32 FormatExtPartitionStartVar(uint64_t formatStart);

// Sets it in the bag for a portion at the location.
void SetFormatExtPartitionStart(NamedVars::VarContainer& bag, const PS::Portion::Location& location);

}  // namespace Operations
}  // namespace Fdisk
