/*
 * Holds what the GRUB Legacy, GRUB 2 and ELILO dialects share: splitting a line into keyword and
 * arguments, mapping keywords to kinds, and writing commands back. ParseEntry offers each line to
 * the factory as a menu entry, then as a command, and keeps it as plain text when both decline.
 * The Tokenizer beneath reports the last token of a line together with a failure, which its
 * callers have to allow for.
 */
#include "boot/grub/grub_dialect.h"

#include <cstring>

#include "boot/grub/elilo_dialect.h"
#include "boot/grub/grub2_dialect.h"
#include "boot/grub/grub_config_file.h"
#include "boot/grub/grub_legacy_dialect.h"
#include "common/line_tag.h"

namespace Grub {
namespace {

const KeywordRow kCommonKeywords[] = {
    {Kinds::kChainloader, "chainloader"}, {Kinds::kInitrd, "initrd"}, {Kinds::kDefault, "default"},
    {Kinds::kTimeout, "timeout"},         {Kinds::kModule, "module"},
};

// These two codes mean the line is something else and the next reading may be tried. Success and
// all other errors go straight to the caller.
bool Declined(const Common::Error& e) {
  return e.Code() == Codes::kNotOfThisKind || e.Code() == Codes::kUnresolved;
}

}  // namespace

const KeywordRow* FindKeyword(const KeywordRow* table, size_t rows, const std::string& text) {
  for (size_t i = 0; i < rows; ++i)
    if (text.size() == std::strlen(table[i].keyword) && text == table[i].keyword) return &table[i];
  return nullptr;
}

// The first row of a kind wins, so where a table lists several keywords for one kind, the first is
// the one written.
const KeywordRow* FindKind(const KeywordRow* table, size_t rows, int kind) {
  for (size_t i = 0; i < rows; ++i)
    if (table[i].kind == kind) return &table[i];
  return nullptr;
}

// Looks in the given table, then in the common one. The qualified call rules out virtual dispatch,
// so an override built on this method is not entered again from here.
Common::Error CommonFactory::KindFromTables(const KeywordRow* table, size_t rows, const std::string& keyword,
                                            int& kind) const {
  const KeywordRow* row = FindKeyword(table, rows, keyword);
  if (!row) return CommonFactory::KeywordToKind(keyword, kind);
  kind = row->kind;
  return Common::Error();
}

Common::Error CommonFactory::KeywordFromTables(const KeywordRow* table, size_t rows, int kind,
                                               std::string& keyword) const {
  const KeywordRow* row = FindKind(table, rows, kind);
  if (!row) return CommonFactory::KindToKeyword(kind, keyword);
  keyword = row->keyword;
  return Common::Error();
}

// With prefix "set ", name "timeout" and argument "5" this appends "set timeout=5". Arguments
// after the first are not written, and without any the text ends in '='.
Common::Error CommonFactory::FormatAssignment(CommandImpl& command, const char* prefix, std::string& text) {
  std::string name;
  const Common::Error e = command.GetKeyword(name);
  if (e.Failed()) return e;
  text += prefix;
  text += name;
  text += '=';
  if (!command.Arguments().empty()) text += command.Arguments().front();
  return Common::Error();
}

// NextToken fails when no delimiter follows the word, so a line of one lone word is reported as
// kNotOfThisKind. `word` is filled even then.
Common::Error CommonFactory::FirstWord(Tokenizer& tokens, const char* set, std::string& word) const {
  const Common::Error alone = tokens.NextToken(set, word);
  if (alone.Failed()) return ErrorWithReason(COMMON_LINE_TAG, Codes::kNotOfThisKind, alone);
  return Common::Error();
}

Common::Error CommonFactory::CreateStringEntry(LineReader& reader, EntryPtr& entry) {
  entry.reset(new StringEntryImpl(reader.Line()));
  return Common::Error();
}

Common::Error CommonFactory::ParseCommand(LineReader& reader, EntryPtr& entry) {
  const std::string line = reader.Line();
  Tokenizer tokens(line);
  std::string keyword;
  const Common::Error alone = FirstWord(tokens, Lexical::kSeparators, keyword);
  if (alone.Failed()) return alone;
  if (keyword == Lexical::kComment) return Common::Error(COMMON_LINE_TAG, Codes::kUnresolved);
  std::vector<std::string> arguments;
  std::string token;
  while (!tokens.NextToken(Lexical::kBlanks, token).Failed()) arguments.push_back(token);
  // The last argument arrives with the failure that ends the loop: for "a b" the loop stores "a",
  // and "b" is stored here. Trailing blanks leave the token empty and add nothing.
  if (!token.empty()) arguments.push_back(token);
  boost::shared_ptr<CommandImpl> command(new CommandImpl(line, keyword, std::move(arguments)));
  // Set before the kind is resolved, so `entry` holds a command even when this returns an error.
  entry = command;
  return ResolveCommandKind(*command);
}

Common::Error CommonFactory::FormatCommand(CommandImpl& command, std::string& text) {
  Common::Error e = ResolveCommandKind(command);
  if (e.Failed()) return e;
  std::string keyword;
  e = command.GetKeyword(keyword);
  if (e.Failed()) return e;
  if (keyword.empty()) {
    e = KindToKeyword(command.RawKind(), keyword);
    if (e.Failed()) return e;
  }
  // The text is first touched once the keyword is known, so the failures above leave it as it was.
  // The closing loop strips the blanks behind the last argument.
  text += keyword;
  text += ' ';
  for (const std::string& argument : command.Arguments()) {
    text += argument;
    text += ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return Common::Error();
}

// A kind other than 0 is already resolved and is left alone. A known kind replaces the keyword
// text, which FormatCommand can get back through KindToKeyword; for kUnknown the keyword is kept,
// and at least one argument is required.
Common::Error CommonFactory::ResolveCommandKind(CommandImpl& command) {
  if (command.RawKind() != 0) return Common::Error();
  int kind = 0;
  const Common::Error e = KeywordToKind(command.KeywordField(), kind);
  if (e.Failed()) return ErrorWithReason(COMMON_LINE_TAG, Codes::kUnresolved, e);
  command.SetKind(kind);
  if (kind != Kinds::kUnknown) {
    command.ClearKeyword();
  } else if (command.Arguments().empty()) {
    return ErrorWithReason(COMMON_LINE_TAG, Codes::kUnresolved, Common::Error(COMMON_LINE_TAG, Codes::kNotOfThisKind));
  }
  return Common::Error();
}

Common::Error CommonFactory::KeywordToKind(const std::string& keyword, int& kind) const {
  const KeywordRow* row = FindKeyword(kCommonKeywords, sizeof kCommonKeywords / sizeof *kCommonKeywords, keyword);
  if (!row) return Common::Error(COMMON_LINE_TAG, Codes::kNoKeyword);
  kind = row->kind;
  return Common::Error();
}

Common::Error CommonFactory::KindToKeyword(int kind, std::string& keyword) const {
  const KeywordRow* row = FindKind(kCommonKeywords, sizeof kCommonKeywords / sizeof *kCommonKeywords, kind);
  if (!row) return Common::Error(COMMON_LINE_TAG, Codes::kNoKeyword);
  keyword = row->keyword;
  return Common::Error();
}

Common::Error CreateFactory(int dialect, FactoryPtr& factory) {
  switch (dialect) {
    case kGrubLegacy:
      factory.reset(new GrubLegacyFactory());
      return Common::Error();
    case kGrub2:
      factory.reset(new Grub2Factory());
      return Common::Error();
    case kElilo:
      factory.reset(new EliloFactory());
      return Common::Error();
    default:
      return Common::Error(COMMON_LINE_TAG, Codes::kBadDialect);
  }
}

// A parser that declines must leave the reader on the same line, because the next attempt reads it
// again. `entry` is cleared between attempts, as ParseCommand can decline with it already set.
Common::Error ParseEntry(LineReader& reader, CommonFactory& factory, EntryPtr& entry) {
  entry.reset();
  Common::Error e = factory.ParseMenuEntry(reader, entry);
  if (!Declined(e)) return e;
  entry.reset();
  e = factory.ParseCommand(reader, entry);
  if (!Declined(e)) return e;
  entry.reset();
  return factory.CreateStringEntry(reader, entry);
}

Common::Error ErrorWithReason(uint64_t tag, uint32_t code, const Common::Error& reason) {
  Common::Error e(tag, code);
  if (reason.Failed()) e.SetReason(reason);
  return e;
}

EntryPtr CreateEndMarker(const std::string& text) {
  return EntryPtr(new CommandImpl(text, Kinds::kEnd, std::vector<std::string>()));
}

// Reads the body of an entry that has no closing mark. It ends at a line `startsEntry` accepts, at
// an empty line or at a parsed menu entry, each adding an end marker; the end of the input adds
// none.
Common::Error ReadFlatEntryBody(LineReader& reader, CommonFactory& factory, MenuEntryImpl& entry,
                                bool (*startsEntry)(const std::string& line)) {
  while (reader.ReadLine()) {
    // Taken before parsing, since ParseEntry may read further lines and Unread has to return to
    // the first of them.
    const uint64_t lineStart = reader.GetLineStart();
    // The next entry's first line is left to the level above, unparsed.
    if (startsEntry(reader.Line())) {
      reader.Unread(lineStart);
      return entry.Append(CreateEndMarker());
    }
    EntryPtr child;
    const Common::Error e = ParseEntry(reader, factory, child);
    if (e.Failed()) return e;
    if (!child) return Common::Error(COMMON_LINE_TAG, Codes::kNoEntry);
    // The empty line is used up and the end marker takes its place; unlike a new entry's first
    // line, it is not handed back.
    if (child->GetType() == kPlainLine && static_cast<StringEntryImpl&>(*child).LineText().empty())
      return entry.Append(CreateEndMarker());
    // The parsed entry is dropped and its lines are read again by the level above, where it
    // belongs.
    if (child->GetType() == kMenuEntry) {
      reader.Unread(lineStart);
      return entry.Append(CreateEndMarker());
    }
    const Common::Error added = entry.AppendParsed(std::move(child));
    if (added.Failed()) return added;
  }
  return Common::Error();
}

Tokenizer::Tokenizer(std::string text) : text_(std::move(text)) { SkipDelimiters(Lexical::kBlanks); }

size_t Tokenizer::SkipDelimiters(const char* set) {
  if (position_ == kPastEnd) return position_;
  const size_t next = text_.find_first_not_of(set, position_);
  position_ = next == std::string::npos ? kPastEnd : next;
  return position_;
}

// On failure the token still receives the rest of the text, and later calls give an empty one.
// Callers must therefore look at the token as well as at the error.
Common::Error Tokenizer::TakeUpTo(size_t found, std::string& token) {
  if (found == std::string::npos) {
    // A delimiter at the very end leaves `position_` equal to the text size rather than kPastEnd,
    // so both are tested.
    token = position_ == kPastEnd || position_ >= text_.size() ? std::string() : text_.substr(position_);
    position_ = kPastEnd;
    return Common::Error(COMMON_LINE_TAG, Codes::kNotFound);
  }
  token = text_.substr(position_, found - position_);
  position_ = found + 1;
  return Common::Error();
}

// Any character in `set` ends the token, and the run of delimiters after it is skipped: "a  b"
// split at blanks gives "a", then "b" with kNotFound.
Common::Error Tokenizer::NextToken(const char* set, std::string& token) {
  const Common::Error e =
      TakeUpTo(position_ == kPastEnd ? std::string::npos : text_.find_first_of(set, position_), token);
  if (!e.Failed()) SkipDelimiters(set);
  return e;
}

// Searches for `delimiter` as a whole string and skips no run, so two one-character delimiters
// side by side give an empty token between them.
Common::Error Tokenizer::ReadUntil(const char* delimiter, std::string& token) {
  return TakeUpTo(position_ == kPastEnd ? std::string::npos : text_.find(delimiter, position_), token);
}

// Looks ahead without moving the position; on failure `token` keeps its old value.
Common::Error Tokenizer::Rest(std::string& token) const {
  if (position_ == kPastEnd || position_ >= text_.size()) return Common::Error(COMMON_LINE_TAG, Codes::kNotFound);
  token = text_.substr(position_);
  return Common::Error();
}

}  // namespace Grub
