/*
 * Reads and writes menu entries of the GRUB legacy configuration. A "title" line opens an entry,
 * its text becomes the entry's title, and the shared flat-body reader takes the lines after it.
 * Formatting runs the other way, with the title line first and the remaining commands after it.
 * One keyword table serves the translation in both directions.
 */
#include "boot/grub/grub_legacy_dialect.h"

#include "boot/grub/grub_config_file.h"
#include "common/line_tag.h"

namespace Grub {
namespace {

constexpr char kTitleWord[] = "title";

// "root" and "rootnoverify" share a kind, so the kind alone does not tell which word a line used.
const KeywordRow kLegacyKeywords[] = {
    {Kinds::kKernel, "kernel"}, {Kinds::kFind, "find"},           {Kinds::kTitle, kTitleWord},
    {Kinds::kEnd, ""},          {Kinds::kRoot, "root"},           {Kinds::kRoot, "rootnoverify"},
    {Kinds::kSplashImage, "splashimage"}, {Kinds::kDevice, "device"}, {Kinds::kGfxMenu, "gfxmenu"},
};
constexpr size_t kLegacyRows = sizeof kLegacyKeywords / sizeof *kLegacyKeywords;

// "title", blanks, and a title: the line that begins an entry.
bool StartsTitle(const std::string& line, std::string* title) {
  Tokenizer tokens(line);
  std::string word;
  if (tokens.NextToken(Lexical::kBlanks, word).Failed() || word != kTitleWord) return false;
  std::string rest;
  // A bare "title" does not count as a start, and the caller's string is left untouched in that
  // case.
  if (tokens.Rest(rest).Failed()) return false;
  if (title) title->swap(rest);
  return true;
}

// Gives the test the one-argument form in which ReadFlatEntryBody takes it, to recognise the next
// entry's first line.
bool StartsLegacyEntry(const std::string& line) { return StartsTitle(line, nullptr); }

}  // namespace

Common::Error GrubLegacyFactory::ParseMenuEntry(LineReader& reader, EntryPtr& entry) {
  Tokenizer tokens(reader.Line());
  std::string word;
  const Common::Error alone = FirstWord(tokens, Lexical::kBlanks, word);
  if (alone.Failed()) return alone;
  // Returned before entry is touched, so the caller can tell a line of another kind from a broken
  // title.
  if (word != kTitleWord) return Common::Error(COMMON_LINE_TAG, Codes::kNotOfThisKind);
  std::string title;
  // Only blanks after "title": not a line any parser takes, the load fails.
  const Common::Error blank = tokens.Rest(title);
  if (blank.Failed()) return blank;
  const boost::shared_ptr<MenuEntry> created = CreateQuotedTitledMenuEntry(title);
  // Set before the body is read, so the caller holds the entry even when the body fails.
  entry = created;
  return ReadFlatEntryBody(reader, *this, static_cast<MenuEntryImpl&>(*created), StartsLegacyEntry);
}

Common::Error GrubLegacyFactory::FormatMenuEntry(MenuEntryImpl& entry, std::string& text) {
  const Common::Error missing = RequireMenuTitle(entry);
  if (missing.Failed()) return missing;
  // The result is dereferenced without a check, which is allowed only because RequireMenuTitle has
  // passed.
  const Position title = Grub::FindKind(entry.Begin(), entry.End(), Kinds::kTitle);
  const std::vector<std::string>& arguments = static_cast<CommandImpl&>(**title).Arguments();
  std::string body;
  // Starts at the second item, which relies on the title being the first. An error here is
  // returned at the end, after the text has been appended.
  const Common::Error e = WriteEntries(*this, std::next(entry.Begin()), entry.End(), body);
  text += kTitleWord;
  text += ' ';
  // A title whose arguments an edit removed renders as an empty title.
  if (!arguments.empty()) text += arguments.front();
  // A blank always follows the title: "Linux" gives "title Linux " and then the line end.
  text += ' ';
  text += GetLineEnd();
  text += body;
  return e;
}

Common::Error GrubLegacyFactory::KeywordToKind(const std::string& keyword, int& kind) const {
  return KindFromTables(kLegacyKeywords, kLegacyRows, keyword, kind);
}

Common::Error GrubLegacyFactory::KindToKeyword(int kind, std::string& keyword) const {
  return KeywordFromTables(kLegacyKeywords, kLegacyRows, kind, keyword);
}

}  // namespace Grub
