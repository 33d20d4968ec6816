#pragma once
// URI values of the virtual file system and the "key=value&key=value" query
// text. Components are held decoded; the writer escapes them again.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class URIParser;

namespace FileManagement {

// A set bit keeps its characters unescaped.
namespace UriEscapeFlags {
constexpr uint8_t kSeparators = 0x01;  // '/' and '\'
constexpr uint8_t kQuestion = 0x02;
constexpr uint8_t kColon = 0x04;
constexpr uint8_t kAmpersand = 0x08;
constexpr uint8_t kEquals = 0x10;
constexpr uint8_t kPlus = 0x20;
constexpr uint8_t kAt = 0x40;
constexpr uint8_t kPercent = 0x80;
}  // namespace UriEscapeFlags

class URI {
 public:
  // Throws the parse error of the text.
  explicit URI(const std::u16string& text);

  std::u16string GetScheme() const { return scheme_; }
  std::u16string GetHost() const { return host_; }
  std::u16string GetPath() const { return path_; }
  std::u16string GetQuery() const { return query_; }
  std::u16string GetFragment() const { return fragment_; }
  void SetPath(const std::u16string& path) { path_ = path, changed_ = true; }
  void SetQuery(const std::u16string& query) { query_ = query, changed_ = true; }
  void SetFragment(const std::u16string& fragment) { fragment_ = fragment, changed_ = true; }

  // After a change the text is read once more, so what is answered parses.
  std::u16string ToString();

 private:
  std::u16string scheme_, user_, host_;
  int32_t port_ = -1;
  std::u16string path_, query_, fragment_;
  bool changed_ = false;
};

// One URI written again and again with another query each time (the
// entries of a folder): all but the query is written and checked once, and
// a query of characters the grammar always takes is not read back.
// Otherwise, and for an empty query, the answer is exactly SetQuery and
// ToString of a copy.
class UriQueryWriter {
 public:
  explicit UriQueryWriter(const URI& base);
  std::u16string Write(const std::u16string& query) const;

 private:
  URI base_;
  std::u16string head_, tail_;
  bool checked_ = false;
};

// Runs the scanner over the text under the process-wide lock; the answer
// holds the seven components. Throws 0x260001 for empty text, 0x260002 for
// text the grammar does not take whole, and the components' conversion
// errors.
std::unique_ptr<URIParser> ParseUriText(const std::u16string& text);
// The scanner over UTF-8 bytes as they are, without the local-path forms.
std::unique_ptr<URIParser> ScanUriBytes(const std::string& bytes);
bool HasDriveLetter(const std::u16string& text);
// 'A'-'Z' become 'a'-'z' in place; the answer is a copy.
std::string AsciiLowerCase(std::string& text);
std::string UriTextToUtf8(const std::u16string& text);
// Throws 0x260003 for a malformed sequence.
std::u16string Utf8ToUriText(const std::string& bytes);

std::string EscapeUriBytes(const std::string& bytes, uint8_t mask);
std::u16string EscapeUriText(const std::u16string& text, uint8_t mask);
// Each escape gives one code unit 0x01-0xFF; throws 0x260005 for a bad
// digit and for "%00".
std::u16string DecodePercentEscapes(const std::u16string& text);

using UriQuery = std::map<std::u16string, std::u16string>;

// Pairs split at '&' and '='; values unescaped, the first of a key wins,
// empty keys dropped.
UriQuery ParseUriQuery(const std::u16string& text, bool lowerCaseKeys = false);
// In key order, values escaped; an empty map gives empty text.
std::u16string WriteUriQuery(const UriQuery& items);

}  // namespace FileManagement
