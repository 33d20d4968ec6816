#pragma once
// The throws of the scheme locations and portions, each with the
// message-table text of its code.
#include <cstdint>

#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {
namespace PS {
namespace Detail {

// "An unknown error."
constexpr uint32_t kUnknownErrorCode = 0x100408;
constexpr uint32_t kUnknownErrorMessage = 2413;

[[noreturn]] inline void ThrowNotImplemented(uint64_t tag) {
  Error::Throw(tag, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}
[[noreturn]] inline void ThrowInternalError(uint64_t tag) {
  Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}
[[noreturn]] inline void ThrowInvalidParameter(uint64_t tag) {
  Error::Throw(tag, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
}
[[noreturn]] inline void ThrowIdNotFound(uint64_t tag) {
  Error::Throw(tag, Codes::kIdNotFound, Common::Msg(Messages::kIdNotFound));
}

inline Common::Error OfflineError(uint64_t tag) {
  return SectorIo::MakeError(tag, SectorIo::Codes::kOffline, SectorIo::Messages::kOffline);
}

}  // namespace Detail
}  // namespace PS
}  // namespace Fdisk
