#include "boot/restore_linux/boot_config_helpers.h"

#include <vector>

#include "boot/restore_linux/detail/byte_text.h"
#include "common/format_message.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace RestoreAnywhere {

namespace {
constexpr uint32_t kNoRamDiskMessageIndex = 3764;
}  // namespace

bool ParseDeviceCommand(const boost::shared_ptr<Grub::Command>& command, const LocationParser& parser,
                        uint32_t& drive, UefiLocationParameters& parameters) {
  if (!command) return false;
  std::vector<std::string> arguments;
  if (command->GetArguments(arguments).Failed() || arguments.size() != 2) return false;
  GrubLocation location;
  if (!parser.Parse(arguments[0], location) || location.disk == kLocationNoNumber) return false;
  UefiLocationParameters parsed;
  if (!ParseUefiHd(arguments[1], parsed)) return false;
  drive = location.disk;
  parameters = parsed;
  return true;
}

std::u16string FormatWithArgument(const std::u16string& templ, const std::u16string& argument) {
  Fdisk::FormatMessage message(templ);
  message << argument;
  return message;
}

void TraceFormatted(const char* templ, const std::u16string& argument) {
  if (!Common::TraceReaches(kBootTraceDebug)) return;
  const std::u16string text = FormatWithArgument(detail::WidenText(templ), argument);
  Common::Trace(kBootTraceDebug, kBootTraceComponent, 0, text.c_str());
}

Common::Error MakeFormattedError(uint64_t lineTag, uint32_t code, const char16_t* templ, const std::string& first,
                                 const char* second) {
  Fdisk::FormatMessage message(templ != nullptr ? templ : u"");
  message << detail::WidenText(first) << detail::WidenText(second != nullptr ? second : "");
  const std::u16string text = message;
  return Common::Error(lineTag, code, text.c_str());
}

Common::Error MakeFormattedError(uint64_t lineTag, uint32_t code, const char16_t* templ, const std::string& first) {
  Fdisk::FormatMessage message(templ != nullptr ? templ : u"");
  message << detail::WidenText(first);
  const std::u16string text = message;
  return Common::Error(lineTag, code, text.c_str());
}

std::string GetDevicePart(const std::string& text) {
  const size_t open = text.rfind('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || open > close) return std::string();
  return text.substr(open, close - open + 1);
}

std::string GetPathPart(const std::string& text) {
  const size_t close = text.rfind(')');
  if (close == std::string::npos || text.find('(') == std::string::npos) return text;
  return text.substr(close + 1);
}

std::string Unquoted(const std::string& value) {
  // GRUB splits its words at blanks: those around a value are no part of
  // the device it names.
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const std::string text = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  if (text.size() > 1 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0])
    return text.substr(1, text.size() - 2);
  return text;
}

void TraceNoRamDisk(const std::u16string& title) {
  const std::u16string text = FormatWithArgument(Common::Msg(kNoRamDiskMessageIndex), title);
  Common::Trace(kBootTraceOrdinary, kBootTraceComponent, 0, text.c_str());
}

void ThrowError(const Common::Error& error) { throw Common::Error(error); }

}  // namespace RestoreAnywhere
