/*
 * Looks up an error's text by message number, walks a chain of reasons for a code, and holds log
 * text and errors back until the log line's destructor hands them to the trace.
 */
#include "api/view/api_error.h"

#include "api/commands/symbol.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace Zoapi {

Error::Error(uint64_t lineTag, uint32_t code, uint32_t message)
    : Common::Error(lineTag, code, Common::Msg(message)) {}

Error::Error(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& reason)
    : Error(lineTag, code, message) {
  if (reason.Code() != 0) SetReason(reason);
}

bool ChainHasCode(const Common::Error& error, uint32_t code) {
  if (code == 0) return false;
  // The loop variable is a copy that moves one reason down per turn, so the caller's error keeps
  // its chain.
  for (Common::Error link = error; !link.Empty(); link = link.Reason())
    if (link.Code() == code) return true;
  return false;
}

void ThrowError(uint64_t lineTag, uint32_t code, uint32_t message) { throw Error(lineTag, code, message); }

DebugLogLine::~DebugLogLine() {
  // A destructor is noexcept by default, so an exception leaving it would end the process.
  try {
    if (!text_.empty()) Common::Trace(kDebugLevel, kTraceComponent, 0, text_.c_str());
    for (const Common::Error& error : errors_) Common::TraceError(kDebugLevel, error);
  } catch (...) {
  }
}

DebugLogLine& DebugLogLine::operator<<(const char* text) {
  // Going through unsigned char turns a byte 0xE9 into 0x00E9, where a signed char would give
  // 0xFFE9. A null pointer adds nothing.
  for (const char* p = text; p != nullptr && *p != '\0'; ++p)
    text_.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  return *this;
}

// The length is dropped here, so text after an embedded null is not added.
DebugLogLine& DebugLogLine::operator<<(const std::string& text) { return *this << text.c_str(); }

DebugLogLine& DebugLogLine::operator<<(const std::u16string& text) {
  text_ += text;
  return *this;
}

DebugLogLine& DebugLogLine::operator<<(const Symbol& symbol) { return *this << symbol.ToText(); }

DebugLogLine& DebugLogLine::operator<<(const Common::Error& error) {
  errors_.push_back(error);
  return *this;
}

}  // namespace Zoapi
