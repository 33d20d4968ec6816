#pragma once
// What GRUB legacy, GRUB 2 and ELILO files share: the factory interface the
// model renders through, a simple command grammar, a small keyword table, the
// file's line ending, the tokenizer the parsers use and the order in which
// the parsers are tried on a line.
#include <cstddef>
#include <string>

#include "boot/grub/grub_config_model.h"

namespace Grub {

class LineReader;

namespace Lexical {
constexpr char kComment[] = "#";
constexpr char kBlanks[] = " \t";
constexpr char kSeparators[] = " \t=";
constexpr char kQuotes[] = "'\"";
constexpr char kSingleQuote[] = "'";
constexpr char kDoubleQuote[] = "\"";
constexpr char kLf[] = "\n";
constexpr char kCrLf[] = "\r\n";
}  // namespace Lexical

struct KeywordRow {
  int kind;
  const char* keyword;
};

// The first row whose keyword is `text` byte for byte; null when none.
const KeywordRow* FindKeyword(const KeywordRow* table, size_t rows, const std::string& text);
const KeywordRow* FindKind(const KeywordRow* table, size_t rows, int kind);

class Tokenizer {
 public:
  static constexpr size_t kPastEnd = static_cast<size_t>(-1);
  explicit Tokenizer(std::string text);
  size_t SkipDelimiters(const char* set);
  // The text up to the first character of `set`; at none, the rest and
  // 0x1230000 (callers take that as the last token).
  Common::Error NextToken(const char* set, std::string& token);
  // The text up to `delimiter`; the position then stands one past its start.
  Common::Error ReadUntil(const char* delimiter, std::string& token);
  // The rest of the text; 0x1230000 when nothing is left.
  Common::Error Rest(std::string& token) const;
  size_t Position() const { return position_; }
  const std::string& Text() const { return text_; }

 private:
  // The text from the position up to `found`; at npos the rest.
  Common::Error TakeUpTo(size_t found, std::string& token);
  std::string text_;
  size_t position_ = 0;
};

class CommonFactory {
 public:
  virtual ~CommonFactory() = default;
  // A plain line holding the reader's current line; always succeeds.
  virtual Common::Error CreateStringEntry(LineReader& reader, EntryPtr& entry);
  virtual Common::Error ParseCommand(LineReader& reader, EntryPtr& entry);
  virtual Common::Error ParseMenuEntry(LineReader& reader, EntryPtr& entry) = 0;
  // Appends the command's text to `text`.
  virtual Common::Error FormatCommand(CommandImpl& command, std::string& text);
  virtual Common::Error FormatMenuEntry(MenuEntryImpl& entry, std::string& text) = 0;
  virtual Common::Error ResolveCommandKind(CommandImpl& command);
  virtual int GetDialect() const = 0;
  virtual Common::Error KeywordToKind(const std::string& keyword, int& kind) const;
  virtual Common::Error KindToKeyword(int kind, std::string& keyword) const;

  // 1: LF, 0: CR LF.
  int GetLineEnding() const { return lineEnding_; }
  void SetLineEnding(int mode) { lineEnding_ = mode; }
  const char* GetLineEnd() const { return lineEnding_ == 1 ? Lexical::kLf : Lexical::kCrLf; }

 protected:
  // A dialect's own table searched first, then the common one.
  Common::Error KindFromTables(const KeywordRow* table, size_t rows, const std::string& keyword, int& kind) const;
  Common::Error KeywordFromTables(const KeywordRow* table, size_t rows, int kind, std::string& keyword) const;
  // `prefix`, the name, "=" and the value of an assignment (an empty value
  // when an edit removed it).
  Common::Error FormatAssignment(CommandImpl& command, const char* prefix, std::string& text);
  // The first word of the current line up to one of `set`; a line of one
  // word is declined with 0x1230001.
  Common::Error FirstWord(Tokenizer& tokens, const char* set, std::string& word) const;

 private:
  int lineEnding_ = 1;
};

// 0x1230006 for a number other than 0, 1, 2; `factory` then stays.
Common::Error CreateFactory(int dialect, FactoryPtr& factory);

// The menu-entry parser, then the command parser, then a plain line: a
// parser declines with 0x1230001 or 0x1230004; any other failure is the
// result.
Common::Error ParseEntry(LineReader& reader, CommonFactory& factory, EntryPtr& entry);

// For GRUB legacy and ELILO, whose entries end at an empty line or before
// the next entry's first line: reads the entry's lines into `entry`. The
// next entry's first line (`StartsEntry`) is given back to the reader
// unparsed, so each line is parsed once.
Common::Error ReadFlatEntryBody(LineReader& reader, CommonFactory& factory, MenuEntryImpl& entry,
                                bool (*startsEntry)(const std::string& line));


// A failure of `code` carrying `reason` as its inner error (none when
// `reason` is no failure).
Common::Error ErrorWithReason(uint64_t tag, uint32_t code, const Common::Error& reason);

// A fresh end marker of a menu entry (no text, kind 258).
EntryPtr CreateEndMarker(const std::string& text = std::string());

}  // namespace Grub
