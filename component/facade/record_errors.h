#pragma once
// How the record loaders and the name tables raise the facade's errors:
// Common::Error records with a message-table text.
#include <cstdint>

#include "common/line_tag.h"
#include "component/facade/facade_errors.h"

namespace DiskManagementEx {

// Throws Common::Error with the code and the message table's text.
[[noreturn]] void ThrowRecordError(uint64_t lineTag, uint32_t code, uint32_t message);

// count x unit, all 64 bits set when the product does not fit; 0 for unit 0.
uint64_t SaturatingBytes(uint64_t count, uint64_t unit) noexcept;

}  // namespace DiskManagementEx
