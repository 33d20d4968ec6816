#pragma once
// The failures the layout walks and the location factory throw, each with
// its code and its message-table text; the caller passes its line tag.
#include <cstdint>

#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace Detail {

[[noreturn]] inline void ThrowIdNotFound(uint64_t tag) {
  Error::Throw(tag, Codes::kIdNotFound, Common::Msg(Messages::kIdNotFound));
}
[[noreturn]] inline void ThrowNotImplemented(uint64_t tag) {
  Error::Throw(tag, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}
[[noreturn]] inline void ThrowPartitionNotFound(uint64_t tag) {
  Error::Throw(tag, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}
[[noreturn]] inline void ThrowDeviceNotFound(uint64_t tag) {
  Error::Throw(tag, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
}
[[noreturn]] inline void ThrowLayerNotFound(uint64_t tag) { Error::Throw(tag, Codes::kLayerNotFound, kLayerNotFoundText); }

}  // namespace Detail
}  // namespace Fdisk
