#pragma once
// The activation's own error family: fixed English texts, one raising
// routine per code, the failing step's record as reason when it has one.
#include <cstdint>

#include "common/error.h"

namespace LoaderActivator {

namespace Codes {
constexpr uint32_t kBiosDiskNotFound = 0x5F0000;
constexpr uint32_t kTargetNotDefined = 0x5F0001;
constexpr uint32_t kPartitionLimits = 0x5F000C;
constexpr uint32_t kMbrRead = 0x5F000F;
constexpr uint32_t kInvalidBootSector = 0x5F0012;
constexpr uint32_t kNotPelmora = 0x5F001A;
constexpr uint32_t kBootPartitionNotFound = 0x5F001B;
constexpr uint32_t kReadSector = 0x5F001C;
constexpr uint32_t kWriteSector = 0x5F001D;
}  // namespace Codes

// The record of `code` with its text; `number` fills the texts that name a
// drive or a sector.
Common::Error ActivationError(uint64_t lineTag, uint32_t code, int64_t number = 0,
                              const Common::Error& reason = Common::Error());
[[noreturn]] void ThrowActivationError(uint64_t lineTag, uint32_t code, int64_t number = 0,
                                       const Common::Error& reason = Common::Error());

}  // namespace LoaderActivator
