#pragma once
// The failures many operations raise alike, in one place so that the
// operations' files can share an object in a batch build.
#include <cstdint>

#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace Operations {

// 0x100C06 "An invalid pointer.": an object the operation was handed has gone.
constexpr uint32_t kInvalidPointer = 0x100C06;
constexpr uint32_t kInvalidPointerMessage = 2419;  // "An invalid pointer."

// Throws 0x10047F "An internal error.": the operation's own bookkeeping broke.
[[noreturn]] inline void ThrowInternal(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

}  // namespace Operations
}  // namespace Fdisk
