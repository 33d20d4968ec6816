#include "api/serialization/scalar_codecs.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/value_text.h"

namespace Zoapi {
namespace Serialization {
namespace Detail {

namespace {

const std::string kOpeningBracket = "(";
const std::string kClosingBracket = ")";
const std::string kOpeningMarker = "<:";
const std::string kClosingMarker = ":>";

[[noreturn]] void ThrowConversionFailed(uint64_t lineTag) {
  Fdisk::Error::Throw(lineTag, kConversionFailedCode, Common::Msg(kConversionFailedMessage));
}

constexpr int kNoGuard = -1;

// Every occurrence, left to right; the scan resumes after what was put in.
// An occurrence right after `guard` (the character already put in, a
// replacement's last one included) is left alone. Built into a new text,
// so a long value costs one pass, not a shift of its tail per occurrence.
void ReplaceUnguarded(std::string& text, const std::string& from, const std::string& to, int guard) {
  size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (; at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    const bool guarded = guard != kNoGuard && !out.empty() && out.back() == static_cast<char>(guard);
    out += guarded ? from : to;
    done = at + from.size();
  }
  out.append(text, done, std::string::npos);
  text.swap(out);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  ReplaceUnguarded(text, from, to, kNoGuard);
}

// The characters up to the first blank; empty when the text starts with one.
std::string Token(const std::string& text) { return text.substr(0, text.find_first_of(kWhitespace)); }

std::string ReadToken(TextReader& reader) { return Token(ReadScalarText(reader)); }

// Decimal digits only, taken modulo 2^64; empty reads as 0.
uint64_t DigitsValue(const std::string& digits, uint64_t lineTag) {
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') ThrowConversionFailed(lineTag);
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escaped text in one pass: a bracket becomes its marker, and a marker
// already in the text gets its first character doubled ("<:" to "<<:",
// ":>" to "::>"), as the four replacements one after another gave it. None
// of them makes or splits what a later one looks for, so each character's
// answer depends only on it and its neighbours.
bool NeedsEscape(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '(' || c == ')' || c == ':'; });
}

void AppendEscaped(std::string& out, const std::string& text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // Values are long identifier texts with a bracket every few dozen
  // characters: the runs between them go over in one piece.
  const auto next = [end](const char* from, char c) {
    const void* found = std::memchr(from, c, static_cast<size_t>(end - from));
    return found != nullptr ? static_cast<const char*>(found) : end;
  };
  const char* open = next(begin, '(');
  const char* close = next(begin, ')');
  const char* colon = next(begin, ':');
  const char* done = begin;
  for (;;) {
    const char* const at = std::min(open, std::min(close, colon));
    if (at == end) break;
    out.append(done, at);
    if (*at == '(') {
      out += "<:";
      open = next(at + 1, '(');
    } else if (*at == ')') {
      out += ":>";
      close = next(at + 1, ')');
    } else {
      // "<:" gets its '<' doubled: the one already put in is the same.
      if (at != begin && at[-1] == '<') out += '<';
      if (at + 1 != end && at[1] == '>') out += ':';
      out += ':';
      colon = next(at + 1, ':');
    }
    done = at + 1;
  }
  out.append(done, end);
}

std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 8);
  AppendEscaped(out, text);
  return out;
}

}  // namespace

void EscapeText(std::string& text) {
  // Most values (identifiers, numbers) hold no marker or bracket and are
  // left as they are after one scan.
  if (NeedsEscape(text)) text = Escaped(text);
}

void UnescapeText(std::string& text) {
  ReplaceUnguarded(text, kOpeningMarker, kOpeningBracket, '<');
  ReplaceUnguarded(text, kClosingMarker, kClosingBracket, ':');
  ReplaceAll(text, "<" + kOpeningMarker, kOpeningMarker);
  ReplaceAll(text, ":" + kClosingMarker, kClosingMarker);
}

void WriteScalarText(TextWriter& writer, const std::string& text) {
  // A lone text piece is an element of no elements: it goes in bare.
  writer.AddElement(NeedsEscape(text) ? Escaped(text) : std::string(text), 0);
}

// A text without brackets or colons comes out of the escape as it is.
void AppendScalarText(std::string& out, const std::string& text) {
  out.reserve(out.size() + text.size() + text.size() / 4 + 8);
  AppendEscaped(out, text);
}

void WriteScalarText(TextWriter& writer, std::string&& text) {
  writer.AddElement(NeedsEscape(text) ? Escaped(text) : std::move(text), 0);
}

void ReadScalarText(TextReader& reader, std::string& text) {
  text = reader.ReadElement().GetText();
  UnescapeText(text);
}

std::string ReadScalarText(TextReader& reader) {
  std::string text;
  ReadScalarText(reader, text);
  return text;
}

void WriteRawText(TextWriter& writer, const std::string& text) {
  if (NeedsEscape(text)) {
    writer.Append(Escaped(text));
  } else {
    writer.Append(text);
  }
}

void ReadRawText(TextReader& reader, std::string& text) {
  text = reader.GetText();
  UnescapeText(text);
}

void WriteValue(TextWriter& writer, const bool& value) { WriteScalarText(writer, Fdisk::ToStringBool(value)); }

void WriteValue(TextWriter& writer, const char& value) {
  WriteScalarText(writer, value == '\0' ? std::string("None") : Fdisk::ToStringChar(value));
}

void WriteValue(TextWriter& writer, const unsigned char& value) {
  WriteScalarText(writer, Fdisk::ToStringByte(value));
}

void WriteValue(TextWriter& writer, const int32_t& value) { WriteScalarText(writer, Fdisk::ToStringInt(value)); }

void WriteValue(TextWriter& writer, const uint32_t& value) { WriteScalarText(writer, Fdisk::ToStringUInt(value)); }

void WriteValue(TextWriter& writer, const Fdisk::ULong32& value) {
  WriteScalarText(writer, Fdisk::ToStringULong(value));
}

void WriteValue(TextWriter& writer, const uint64_t& value) {
  WriteScalarText(writer, Fdisk::ToStringUInt64(value));
}

void WriteValue(TextWriter& writer, const double& value) {
  WriteScalarText(writer, Fdisk::ToStringDouble(value));
}

void WriteValue(TextWriter& writer, const std::string& value) { WriteRawText(writer, value); }

void WriteValue(TextWriter& writer, const std::u16string& value) {
  WriteScalarText(writer, Fdisk::ToStringWide(value));
}

void WriteValue(TextWriter& writer, const Common::Guid& value) { WriteScalarText(writer, value.ToString()); }

void WriteValue(TextWriter& writer, const Symbol& value) { WriteValue(writer, value.GetGuid()); }

void WriteValue(TextWriter& writer, const Fdisk::ApplePT::ApplePartitionType& value) {
  WriteScalarText(writer, std::string(value.name, strnlen(value.name, Fdisk::ApplePT::kTypeNameSize)));
}

void WriteValue(TextWriter& writer, const Fdisk::Gpt::Attributes& value) { WriteField(writer, value.value); }

void WriteValue(TextWriter& writer, const Fdisk::MountPoint& value) { WriteField(writer, value.GetText()); }

void WriteValue(TextWriter& writer, const Fdisk::CopyFileQuery& value) {
  WriteField(writer, value.source);
  WriteField(writer, value.destination);
}

void WriteValue(TextWriter& writer, const LdmOpRequest& value) {
  WriteField(writer, value.device);
  WriteField(writer, value.first);
  WriteField(writer, Fdisk::ULong32(value.second));
  WriteField(writer, value.third);
  WriteField(writer, value.fourth);
}

void ReadValue(TextReader& reader, bool& value) {
  const std::string token = ReadToken(reader);
  // Only "true"/"false" (and what goes on after them), "1" and "0" read;
  // every other text fails rather than leave the value undefined.
  if (!token.empty()) {
    if (token[0] == 't' && token.compare(0, 4, "true") == 0) {
      value = true;
      return;
    }
    if (token[0] == 'f' && token.compare(0, 5, "false") == 0) {
      value = false;
      return;
    }
    if (token == "1" || token == "0") {
      value = token == "1";
      return;
    }
  }
  ThrowConversionFailed(COMMON_LINE_TAG);
}

void ReadValue(TextReader& reader, char& value) {
  const std::string text = ReadScalarText(reader);
  if (text == "None") {
    value = '\0';
    return;
  }
  const std::string token = Token(text);
  if (token.size() != 1) ThrowConversionFailed(COMMON_LINE_TAG);
  value = token[0];
}

void ReadValue(TextReader& reader, unsigned char& value) {
  const std::string token = ReadToken(reader);
  uint32_t number = 0;
  for (char c : token) {
    if (c < '0' || c > '9') ThrowConversionFailed(COMMON_LINE_TAG);
    number = number * 10 + static_cast<uint32_t>(c - '0');
    if (number > 255) ThrowConversionFailed(COMMON_LINE_TAG);
  }
  value = static_cast<unsigned char>(number);
}

void ReadValue(TextReader& reader, int32_t& value) {
  const std::string token = ReadToken(reader);
  const bool sign = !token.empty() && (token[0] == '-' || token[0] == '+');
  const uint32_t digits = static_cast<uint32_t>(DigitsValue(sign ? token.substr(1) : token, COMMON_LINE_TAG));
  const uint32_t signedValue = sign && token[0] == '-' ? 0u - digits : digits;
  value = static_cast<int32_t>(signedValue);
}

void ReadValue(TextReader& reader, uint32_t& value) {
  value = static_cast<uint32_t>(DigitsValue(ReadToken(reader), COMMON_LINE_TAG));
}

void ReadValue(TextReader& reader, Fdisk::ULong32& value) {
  value = Fdisk::ULong32(static_cast<uint32_t>(DigitsValue(ReadToken(reader), COMMON_LINE_TAG)));
}

void ReadValue(TextReader& reader, uint64_t& value) { value = DigitsValue(ReadToken(reader), COMMON_LINE_TAG); }

void ReadValue(TextReader& reader, double& value) {
  const std::string token = ReadToken(reader);
  if (token.empty()) {
    value = 0.0;
    return;
  }
  char* end = nullptr;
  const double read = strtod_l(token.c_str(), &end, CLocale());
  if (end != token.c_str() + token.size()) ThrowConversionFailed(COMMON_LINE_TAG);
  value = read;
}

void ReadValue(TextReader& reader, std::string& value) { ReadRawText(reader, value); }

void ReadValue(TextReader& reader, std::u16string& value) {
  const std::string text = ReadScalarText(reader);
  value.clear();
  // A raw low byte, then the high byte as two hexadecimal digits; a bad or
  // short group ends the text.
  for (size_t at = 0; at + 3 <= text.size(); at += 3) {
    const int high = HexDigit(text[at + 1]);
    const int low = HexDigit(text[at + 2]);
    if (high < 0 || low < 0) break;
    value.push_back(static_cast<char16_t>((high * 16 + low) << 8 | static_cast<unsigned char>(text[at])));
  }
}

void ReadValue(TextReader& reader, Common::Guid& value) {
  const std::string text = ReadScalarText(reader);
  if (!Common::Guid::FromString(value, text.c_str())) value = Common::Guid();
}

void ReadValue(TextReader& reader, Symbol& value) { ReadValue(reader, value.GetGuid()); }

void ReadValue(TextReader& reader, Fdisk::ApplePT::ApplePartitionType& value) {
  const std::string text = ReadScalarText(reader);
  std::memset(value.name, 0, sizeof(value.name));
  const size_t length = strnlen(text.c_str(), Fdisk::ApplePT::kTypeNameSize);
  std::memcpy(value.name, text.data(), std::min(length, text.size()));
}

void ReadValue(TextReader& reader, Fdisk::Gpt::Attributes& value) { ReadField(reader, value.value); }

void ReadValue(TextReader& reader, Fdisk::MountPoint& value) {
  std::u16string path;
  ReadField(reader, path);
  // The path ends at its first NUL unit, where its written form ends: kept
  // whole, a root followed by a NUL would read back as a root and be checked
  // only then.
  path.resize(std::min(path.find(u'\0'), path.size()));
  // A drive-letter root names its letter in upper case.
  if (path.size() == 3 && path[1] == u':' && path[2] == u'\\') {
    char16_t letter = path[0];
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
    if (letter < u'A' || letter > u'Z') {
      Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInvalidParameter,
                          Common::Msg(Fdisk::Messages::kInvalidParameter));
    }
    path[0] = letter;
  }
  value = Fdisk::MountPoint(path);
}

void ReadValue(TextReader& reader, Fdisk::CopyFileQuery& value) {
  ReadField(reader, value.source);
  ReadField(reader, value.destination);
}

void ReadValue(TextReader& reader, LdmOpRequest& value) {
  Fdisk::ULong32 second;
  ReadField(reader, value.device);
  ReadField(reader, value.first);
  ReadField(reader, second);
  ReadField(reader, value.third);
  ReadField(reader, value.fourth);
  value.second = second;
}

}  // namespace Detail
}  // namespace Serialization
}  // namespace Zoapi
