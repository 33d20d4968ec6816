#include "vfs/uri.h"

#include <cstdio>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"
#include "vfs/vfs.h"

namespace FileManagement {

namespace {

constexpr uint32_t kErrEmpty = 0x260001;
constexpr uint32_t kErrInvalid = 0x260002;
constexpr uint32_t kErrConvert = 0x260003;
constexpr uint32_t kErrComponent = 0x260004;
constexpr uint32_t kErrPercent = 0x260005;
constexpr uint32_t kMsgConvert = 5881;
constexpr uint32_t kMsgInvalidSymbol = 5883;
constexpr uint32_t kMsgEmpty = 5884;
constexpr uint32_t kMsgComponent = 5885;
constexpr uint32_t kMsgPercent = 5886;

constexpr uint8_t kUserHostMask = 0x38;
constexpr uint8_t kQueryMask = 0x07;
constexpr uint8_t kValueMask = 0x00;

bool IsKept(unsigned char c, uint8_t mask) {
  switch (c) {
    case ' ': case '"': case '#': case '<': case '>': case '[': case ']': case '^': case '`': case '{': case '}':
      return false;
    case '/': case '\\': return (mask & UriEscapeFlags::kSeparators) != 0;
    case '?': return (mask & UriEscapeFlags::kQuestion) != 0;
    case ':': return (mask & UriEscapeFlags::kColon) != 0;
    case '&': return (mask & UriEscapeFlags::kAmpersand) != 0;
    case '=': return (mask & UriEscapeFlags::kEquals) != 0;
    case '+': return (mask & UriEscapeFlags::kPlus) != 0;
    case '@': return (mask & UriEscapeFlags::kAt) != 0;
    case '%': return (mask & UriEscapeFlags::kPercent) != 0;
    default: return true;
  }
}

uint8_t PathMask(const std::u16string& path) {
  const bool single = !path.empty() && path[0] == u'/' && (path.size() == 1 || path[1] != u'/');
  return single ? UriEscapeFlags::kSeparators : UriEscapeFlags::kSeparators | UriEscapeFlags::kColon;
}

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// The converters stop at a NUL; a text is converted a piece between NULs
// at a time, so nothing after one is lost unseen.
std::u16string Utf8ToUriText(const std::string& bytes) {
  std::u16string out;
  for (size_t at = 0; at <= bytes.size();) {
    size_t nul = bytes.find('\0', at);
    if (nul == std::string::npos) nul = bytes.size();
    std::u16string piece;
    if (!Common::Utf8ToUtf16(piece, bytes.substr(at, nul - at)))
      throw ParamError(COMMON_LINE_TAG, kErrConvert, Common::Msg(kMsgConvert), "string", Common::ToUtf16(bytes));
    out += piece;
    if (nul < bytes.size()) out += u'\0';
    at = nul + 1;
  }
  return out;
}

std::string UriTextToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t at = 0; at <= text.size();) {
    size_t nul = text.find(u'\0', at);
    if (nul == std::u16string::npos) nul = text.size();
    std::string piece;
    Common::Utf16ToUtf8(piece, text.substr(at, nul - at));
    out += piece;
    if (nul < text.size()) out += '\0';
    at = nul + 1;
  }
  return out;
}

uint32_t HexDigitValue(char16_t c) {
  const unsigned low = c & 0xFF;
  if (low >= '0' && low <= '9') return low - '0';
  if (low >= 'a' && low <= 'f') return low - 'a' + 10;
  if (low >= 'A' && low <= 'F') return low - 'A' + 10;
  throw ParamError(COMMON_LINE_TAG, kErrPercent, Common::Msg(kMsgPercent), "symbol", std::u16string(1, c));
}

bool IsSchemeChar(char16_t c, bool first) {
  const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
  if (first) return letter;
  return letter || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
}

bool HasDriveLetter(const std::u16string& text) {
  return text.size() >= 2 && text[1] == u':' && ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
}

void LowerAscii(std::u16string& text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
}

[[noreturn]] void ThrowInvalidSymbol(char16_t c) {
  throw ParamError(COMMON_LINE_TAG, kErrInvalid, Common::Msg(kMsgInvalidSymbol), "string", std::u16string(1, c));
}

struct Parts {
  std::u16string scheme, user, host, path, query, fragment;
  int32_t port = -1;
};

// scheme ':' ['//' [user '@'] host [':' port]] path ['?' query] ['#' fragment]
Parts Split(const std::u16string& text) {
  std::u16string given = text;
  if (given.empty()) throw Common::Error(COMMON_LINE_TAG, kErrEmpty, Common::Msg(kMsgEmpty));
  // A text without a scheme of its own is a local path.
  bool hasScheme = false;
  if (!(given[0] == u'/' && (given.size() == 1 || given[1] != u'/')) && !HasDriveLetter(given) && given.size() >= 3 &&
      !(IsSeparator(given[0]) && IsSeparator(given[1]))) {
    const size_t colon = given.find(u':'), slash = given.find(u'/');
    if (colon != std::u16string::npos && colon != 0 && colon < slash) {
      hasScheme = IsSchemeChar(given[0], true);
      for (size_t i = 1; hasScheme && i < colon; ++i) hasScheme = IsSchemeChar(given[i], false);
    }
  }
  if (!hasScheme) {
    const bool single = given[0] == u'/' && (given.size() == 1 || given[1] != u'/');
    given = u"file:" + EscapeUriText(given, single ? UriEscapeFlags::kSeparators
                                                 : UriEscapeFlags::kSeparators | UriEscapeFlags::kColon);
  }
  Parts parts;
  const size_t colon = given.find(u':');
  parts.scheme = given.substr(0, colon);
  if (parts.scheme.size() < 2) ThrowInvalidSymbol(given[0]);
  LowerAscii(parts.scheme);
  size_t at = colon + 1;
  if (given.compare(at, 2, u"//") == 0) {
    at += 2;
    const size_t end = given.find_first_of(u"/\\?#", at);
    std::u16string authority = given.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at);
    at = end == std::u16string::npos ? given.size() : end;
    const size_t user = authority.rfind(u'@');
    if (user != std::u16string::npos) {
      // A password after ':' is not kept.
      parts.user = DecodePercentEscapes(authority.substr(0, authority.find(u':') < user ? authority.find(u':') : user));
      authority.erase(0, user + 1);
    }
    const size_t port = authority.rfind(u':');
    if (port != std::u16string::npos) {
      int32_t value = 0;
      for (size_t i = port + 1; i < authority.size(); ++i) {
        if (authority[i] < u'0' || authority[i] > u'9') ThrowInvalidSymbol(authority[i]);
        value = value * 10 + (authority[i] - u'0');
      }
      parts.port = value;
      authority.erase(port);
    }
    LowerAscii(authority);
    parts.host = DecodePercentEscapes(authority);
  }
  const size_t question = given.find_first_of(u"?#", at);
  parts.path = DecodePercentEscapes(given.substr(at, question == std::u16string::npos ? std::u16string::npos : question - at));
  if (question != std::u16string::npos) {
    size_t hash = given.find(u'#', question);
    if (given[question] == u'?') {
      parts.query = DecodePercentEscapes(
          given.substr(question + 1, hash == std::u16string::npos ? std::u16string::npos : hash - question - 1));
    } else {
      hash = question;
    }
    if (hash != std::u16string::npos) parts.fragment = DecodePercentEscapes(given.substr(hash + 1));
  }
  for (char16_t c : given)
    if (c < 0x20 || c == 0x7F) ThrowInvalidSymbol(c);
  return parts;
}

}  // namespace

URI::URI(const std::u16string& text) {
  Parts parts = Split(text);
  scheme_ = std::move(parts.scheme);
  user_ = std::move(parts.user);
  host_ = std::move(parts.host);
  port_ = parts.port;
  path_ = std::move(parts.path);
  query_ = std::move(parts.query);
  fragment_ = std::move(parts.fragment);
}

std::u16string URI::ToString() {
  std::u16string text = scheme_ + u":";
  if (!host_.empty()) {
    text += u"//";
    if (!user_.empty()) text += EscapeUriText(user_, kUserHostMask) + u"@";
    text += EscapeUriText(host_, kUserHostMask);
    if (port_ != -1) text += u":" + Common::ToUtf16(std::to_string(static_cast<uint32_t>(port_)));
    if (!path_.empty()) {
      if (!IsSeparator(path_[0])) text += u"/";
      text += EscapeUriText(path_, PathMask(path_));
    }
  } else if (!path_.empty()) {
    if (path_.size() >= 2 && IsSeparator(path_[0]) && IsSeparator(path_[1]))
      throw ParamError(COMMON_LINE_TAG, kErrComponent, Common::Msg(kMsgComponent), "string", path_);
    text += EscapeUriText(path_, PathMask(path_));
  }
  if (!query_.empty()) text += u"?" + EscapeUriText(query_, kQueryMask);
  if (!fragment_.empty()) text += u"#" + EscapeUriText(fragment_, kQueryMask);
  if (changed_) {
    (void)Split(text);
    changed_ = false;
  }
  return text;
}

std::string EscapeUriBytes(const std::string& bytes, uint8_t mask) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || IsKept(c, mask)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::u16string EscapeUriText(const std::u16string& text, uint8_t mask) {
  return Utf8ToUriText(EscapeUriBytes(UriTextToUtf8(text), mask));
}

std::u16string DecodePercentEscapes(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'%' && i + 2 < text.size()) {
      const uint32_t value = 16 * HexDigitValue(text[i + 1]) + HexDigitValue(text[i + 2]);
      // A NUL inside a component would cut it short wherever the text is
      // passed NUL-terminated ("/etc/passwd%00.txt" opening "/etc/passwd").
      if (value == 0)
        throw ParamError(COMMON_LINE_TAG, kErrPercent, Common::Msg(kMsgPercent), "symbol", text.substr(i, 3));
      out += static_cast<char16_t>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

UriQuery ParseUriQuery(const std::u16string& text, bool lowerCaseKeys) {
  UriQuery items;
  size_t at = 0;
  while (at < text.size()) {
    const size_t equals = text.find(u'=', at);
    std::u16string key = text.substr(at, equals == std::u16string::npos ? std::u16string::npos : equals - at);
    std::u16string value;
    at = equals == std::u16string::npos ? text.size() : equals;
    if (equals != std::u16string::npos) {
      const size_t amp = text.find(u'&', equals + 1);
      value = DecodePercentEscapes(
          text.substr(equals + 1, amp == std::u16string::npos ? std::u16string::npos : amp - equals - 1));
      at = amp == std::u16string::npos ? text.size() : amp;
    }
    if (lowerCaseKeys) (void)Common::ToLower(key);
    if (!key.empty()) items.emplace(std::move(key), std::move(value));
    if (at < text.size()) ++at;
  }
  return items;
}

std::u16string WriteUriQuery(const UriQuery& items) {
  std::u16string text;
  for (const auto& item : items) {
    if (!text.empty()) text += u'&';
    text += item.first + u"=" + EscapeUriText(item.second, kValueMask);
  }
  return text;
}

}  // namespace FileManagement
