#pragma once
// The file-facility errors of the mount code, with texts for the codes the
// runtime's file table does not name.
#include <cstdint>

#include "common/error.h"

namespace Mount {

constexpr uint32_t kErrDeviceBusy = 0x40010;
constexpr uint32_t kErrUnmount = 0x4001C;
constexpr uint32_t kErrInvalidUsage = 0x4001F;

Common::Error MountError(uint64_t lineTag, uint32_t code) noexcept;
// The same with errno as the system reason.
Common::Error MountErrnoError(uint64_t lineTag, uint32_t code) noexcept;

}  // namespace Mount
