#pragma once
// The file-facility errors of the browse tree, with texts for the codes the
// runtime's file table does not name.
#include <cstdint>

#include "common/error.h"

namespace UnixTreeErrors {

constexpr uint32_t kErrNotReady = 0x4000B;
constexpr uint32_t kErrDeviceBusy = 0x40010;

Common::Error Make(uint64_t lineTag, uint32_t code) noexcept;

}  // namespace UnixTreeErrors
