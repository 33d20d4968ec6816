#include "boot/grub/grub2_dialect.h"

#include "boot/grub/grub_config_file.h"
#include "common/line_tag.h"

namespace Grub {
namespace {

constexpr char kMenuEntryWord[] = "menuentry";
constexpr char kSet[] = "set";
constexpr char kRootName[] = "root";
constexpr char kClose[] = "}";

const KeywordRow kGrub2Keywords[] = {
    {Kinds::kKernel, "linux"}, {Kinds::kFind, "search"}, {Kinds::kTitle, kMenuEntryWord},
    {Kinds::kLinux16, "linux16"}, {Kinds::kRoot, kRootName},
};
constexpr size_t Grub2Rows = sizeof kGrub2Keywords / sizeof *kGrub2Keywords;

std::string TrimForBrace(std::string text) {
  const auto trim = [&text](char c) {
    const size_t first = text.find_first_not_of(c);
    text.erase(0, first == std::string::npos ? text.size() : first);
    const size_t last = text.find_last_not_of(c);
    text.erase(last == std::string::npos ? 0 : last + 1);
  };
  trim('\t');
  trim(' ');
  return text;
}

bool IsQuote(char c) { return c == '\'' || c == '"'; }

// A title line the model cannot render back as the same entry keeps its
// line as read: options before the title, a title holding a quote
// character (it ends the title early), or no "{" on the line (the brace
// follows on a line of its own).
bool KeepTitleLine(const std::string& line, size_t afterKeyword, size_t open, size_t close, bool brace) {
  if (!brace) return true;
  if (line.find_first_not_of(Lexical::kBlanks, afterKeyword) != open) return true;
  if (open + 1 < line.size() && IsQuote(line[open + 1])) return true;
  if (close >= line.size() || line[close] != line[open]) return true;
  const char after = close + 1 < line.size() ? line[close + 1] : ' ';
  return after != ' ' && after != '\t' && after != '{';
}

}  // namespace

Common::Error Grub2Factory::ParseCommand(LineReader& reader, EntryPtr& entry) {
  const std::string line = reader.Line();
  Tokenizer tokens(line);
  std::string word;
  const Common::Error alone = FirstWord(tokens, Lexical::kBlanks, word);
  if (alone.Failed()) return alone;
  if (word != kSet) return CommonFactory::ParseCommand(reader, entry);
  std::string name;
  // "set NAME" without "=": no parser takes it, the load fails.
  const Common::Error noEquals = tokens.ReadUntil("=", name);
  if (noEquals.Failed()) return noEquals;
  std::string value;
  tokens.Rest(value);
  const boost::shared_ptr<Command> command = CreateAssignment(line, name, value);
  entry = command;
  return ResolveCommandKind(static_cast<CommandImpl&>(*command));
}

Common::Error Grub2Factory::ParseMenuEntry(LineReader& reader, EntryPtr& entry) {
  const std::string line = reader.Line();
  Tokenizer tokens(line);
  std::string word;
  const Common::Error alone = FirstWord(tokens, Lexical::kBlanks, word);
  if (alone.Failed()) return alone;
  if (word != kMenuEntryWord) return Common::Error(COMMON_LINE_TAG, Codes::kNotOfThisKind);
  if (reader.Depth() >= kMaxDepth) return CreateStringEntry(reader, entry);
  const size_t afterKeyword = tokens.Position();
  std::string skipped;
  // No quote at all: no parser takes the line, the load fails.
  const Common::Error noQuote = tokens.NextToken(Lexical::kQuotes, skipped);
  if (noQuote.Failed()) return noQuote;
  const size_t open = afterKeyword + skipped.size();
  std::string title;
  const size_t titleStart = tokens.Position();
  if (tokens.NextToken(Lexical::kQuotes, title).Failed() || title.empty())
    return Common::Error(COMMON_LINE_TAG, Codes::kNotOfThisKind);
  const size_t close = titleStart + title.size();
  std::string options;
  const bool brace = !tokens.ReadUntil("{", options).Failed();
  if (!brace) options.clear();
  const boost::shared_ptr<MenuEntry> created = CreateTitledMenuEntry(title, Lexical::kSingleQuote, options);
  MenuEntryImpl& menu = static_cast<MenuEntryImpl&>(*created);
  if (KeepTitleLine(line, afterKeyword, open, close, brace))
    static_cast<CommandImpl&>(*menu.Children().front()).SetLineText(line);
  entry = created;
  reader.Enter();
  Common::Error e;
  while (reader.ReadLine()) {
    EntryPtr child;
    e = ParseEntry(reader, *this, child);
    if (e.Failed()) break;
    if (!child) {
      e = Common::Error(COMMON_LINE_TAG, Codes::kNoEntry);
      break;
    }
    if (child->GetType() == kPlainLine &&
        TrimForBrace(static_cast<StringEntryImpl&>(*child).LineText()) == kClose) {
      e = menu.Append(CreateEndMarker(kClose));
      break;
    }
    e = menu.AppendParsed(std::move(child));
    if (e.Failed()) break;
  }
  reader.Leave();
  return e;
}

Common::Error Grub2Factory::FormatCommand(CommandImpl& command, std::string& text) {
  Common::Error e = ResolveCommandKind(command);
  if (e.Failed()) return e;
  if (!command.IsAssignment()) return CommonFactory::FormatCommand(command, text);
  return FormatAssignment(command, "set ", text);
}

Common::Error Grub2Factory::FormatMenuEntry(MenuEntryImpl& entry, std::string& text) {
  const Common::Error missing = RequireMenuTitle(entry);
  if (missing.Failed()) return missing;
  const CommandImpl& title = static_cast<CommandImpl&>(**Grub::FindKind(entry.Begin(), entry.End(), Kinds::kTitle));
  std::string body;
  const Common::Error e = WriteEntries(*this, std::next(entry.Begin()), entry.End(), body);
  if (!title.LineText().empty()) {
    text += title.LineText();
  } else {
    // Arguments an edit removed render as an empty title, quoted, and no
    // options.
    const std::vector<std::string>& a = title.Arguments();
    const std::string quote = a.size() > 1 && !a[1].empty() ? a[1] : std::string(Lexical::kSingleQuote);
    text += kMenuEntryWord;
    text += ' ';
    text += quote;
    if (!a.empty()) text += a[0];
    text += quote;
    text += ' ';
    if (a.size() > 2) text += a[2];
    text += '{';
  }
  text += GetLineEnd();
  text += body;
  return e;
}

Common::Error Grub2Factory::ResolveCommandKind(CommandImpl& command) {
  if (!command.IsAssignment()) return CommonFactory::ResolveCommandKind(command);
  std::string name;
  const Common::Error e = command.GetKeyword(name);
  if (e.Failed()) return e;
  if (name == kRootName) return CommonFactory::ResolveCommandKind(command);
  return Common::Error();
}

Common::Error Grub2Factory::KeywordToKind(const std::string& keyword, int& kind) const {
  return KindFromTables(kGrub2Keywords, Grub2Rows, keyword, kind);
}

Common::Error Grub2Factory::KindToKeyword(int kind, std::string& keyword) const {
  if (kind == Kinds::kEnd && !Grub::FindKind(kGrub2Keywords, Grub2Rows, kind)) {
    keyword = std::string(kClose) + GetLineEnd();
    return Common::Error();
  }
  return KeywordFromTables(kGrub2Keywords, Grub2Rows, kind, keyword);
}

}  // namespace Grub
