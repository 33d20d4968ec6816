#include "engine/core/base/log.h"

#include <cinttypes>
#include <cstdio>

#include "common/text.h"
#include "common/trace.h"

namespace Fdisk {
namespace Log {

namespace {

// UTF-8 as UTF-16; bytes that are not valid UTF-8 are widened one by one
// (Common::ToUtf16 would put '?' in their place). The other way needs no such
// care: Common::ToUtf8 never fails.
std::u16string LogTextToUtf16(const std::string& text) {
  std::u16string out;
  if (Common::Utf8ToUtf16(out, text)) return out;
  out.clear();
  out.reserve(text.size());
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

void AppendRecord(std::string& out, const Common::Error& record) {
  // The number parameter "code" is an errno value or similar: its low 16
  // bits, sign-extended, so -1 shows as 0xFFFFFFFF.
  const uint64_t number = record.GetNumberParam("code");
  const int32_t widened = static_cast<int16_t>(static_cast<uint16_t>(number & 0xFFFF));
  char codeText[32];
  std::snprintf(codeText, sizeof(codeText), "0x%08" PRIX32 ":0x%04" PRIX32, record.Code(),
                static_cast<uint32_t>(widened));
  char tagText[24];
  std::snprintf(tagText, sizeof(tagText), "%" PRIX64, record.LineTag());

  out += "\nERROR:    ";
  out += codeText;
  out += "\nTEXT:     ";
  out += Common::ToUtf8(record.Text());
  out += "\nLINE TAG: ";
  out += tagText;
  out += "\n";
}

}  // namespace

Out::~Out() {
  try {
    Flush();
  } catch (...) {
    // Nothing may leave a destructor; a line that cannot be built is lost.
  }
}

Out& Out::AppendWide(const std::u16string& fragment) {
  text_ += Common::ToUtf8(fragment);
  return *this;
}

Out& Out::AppendError(const Common::Error& error) {
  FormatErrorChain(text_, error);
  return *this;
}

void Out::Flush() {
  std::u16string wide = LogTextToUtf16(text_);
  text_.clear();
  Common::TraceEx(level_, component_, 0, wide.c_str(), 0, 0);
}

std::string ErrorToString(const Common::Error& error) {
  std::string out;
  FormatErrorChain(out, error);
  return out;
}

void FormatErrorChain(std::string& out, const Common::Error& error) {
  if (error.Code() == 0) {
    out += "(no error)\n";
    return;
  }
  // Iterative, so that a long chain cannot exhaust the stack; each reason is
  // held by its own reference while it is formatted.
  Common::Error record = error;
  for (;;) {
    AppendRecord(out, record);
    Common::Error reason = record.Reason();
    if (reason.Code() == 0) break;
    out += "---------";
    record = reason;
  }
}

}  // namespace Log
}  // namespace Fdisk
