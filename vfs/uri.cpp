/*
 * Parses URI text into decoded components, writes them back escaped, and reads and writes query
 * pairs. Reading goes from ParseUriText through ScannerInput, which rewrites local paths as
 * "file:" text, to ScanUriBytes, which runs the generated scanner under one lock. Writing goes
 * through EscapeUriText with a mask that depends on the component. ToString parses its own result
 * after a setter was used, and UriQueryWriter avoids that cost when only the query varies.
 */
#include "vfs/uri.h"

#include <cstdio>
#include <sstream>

#include <antlr/ANTLRException.hpp>

#include "URIParser.hpp"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/mutex.h"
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
constexpr uint32_t kMsgInvalid = 5882;
constexpr uint32_t kMsgInvalidSymbol = 5883;
constexpr uint32_t kMsgEmpty = 5884;
constexpr uint32_t kMsgComponent = 5885;
constexpr uint32_t kMsgPercent = 5886;

// Keeps '&', '=' and '+'; separators, '?', ':', '@' and '%' are escaped, since they have a meaning
// of their own around a user and host.
constexpr uint8_t kUserHostMask = 0x38;
// Keeps '/', '\', '?' and ':'. The pair signs are escaped, so a query "a=1&b=2" is written
// "a%3d1%26b%3d2" and is whole again once decoded.
constexpr uint8_t kQueryMask = 0x07;
// Nothing optional is kept, so a '&' or '%' in a value can't be taken for the end of a pair or the
// start of an escape.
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

// Escapes ':' only behind a single leading '/': "/a:b" becomes "/a%3ab", while "C:/a" keeps its
// colon and so its drive letter.
uint8_t PathMask(const std::u16string& path) {
  const bool single = !path.empty() && path[0] == u'/' && (path.size() == 1 || path[1] != u'/');
  return single ? UriEscapeFlags::kSeparators : UriEscapeFlags::kSeparators | UriEscapeFlags::kColon;
}

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

uint32_t HexDigitValue(char16_t c) {
  const unsigned low = c & 0xFF;
  if (low >= '0' && low <= '9') return low - '0';
  if (low >= 'a' && low <= 'f') return low - 'a' + 10;
  if (low >= 'A' && low <= 'F') return low - 'A' + 10;
  throw ParamError(COMMON_LINE_TAG, kErrPercent, Common::Msg(kMsgPercent), "symbol", std::u16string(1, c));
}

[[noreturn]] void ThrowInvalid(uint32_t message, const std::u16string& text) {
  throw ParamError(COMMON_LINE_TAG, kErrInvalid, Common::Msg(message), "string", text);
}

// The step through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
std::u16string WidenBytes(const std::string& bytes) {
  std::u16string out;
  for (char c : bytes) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

// Every run of the scanner is serialised; its runtime keeps shared state.
Common::Mutex& UriParserLock() {
  static Common::Mutex lock;
  return lock;
}

// The text the scanner reads: a local path is given the "file" scheme and
// escaped first, so its spaces and '#' stay in the path.
std::string ScannerInput(const std::u16string& text) {
  const bool single = text[0] == u'/' && (text.size() == 1 || text[1] != u'/');
  if (single) return UriTextToUtf8(u"file:" + EscapeUriText(text, UriEscapeFlags::kSeparators));
  // The length the scanner sees, in bytes: a scheme of one character from
  // 0x80 is two bytes long, as the scanner counts a scheme.
  if (!HasDriveLetter(text) && UriTextToUtf8(text).size() >= 3 && !(IsSeparator(text[0]) && IsSeparator(text[1]))) {
    // Without a '/', `slash` is npos and greater than any colon position. "a/b:c" has its colon
    // after the slash, so it is a path and not a scheme.
    const size_t colon = text.find(u':'), slash = text.find(u'/');
    if (colon != std::u16string::npos && colon != 0 && colon < slash) return UriTextToUtf8(text);
  }
  // Drive paths, doubled separators and relative names end here: "C:\a b" is read as
  // "file:C:\a%20b".
  return UriTextToUtf8(u"file:" + EscapeUriText(text, UriEscapeFlags::kSeparators | UriEscapeFlags::kColon));
}

}  // namespace

// The converters stop at a NUL; a text is converted a piece between NULs
// at a time, so nothing after one is lost unseen.
std::u16string Utf8ToUriText(const std::string& bytes) {
  std::u16string out;
  // The bound takes in at == size, so text ending in a NUL gets one more, empty piece before the
  // loop ends.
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

// A one-letter scheme such as "x:" counts as a drive too, so ScannerInput treats it as a path.
bool HasDriveLetter(const std::u16string& text) {
  return text.size() >= 2 && text[1] == u':' && ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
}

std::string AsciiLowerCase(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::unique_ptr<URIParser> ScanUriBytes(const std::string& bytes) {
  std::istringstream input(bytes, std::ios::in | std::ios::binary);
  Common::MutexGuard hold(UriParserLock());
  // The scanner keeps a reference to `input`, which ends with this call, so callers may read its
  // components but not scan further.
  std::unique_ptr<URIParser> lexer(new URIParser(input));
  lexer->ResetComponents();
  try {
    lexer->mURI_TEXT(false);
  } catch (const antlr::ANTLRException& e) {
    // Scanner exceptions leave as Common::Error, so callers need to catch only that type for bad
    // text.
    ThrowInvalid(kMsgInvalid, WidenBytes(e.getMessage()));
  }
  // The rule can succeed on a leading part of the text; whatever follows it is refused here.
  const int next = lexer->LA(1);
  if (next != antlr::CharScanner::EOF_CHAR)
    ThrowInvalid(kMsgInvalidSymbol, std::u16string(1, static_cast<char16_t>(next & 0xFF)));
  return lexer;
}

std::unique_ptr<URIParser> ParseUriText(const std::u16string& text) {
  if (text.empty()) throw Common::Error(COMMON_LINE_TAG, kErrEmpty, Common::Msg(kMsgEmpty));
  return ScanUriBytes(ScannerInput(text));
}

URI::URI(const std::u16string& text) {
  std::unique_ptr<URIParser> lexer = ParseUriText(text);
  scheme_ = std::move(lexer->scheme);
  user_ = std::move(lexer->user);
  host_ = std::move(lexer->host);
  port_ = lexer->port;
  path_ = std::move(lexer->path);
  query_ = std::move(lexer->query);
  fragment_ = std::move(lexer->fragment);
}

std::u16string URI::ToString() {
  std::u16string text = scheme_ + u":";
  // A user or a port without a host still needs the authority to be kept.
  if (!host_.empty() || !user_.empty() || port_ != -1) {
    text += u"//";
    if (!user_.empty()) text += EscapeUriText(user_, kUserHostMask) + u"@";
    text += EscapeUriText(host_, kUserHostMask);
    if (port_ != -1) text += u":" + Common::ToUtf16(std::to_string(static_cast<uint32_t>(port_)));
    if (!path_.empty()) {
      // After an authority the path must be set off: host "h" and path "a" give "//h/a", not
      // "//ha".
      if (!IsSeparator(path_[0])) text += u"/";
      text += EscapeUriText(path_, PathMask(path_));
    }
  } else if (!path_.empty()) {
    // With no authority written, a path "//x/y" would be read back as host "x", so it is refused.
    if (path_.size() >= 2 && IsSeparator(path_[0]) && IsSeparator(path_[1]))
      throw ParamError(COMMON_LINE_TAG, kErrComponent, Common::Msg(kMsgComponent), "string", path_);
    text += EscapeUriText(path_, PathMask(path_));
  }
  if (!query_.empty()) text += u"?" + EscapeUriText(query_, kQueryMask);
  if (!fragment_.empty()) text += u"#" + EscapeUriText(fragment_, kQueryMask);
  if (changed_) {
    (void)ParseUriText(text);
    // Reached only if the parse didn't throw; after a failure the flag stays set and the next call
    // checks again.
    changed_ = false;
  }
  return text;
}

namespace {

// Query characters the grammar takes anywhere in a query: the unreserved
// and sub-delimiters, ':', '@', '/', '?', escapes and bytes past ASCII.
bool IsPlainQueryUnit(char16_t c) {
  if (c >= 0x80) return true;
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
  switch (c) {
    case u'-': case u'.': case u'_': case u'~': case u'!': case u'$': case u'&': case u'\'': case u'(': case u')':
    case u'*': case u'+': case u',': case u';': case u'=': case u':': case u'@': case u'/': case u'?': case u'%':
      return true;
    default:
      return false;
  }
}

}  // namespace

UriQueryWriter::UriQueryWriter(const URI& base) : base_(base) {
  try {
    // The probe query "a" shows where a query goes. For "avfs:/dmx#f" the text is "avfs:/dmx?a#f",
    // the tail "#f" and the head "avfs:/dmx"; the 2 below is the length of "?a".
    URI probe(base);
    probe.SetQuery(u"a");
    const std::u16string text = probe.ToString();
    const std::u16string fragment = base.GetFragment();
    tail_ = fragment.empty() ? std::u16string() : u"#" + EscapeUriText(fragment, kQueryMask);
    if (text.size() < tail_.size() + 2) return;
    head_ = text.substr(0, text.size() - tail_.size() - 2);
    checked_ = text.compare(head_.size(), 2, u"?a") == 0 && text.compare(head_.size() + 2, tail_.size(), tail_) == 0;
  } catch (const Common::Error&) {
    checked_ = false;
  }
}

std::u16string UriQueryWriter::Write(const std::u16string& query) const {
  // An empty query must go the long way, since ToString then writes no '?' at all.
  if (checked_ && !query.empty()) {
    std::u16string escaped = EscapeUriText(query, kQueryMask);
    bool plain = true;
    // '|' shows the need for this test: EscapeUriText keeps it, but it isn't plain, so the text is
    // parsed before it is answered.
    for (char16_t c : escaped) plain = plain && IsPlainQueryUnit(c);
    if (plain) {
      std::u16string text;
      text.reserve(head_.size() + 1 + escaped.size() + tail_.size());
      text += head_;
      text += u'?';
      text += escaped;
      text += tail_;
      return text;
    }
  }
  URI value(base_);
  value.SetQuery(query);
  return value.ToString();
}

std::string EscapeUriBytes(const std::string& bytes, uint8_t mask) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 pass unchanged whatever the mask; an escaped '=' (0x3d) is written "%3d"
    // from its two halves.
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
  // Text of ASCII that keeps every unit reads the same escaped.
  bool same = true;
  for (const char16_t c : text) {
    if (c == 0 || c >= 0x80 || !IsKept(static_cast<unsigned char>(c), mask)) {
      same = false;
      break;
    }
  }
  if (same) return text;
  return Utf8ToUriText(EscapeUriBytes(UriTextToUtf8(text), mask));
}

std::u16string DecodePercentEscapes(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' with fewer than two units after it is copied as it stands, so "50%" is unchanged;
    // "%41" gives 16 * 4 + 1 = 65, which is 'A'.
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

// "a=1&a=2&b" gives a = "1" and b = "": the second a meets a key already in the map, and the last
// key has no '='.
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
      // Decoded only after the split, so "%26" in a value becomes '&' without ending the pair.
      // Keys are not decoded.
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

// Keys are written unescaped, so they must hold no '='; p = "a&b" gives "p=a%26b", which
// ParseUriQuery reads back.
std::u16string WriteUriQuery(const UriQuery& items) {
  std::u16string text;
  for (const auto& item : items) {
    if (!text.empty()) text += u'&';
    text += item.first + u"=" + EscapeUriText(item.second, kValueMask);
  }
  return text;
}

}  // namespace FileManagement
