#pragma once
// The API's exception: one reference to a shared error record of facility
// 0x36, thrown by value and caught as Common::Error or as Zoapi::Error.
#include <cstdint>

#include "common/error.h"

namespace Zoapi {

class Error : public Common::Error {
 public:
  Error() noexcept = default;
  Error(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept : Common::Error(lineTag, code, text) {}
  explicit Error(const Common::Error& error) noexcept : Common::Error(error) {}
};

// Codes and message-table indexes of the errors the command text raises.
namespace Codes {
constexpr uint32_t kNotSerializable = 0x360064;
constexpr uint32_t kUnsupportedValue = 0x36006C;
constexpr uint32_t kScriptFormat = 0x36006D;
}  // namespace Codes
namespace Messages {
constexpr uint32_t kUnsupportedValue = 1015;
constexpr uint32_t kScriptFormat = 1020;
constexpr uint32_t kNotSerializable = 1021;
}  // namespace Messages

// Throws Zoapi::Error with the code and the text of the message.
[[noreturn]] void ThrowError(uint64_t lineTag, uint32_t code, uint32_t message);

}  // namespace Zoapi
