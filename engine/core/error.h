#pragma once
// The engine's exception kinds. Each is the error handle itself (one reference
// to a Common::Error record); the derived classes only select catch clauses.
#include <cstdint>

#include "common/error.h"

namespace Fdisk {

class Error : public Common::Error {
 public:
  Error() noexcept = default;
  Error(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept
      : Common::Error(lineTag, code, text) {}
  explicit Error(const Common::Error& error) noexcept : Common::Error(error) {}

  // Throws an Fdisk::Error holding `error` (one more reference to its record).
  [[noreturn]] static void Throw(const Common::Error& error);
  [[noreturn]] static void Throw(uint64_t lineTag, uint32_t code, const char16_t* text);
};

// A weak-to-strong conversion found the object gone.
class BadWeakPtr : public Error {
 public:
  BadWeakPtr() noexcept = default;
  BadWeakPtr(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept
      : Error(lineTag, code, text) {}
  explicit BadWeakPtr(const Common::Error& error) noexcept : Error(error) {}

  [[noreturn]] static void Throw(const Common::Error& error);
  // Code 0x100C01 with the expiry text and the given tag.
  [[noreturn]] static void ThrowExpired(uint64_t lineTag);
};

// Engine error codes used across the core.
namespace Codes {
constexpr uint32_t kNotImplemented = 0x100401;
constexpr uint32_t kInvalidParameter = 0x100404;
constexpr uint32_t kInternalError = 0x10047F;
constexpr uint32_t kWeakPtrExpired = 0x100C01;
constexpr uint32_t kIdNotFound = 0x101C04;
}  // namespace Codes

// Message-table indexes of the texts above.
namespace Messages {
constexpr uint32_t kInternalError = 2409;
constexpr uint32_t kInvalidParameter = 2410;
constexpr uint32_t kNotImplemented = 2412;
constexpr uint32_t kWeakPtrExpired = 2433;
// "Object 'ID' cannot be found."
constexpr uint32_t kIdNotFound = 2390;
}  // namespace Messages

}  // namespace Fdisk
