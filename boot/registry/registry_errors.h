#pragma once
// Failures of the hive reader and writer (facility 0xBE, registry hives).
#include <cstdint>

#include "common/error.h"

namespace Common {
namespace HiveErrors {

constexpr uint32_t kKeyNodeNotFound = 0xBE004E;
constexpr uint32_t kInconsistent = 0xBE004F;
constexpr uint32_t kBaseBlockNotSaved = 0xBE0050;
constexpr uint32_t kBaseBlockNotRead = 0xBE0051;

// The component number the hive store traces under.
constexpr uint32_t kTraceComponent = 0;

// The record of one of the codes above with its text.
Error Make(uint64_t lineTag, uint32_t code) noexcept;
// Traces that record at `level`.
void Trace(int32_t level, uint64_t lineTag, uint32_t code) noexcept;

}  // namespace HiveErrors
}  // namespace Common
