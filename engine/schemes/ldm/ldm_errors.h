#pragma once
// Codes and texts of the dynamic-disk database, its exception, and the trace
// hook every diagnostic line of the database code goes to.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace Ldm {

namespace Codes {
constexpr uint32_t kInternal = 0x109001;
constexpr uint32_t kCorrupted = 0x109002;
constexpr uint32_t kIoFailed = 0x109003;
constexpr uint32_t kVersionMismatch = 0x109005;
constexpr uint32_t kBadSectorSize = 0x1090E8;
constexpr uint32_t kDiskGone = 0x100C02;
constexpr uint32_t kPlexNotFound = 0x101C11;
}  // namespace Codes

namespace Messages {
constexpr uint32_t kInternal = 2521;
constexpr uint32_t kCorrupted = 2471;
constexpr uint32_t kDiskGone = 2430;
constexpr uint32_t kIoFailed = 7600;
constexpr uint32_t kVersionMismatch = 7601;
constexpr uint32_t kBadSectorSize = 7602;
constexpr uint32_t kPlexNotFound = 7813;
}  // namespace Messages

// The text of one of the codes above; null for any other code.
const char16_t* ErrorText(uint32_t code) noexcept;

// A plain record of `code` with its text.
Common::Error MakeError(uint64_t lineTag, uint32_t code) noexcept;
// 0x109003 with `device` as its reason.
Common::Error IoError(uint64_t lineTag, const Common::Error& device) noexcept;

// A record of `code` with the text of message `message`.
Common::Error MakeError(uint64_t lineTag, uint32_t code, uint32_t message) noexcept;

// Refusals of the dynamic-disk layers.
class Error : public Fdisk::Error {
 public:
  explicit Error(const Common::Error& error) noexcept : Fdisk::Error(error) {}
  [[noreturn]] static void Throw(uint64_t lineTag, uint32_t code) { throw Error(MakeError(lineTag, code)); }
  [[noreturn]] static void Throw(uint64_t lineTag, uint32_t code, uint32_t message) {
    throw Error(MakeError(lineTag, code, message));
  }
};

// Internal error 0x10047F for input that contradicts the database itself.
[[noreturn]] void ThrowInternal(uint64_t lineTag);

// Takes one diagnostic line and keeps nothing of it.
void Trace(const char* format, ...) noexcept;

}  // namespace Ldm
}  // namespace Fdisk
