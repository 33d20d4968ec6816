#include "boot/grub/elilo_dialect.h"

#include "boot/grub/grub_config_file.h"
#include "common/line_tag.h"

namespace Grub {
namespace {

constexpr char kImageKey[] = "image";

const KeywordRow kEliloKeywords[] = {
    {Kinds::kChooser, "chooser"}, {Kinds::kTimeout, "delay"}, {Kinds::kPrompt, "prompt"},
    {Kinds::kRelocatable, "relocatable"}, {Kinds::kTitle, "label"}, {Kinds::kKernel, kImageKey},
    {Kinds::kEnd, ""}, {Kinds::kRoot, "root"},
};
constexpr size_t EliloRows = sizeof kEliloKeywords / sizeof *kEliloKeywords;

// An "image" key with a value: the line that begins a section.
bool StartsEliloSection(const std::string& line) {
  Tokenizer tokens(line);
  std::string key, value;
  return !tokens.NextToken(Lexical::kSeparators, key).Failed() && key == kImageKey && !tokens.Rest(value).Failed();
}

}  // namespace

Common::Error EliloFactory::ParseCommand(LineReader& reader, EntryPtr& entry) {
  const std::string line = reader.Line();
  Tokenizer tokens(line);
  std::string key;
  const Common::Error alone = FirstWord(tokens, Lexical::kSeparators, key);
  if (alone.Failed()) return alone;
  if (key == kImageKey) return Common::Error(COMMON_LINE_TAG, Codes::kNotOfThisKind);
  if (!key.empty() && key[0] == Lexical::kComment[0]) return Common::Error(COMMON_LINE_TAG, Codes::kUnresolved);
  std::string value;
  tokens.Rest(value);
  const boost::shared_ptr<Command> command = CreateAssignment(line, key, value);
  entry = command;
  return CommonFactory::ResolveCommandKind(static_cast<CommandImpl&>(*command));
}

Common::Error EliloFactory::ParseMenuEntry(LineReader& reader, EntryPtr& entry) {
  const std::string line = reader.Line();
  Tokenizer tokens(line);
  std::string key;
  const Common::Error alone = FirstWord(tokens, Lexical::kSeparators, key);
  if (alone.Failed()) return alone;
  if (key != kImageKey) return Common::Error(COMMON_LINE_TAG, Codes::kNotOfThisKind);
  std::string value;
  // "image" and delimiters only: no parser takes it, the load fails.
  const Common::Error empty = tokens.Rest(value);
  if (empty.Failed()) return empty;
  const boost::shared_ptr<MenuEntry> created = CreateKernelMenuEntry(line, value);
  entry = created;
  return ReadFlatEntryBody(reader, *this, static_cast<MenuEntryImpl&>(*created), StartsEliloSection);
}

Common::Error EliloFactory::FormatCommand(CommandImpl& command, std::string& text) {
  Common::Error e = CommonFactory::ResolveCommandKind(command);
  if (e.Failed()) return e;
  if (!command.IsAssignment()) return CommonFactory::FormatCommand(command, text);
  return FormatAssignment(command, "", text);
}

Common::Error EliloFactory::FormatMenuEntry(MenuEntryImpl& entry, std::string& text) {
  const Common::Error missing = RequireMenuTitle(entry);
  if (missing.Failed()) return missing;
  std::string body;
  const Common::Error e = WriteEntries(*this, entry.Begin(), entry.End(), body);
  text = body;
  return e;
}

Common::Error EliloFactory::KeywordToKind(const std::string& keyword, int& kind) const {
  const KeywordRow* row = FindKeyword(kEliloKeywords, EliloRows, keyword);
  if (row) {
    kind = row->kind;
    return Common::Error();
  }
  if (CommonFactory::KeywordToKind(keyword, kind).Failed()) kind = Kinds::kUnknown;
  return Common::Error();
}

Common::Error EliloFactory::KindToKeyword(int kind, std::string& keyword) const {
  return KeywordFromTables(kEliloKeywords, EliloRows, kind, keyword);
}

}  // namespace Grub
