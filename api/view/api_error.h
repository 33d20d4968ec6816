#pragma once
// The API's exception and its debug log line. API errors carry facility
// 0x36 and a message-table text; the API traces as component 54.
#include <cstdint>
#include <list>
#include <string>

#include "common/error.h"

namespace Zoapi {

class Symbol;

class Error : public Common::Error {
 public:
  Error() noexcept = default;
  // The text is the message table's entry `message`.
  Error(uint64_t lineTag, uint32_t code, uint32_t message);
  explicit Error(const Common::Error& error) noexcept : Common::Error(error) {}
};

namespace Codes {
constexpr uint32_t kWeakPtrExpired = 0x360002;
constexpr uint32_t kInternalError = 0x360003;
constexpr uint32_t kNotSupported = 0x360005;
constexpr uint32_t kNotSerializable = 0x360064;
constexpr uint32_t kCommandNotSerializable = 0x360065;
constexpr uint32_t kUnsupportedValue = 0x36006C;
constexpr uint32_t kScriptFormat = 0x36006D;
constexpr uint32_t kVolumeNotFound = 0x3600C8;
constexpr uint32_t kDiskSpaceNotFound = 0x3600CA;
constexpr uint32_t kDiskNotFound = 0x3600CC;
constexpr uint32_t kSymbolUnresolved = 0x360258;
constexpr uint32_t kHandleExists = 0x360259;
constexpr uint32_t kSymbolExists = 0x36025A;
constexpr uint32_t kCommitRequired = 0x3602C0;
}  // namespace Codes

namespace Messages {
constexpr uint32_t kCommandNotSerializable = 986;
constexpr uint32_t kDiskSpaceNotFound = 993;
constexpr uint32_t kDiskNotFound = 995;
constexpr uint32_t kInternalError = 1002;
constexpr uint32_t kNotSupported = 1004;
constexpr uint32_t kWeakPtrExpired = 1012;
constexpr uint32_t kUnsupportedValue = 1015;
constexpr uint32_t kHandleExists = 1016;
constexpr uint32_t kSymbolUnresolved = 1017;
constexpr uint32_t kSymbolExists = 1018;
constexpr uint32_t kScriptFormat = 1020;
constexpr uint32_t kNotSerializable = 1021;
constexpr uint32_t kVolumeNotFound = 1025;
constexpr uint32_t kCommitRequired = 988;
}  // namespace Messages

// Throws Zoapi::Error with the code and the text of the message.
[[noreturn]] void ThrowError(uint64_t lineTag, uint32_t code, uint32_t message);

constexpr uint32_t kTraceComponent = 54;
constexpr int32_t kDebugLevel = 1;

// Collects text and errors; traces them at level 1 when it ends. Raises
// nothing.
class DebugLogLine {
 public:
  DebugLogLine() = default;
  DebugLogLine(const DebugLogLine&) = delete;
  DebugLogLine& operator=(const DebugLogLine&) = delete;
  ~DebugLogLine();

  // 8-bit pieces are widened one byte per code unit.
  DebugLogLine& operator<<(const char* text);
  DebugLogLine& operator<<(const std::string& text);
  DebugLogLine& operator<<(const std::u16string& text);
  DebugLogLine& operator<<(const Symbol& symbol);
  DebugLogLine& operator<<(const Common::Error& error);

 private:
  std::u16string text_;
  std::list<Common::Error> errors_;
};

}  // namespace Zoapi
