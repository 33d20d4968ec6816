#pragma once
// The start a scheme location hands to file-system formatting.
#include <cstdint>

#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {

// An MBR entry its recorded start, a GPT entry 63, a whole disk 0, a
// dynamic volume that of its first lower location (0 without one); md,
// missing, Apple-map and live md locations throw 0x100401.
uint64_t GetFormatExtPartitionStart(const PS::Portion::Location& location);

}  // namespace Operations
}  // namespace Fdisk
