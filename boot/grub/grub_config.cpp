// Reading the three configuration languages. GRUB 2 is read the way its
// script lexer reads it: words split at blanks, single quotes literal,
// double quotes with backslash escapes, a backslash before a line end
// joins the lines, "#" at a word's start comments to the line end, ";" and
// line ends end a command, braces at a word's start are their own tokens.
// The reader streams over the text, so unmatched braces or NUL bytes cost
// no more than any other bytes.
#include "boot/grub/grub_config.h"

#include <algorithm>
#include <cstring>

#include "common/file.h"
#include "common/line_tag.h"

namespace Grub {
namespace {

struct Keyword {
  const char* text;
  uint32_t kind;
};

// Searched in order; the first match gives the kind.
const Keyword kGrub2Keywords[] = {
    {"linux", Kinds::kKernel},         {"linuxefi", Kinds::kKernel},   {"initrd", Kinds::kInitrd},
    {"initrd16", Kinds::kInitrd},      {"initrdefi", Kinds::kInitrd},  {"chainloader", Kinds::kChainloader},
    {"search", Kinds::kFind},          {"search.fs_uuid", Kinds::kFind}, {"search.fs_label", Kinds::kFind},
    {"search.file", Kinds::kFind},     {"menuentry", Kinds::kTitle},   {"set", Kinds::kUnknown},
    {"module", Kinds::kModule},        {"multiboot", Kinds::kKernel},  {"linux16", Kinds::kLinux16},
    {"background_image", Kinds::kSplashImage}};
// "root" and "rootnoverify" share one kind, so code that must tell them apart has to compare the
// keyword.
const Keyword kLegacyKeywords[] = {
    {"kernel", Kinds::kKernel},   {"initrd", Kinds::kInitrd},       {"chainloader", Kinds::kChainloader},
    {"find", Kinds::kFind},       {"title", Kinds::kTitle},         {"root", Kinds::kRoot},
    {"rootnoverify", Kinds::kRoot}, {"splashimage", Kinds::kSplashImage}, {"module", Kinds::kModule},
    {"default", Kinds::kDefault}, {"timeout", Kinds::kTimeout},     {"device", Kinds::kDevice},
    {"gfxmenu", Kinds::kGfxMenu}};
// "image" carries the kernel kind, and that kind is what opens a section in ParseLines. "label"
// has the title kind, so it stays a command inside the section.
const Keyword kEliloKeywords[] = {
    {"chooser", Kinds::kChooser}, {"delay", Kinds::kTimeout},    {"prompt", Kinds::kPrompt},
    {"relocatable", Kinds::kRelocatable}, {"label", Kinds::kTitle}, {"image", Kinds::kKernel},
    {"root", Kinds::kRoot},       {"initrd", Kinds::kInitrd},    {"default", Kinds::kDefault},
    {"timeout", Kinds::kTimeout}};

// The match is exact and case-sensitive. A keyword not in the table gives kUnknown, and its
// command is still kept.
template <size_t N>
uint32_t Lookup(const Keyword (&table)[N], const std::string& keyword) {
  for (const Keyword& row : table)
    if (keyword == row.text) return row.kind;
  return Kinds::kUnknown;
}

// Counting the carriage return as a blank lets the GRUB 2 lexer drop it before a line feed,
// outside quotes, with no special case.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// ---- GRUB 2 ----

enum class TokenType { kWord, kOpen, kClose, kEnd, kEof };

// The word has its quotes and escapes resolved, while start and end are offsets into the raw text,
// end exclusive. For 'a b' in single quotes the word has 3 characters and the span 5. The parser
// copies raw text by these offsets.
struct Token {
  TokenType type = TokenType::kEof;
  std::string word;
  size_t start = 0;
  size_t end = 0;
};

// Moves one position forward through the text and never goes back. Each token before kEof takes at
// least one byte, so a loop that runs until kEof ends. The text is not copied and must outlive the
// lexer.
class Grub2Lexer {
 public:
  Grub2Lexer(const char* text, size_t size) : text_(text), size_(size) {}

  void Next(Token& token) {
    token.word.clear();
    SkipBlanks();
    token.start = position_;
    // Further calls at the end keep returning kEof, so a caller may ask again without harm.
    if (position_ >= size_) {
      token.type = TokenType::kEof;
      token.end = position_;
      return;
    }
    const char c = text_[position_];
    if (c == '\n' || c == ';') {
      ++position_;
      // A brace is a token only here, where a token starts. Inside ReadWord it is an ordinary
      // character, so a{b is one word, while {a is an opening brace and then a word.
      token.type = TokenType::kEnd;
    } else if (c == '{' || c == '}') {
      ++position_;
      token.type = c == '{' ? TokenType::kOpen : TokenType::kClose;
    } else {
      token.type = TokenType::kWord;
      ReadWord(token.word);
    }
    token.end = position_;
  }

 private:
  const char* text_;
  size_t size_;
  size_t position_ = 0;

  bool AtContinuation() const {
    return position_ + 1 < size_ && text_[position_] == '\\' && text_[position_ + 1] == '\n';
  }

  // Loops because blanks, joined lines and comments can follow one another in any order. A comment
  // stops before its line feed, which then still gives the kEnd that closes the command.
  void SkipBlanks() {
    for (;;) {
      if (position_ < size_ && IsBlank(text_[position_])) {
        ++position_;
      } else if (AtContinuation()) {
        position_ += 2;
      } else if (position_ < size_ && text_[position_] == '#') {
        while (position_ < size_ && text_[position_] != '\n') ++position_;
      } else {
        return;
      }
    }
  }

  // Quoted and bare pieces that touch form one word: a'b c'"d" gives "ab cd". An empty pair of
  // quotes still gives a word token, with an empty word.
  void ReadWord(std::string& word) {
    while (position_ < size_) {
      const char c = text_[position_];
      if (IsBlank(c) || c == '\n' || c == ';') return;
      if (AtContinuation()) {
        position_ += 2;
      } else if (c == '\\') {
        // A backslash at the text's end escapes nothing.
        if (position_ + 1 < size_) word.push_back(text_[position_ + 1]);
        // The clamp matters for a lone backslash as the last byte, where adding 2 would step past
        // the end.
        position_ = std::min(position_ + 2, size_);
      } else if (c == '\'') {
        ++position_;
        while (position_ < size_ && text_[position_] != '\'') word.push_back(text_[position_++]);
        // An unclosed quote runs to the text's end.
        if (position_ < size_) ++position_;
      } else if (c == '"') {
        ReadDoubleQuoted(word);
      } else if (c == '$' && position_ + 1 < size_ && text_[position_ + 1] == '{') {
        // A variable reference keeps its braces inside the word.
        while (position_ < size_ && text_[position_] != '}' && text_[position_] != '\n')
          word.push_back(text_[position_++]);
        // An unclosed reference stops at the line feed instead, so it cannot swallow the following
        // commands.
        if (position_ < size_ && text_[position_] == '}') word.push_back(text_[position_++]);
      } else {
        word.push_back(c);
        ++position_;
      }
    }
  }

  // Entered with the position on the opening quote. A backslash acts only before a quote, a
  // backslash, a dollar sign or a line feed; before anything else both characters stay, so "\t"
  // gives a backslash and a t. A line feed without a backslash becomes part of the word.
  void ReadDoubleQuoted(std::string& word) {
    ++position_;
    while (position_ < size_ && text_[position_] != '"') {
      const char c = text_[position_];
      if (c == '\\' && position_ + 1 < size_) {
        const char next = text_[position_ + 1];
        if (next == '\n') {
          position_ += 2;
          continue;
        }
        if (next == '"' || next == '\\' || next == '$') {
          word.push_back(next);
          position_ += 2;
          continue;
        }
      }
      word.push_back(c);
      ++position_;
    }
    if (position_ < size_) ++position_;
  }
};

// Words of a command inside a menu entry; the shell's own words before a
// command ("then", "else", "do") are dropped so the command is seen.
bool IsShellPrefix(const std::string& word) { return word == "then" || word == "else" || word == "do"; }

// Builds a command from its words and its raw span. The span keeps dropped shell words: "then
// linux /k" gives the keyword linux and the argument /k, but its text still begins with "then". If
// nothing is left after the shell words, the result is an empty pointer, which callers must test
// for.
boost::shared_ptr<Command> MakeCommand(ConfigType type, const char* text, size_t start, size_t end,
                                       std::vector<std::string> words) {
  size_t first = 0;
  while (type == kGrub2 && first < words.size() && IsShellPrefix(words[first])) ++first;
  if (first >= words.size()) return boost::shared_ptr<Command>();
  std::string keyword = words[first];
  const uint32_t kind = KeywordKind(type, keyword);
  std::vector<std::string> arguments(words.begin() + static_cast<std::ptrdiff_t>(first) + 1, words.end());
  return boost::shared_ptr<Command>(
      new Command(std::string(text + start, end - start), std::move(keyword), kind, std::move(arguments)));
}

// Works with one token of lookahead: each branch of Parse leaves the token variable on the first
// token not yet used, and the next round starts from it. A branch that failed to advance would
// loop forever.
class Grub2Parser {
 public:
  Grub2Parser(const char* text, size_t size) : text_(text), lexer_(text, size) {}

  void Parse(Config::Entries& entries) {
    Token token;
    lexer_.Next(token);
    while (token.type != TokenType::kEof) {
      if (token.type == TokenType::kEnd) {
        lexer_.Next(token);
        continue;
      }
      if (token.type != TokenType::kWord) {
        // A brace outside a menu entry (a submenu's or function's) is
        // a plain line of its own.
        entries.push_back(Plain(token.start, token.end));
        lexer_.Next(token);
        continue;
      }
      std::vector<std::string> words;
      const size_t start = token.start;
      size_t end = token.end;
      while (token.type == TokenType::kWord) {
        words.push_back(token.word);
        end = token.end;
        lexer_.Next(token);
      }
      // The brace must come before any line feed or ";", as either ends the words with kEnd. A
      // menuentry without it is stored as an ordinary command.
      if (words[0] == "menuentry" && token.type == TokenType::kOpen) {
        entries.push_back(ReadMenuEntry(start, end, std::move(words), token));
        continue;
      }
      if (token.type == TokenType::kOpen) {
        // submenu, function: the opening line is plain; what follows is
        // read at the top level, so a submenu's entries are entries.
        entries.push_back(Plain(start, token.end));
        lexer_.Next(token);
        continue;
      }
      boost::shared_ptr<Command> command = MakeCommand(kGrub2, text_, start, end, std::move(words));
      if (command) entries.push_back(command);
    }
  }

 private:
  const char* text_;
  Grub2Lexer lexer_;

  boost::shared_ptr<StringEntry> Plain(size_t start, size_t end) {
    return boost::shared_ptr<StringEntry>(new StringEntry(kPlainLine, std::string(text_ + start, end - start)));
  }

  // `token` stands on the opening brace; on return it is the token after
  // the closing one (or the end of the text, which also ends the entry).
  boost::shared_ptr<StringEntry> ReadMenuEntry(size_t start, size_t headerEnd, std::vector<std::string> header,
                                               Token& token) {
    std::vector<boost::shared_ptr<Command>> commands;
    // The header's first word is "menuentry", so this is never an empty pointer. It makes the
    // title line the entry's first command.
    commands.push_back(MakeCommand(kGrub2, text_, start, headerEnd, std::move(header)));
    size_t end = token.end;
    // Counts open braces so that an inner pair does not end the entry: with one such pair it runs
    // 1, 2, 1, 0. Being a counter and not recursion, deep nesting uses no stack.
    uint64_t depth = 1;
    lexer_.Next(token);
    std::vector<std::string> words;
    size_t commandStart = 0;
    size_t commandEnd = 0;
    auto flush = [&] {
      if (words.empty()) return;
      boost::shared_ptr<Command> command = MakeCommand(kGrub2, text_, commandStart, commandEnd, std::move(words));
      if (command) commands.push_back(command);
      // A moved-from vector has no guaranteed content, so it is cleared before the next command
      // collects its words.
      words.clear();
    };
    while (token.type != TokenType::kEof) {
      // Updated before the test for the closing brace, so the entry's text includes that brace but
      // not the token after it.
      end = token.end;
      if (token.type == TokenType::kWord) {
        if (words.empty()) commandStart = token.start;
        words.push_back(token.word);
        commandEnd = token.end;
      } else {
        // Braces end a command just as line ends do, so the words so far are stored before the
        // depth changes. A menuentry nested in this one thus becomes a plain command of the outer
        // entry.
        flush();
        if (token.type == TokenType::kOpen) ++depth;
        if (token.type == TokenType::kClose && --depth == 0) {
          lexer_.Next(token);
          break;
        }
      }
      lexer_.Next(token);
    }
    // Has work to do only when the text ended inside the entry; a closing brace has already
    // flushed the last command.
    flush();
    return boost::shared_ptr<StringEntry>(new MenuEntry(std::string(text_ + start, end - start), std::move(commands)));
  }
};

// ---- line-based languages ----

struct Line {
  size_t start;
  size_t end;  // without the line end
};

// Yields lines as offset pairs into text it does not own. A final line feed adds no empty line:
// "a\n" gives one line, and an empty text gives none.
class LineReader {
 public:
  LineReader(const char* text, size_t size) : text_(text), size_(size) {}
  bool Next(Line& line) {
    if (position_ >= size_) return false;
    const void* lf = std::memchr(text_ + position_, '\n', size_ - position_);
    const size_t stop = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text_) : size_;
    line.start = position_;
    // The first test keeps an empty line from looking at the byte before it. For "a\r\nb" the
    // lines are 0 to 1 and 3 to 4.
    line.end = stop > position_ && text_[stop - 1] == '\r' ? stop - 1 : stop;
    position_ = lf ? stop + 1 : size_;
    return true;
  }
  size_t Position() const { return position_; }
  void Rewind(size_t position) { position_ = position; }

 private:
  const char* text_;
  size_t size_;
  size_t position_ = 0;
};

void TrimBlanks(const char* text, size_t& start, size_t& end) {
  while (start < end && IsBlank(text[start])) ++start;
  while (end > start && IsBlank(text[end - 1])) --end;
}

// Needs two characters, so a value that is a single quote mark stays as it is instead of matching
// itself at both ends.
std::string Unquote(std::string value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

// GRUB legacy: the keyword ends at a blank or "="; arguments are split at
// blanks. ELILO: key, "=", one value (quotes removed), or a bare key.
boost::shared_ptr<Command> ParseOptionLine(ConfigType type, const char* text, const Line& line) {
  size_t start = line.start;
  size_t end = line.end;
  TrimBlanks(text, start, end);
  // An empty pointer stands for a blank or comment line; ParseLines relies on this to keep such
  // lines as plain text.
  if (start == end || text[start] == '#') return boost::shared_ptr<Command>();
  size_t position = start;
  while (position < end && !IsBlank(text[position]) && text[position] != '=') ++position;
  std::string keyword(text + start, position - start);
  while (position < end && IsBlank(text[position])) ++position;
  // Skips one "=" after the keyword, with or without blanks around it, so "timeout=5" and "timeout
  // 5" give the same command.
  if (position < end && text[position] == '=') ++position;
  std::vector<std::string> arguments;
  if (type == kElilo) {
    size_t valueStart = position;
    size_t valueEnd = end;
    TrimBlanks(text, valueStart, valueEnd);
    if (valueStart < valueEnd) arguments.push_back(Unquote(std::string(text + valueStart, valueEnd - valueStart)));
  } else {
    // Only blanks split here, so a later "=" stays in its argument: "kernel /k root=/dev/sda1"
    // gives "/k" and "root=/dev/sda1".
    while (position < end) {
      while (position < end && IsBlank(text[position])) ++position;
      const size_t wordStart = position;
      while (position < end && !IsBlank(text[position])) ++position;
      if (position > wordStart) arguments.emplace_back(text + wordStart, position - wordStart);
    }
  }
  if (type == kGrubLegacy && keyword == "title") {
    // A title is the rest of the line, blanks included.
    size_t titleStart = start + 5;
    size_t titleEnd = end;
    TrimBlanks(text, titleStart, titleEnd);
    // Replaces the split words, so a title with several words, or with none, still has exactly one
    // argument and GetValue succeeds on it.
    arguments.assign(1, std::string(text + titleStart, titleEnd - titleStart));
  }
  const uint32_t kind = KeywordKind(type, keyword);
  return boost::shared_ptr<Command>(
      new Command(std::string(text + line.start, line.end - line.start), std::move(keyword), kind,
                  std::move(arguments)));
}

// Lines before the first section become separate entries, and each section becomes one MenuEntry
// whose first command is the line that opened it. The section kind is the image line for ELILO and
// the title line for GRUB legacy.
void ParseLines(ConfigType type, const char* text, size_t size, Config::Entries& entries) {
  const uint32_t sectionKind = type == kElilo ? Kinds::kKernel : Kinds::kTitle;
  LineReader reader(text, size);
  Line line{};
  // The end of a section shows only once the next section's first line has been read. That parsed
  // line waits here, and the outer loop then skips reading, so the line variable must still
  // describe it.
  boost::shared_ptr<Command> pending;
  while (pending || reader.Next(line)) {
    boost::shared_ptr<Command> command = pending ? pending : ParseOptionLine(type, text, line);
    const size_t sectionStart = pending ? line.start : line.start;
    pending.reset();
    if (!command) {
      entries.push_back(boost::shared_ptr<StringEntry>(
          new StringEntry(kPlainLine, std::string(text + line.start, line.end - line.start))));
      continue;
    }
    if (command->GetCommandKind() != sectionKind || command->GetKeyword() == "label") {
      entries.push_back(command);
      continue;
    }
    // A section runs to the next section's first line or the text's end.
    std::vector<boost::shared_ptr<Command>> commands(1, command);
    size_t sectionEnd = line.end;
    while (reader.Next(line)) {
      boost::shared_ptr<Command> next = ParseOptionLine(type, text, line);
      if (next && next->GetCommandKind() == sectionKind && next->GetKeyword() != "label") {
        pending = next;
        break;
      }
      if (next) commands.push_back(next);
      // Blank and comment lines move the end too. They give no command but stay in the entry's
      // text, including those just before the next section.
      sectionEnd = line.end;
    }
    entries.push_back(boost::shared_ptr<StringEntry>(
        new MenuEntry(std::string(text + sectionStart, sectionEnd - sectionStart), std::move(commands))));
  }
}

// The keyword must be followed by a blank, or by "=" where allowed, so "titles x" does not count
// as "title". The line is trimmed first, so a bare keyword with nothing after it does not count
// either.
bool LineStartsWith(const char* text, const Line& line, const char* keyword, bool equalsEnds) {
  size_t start = line.start;
  size_t end = line.end;
  TrimBlanks(text, start, end);
  const size_t length = std::strlen(keyword);
  if (end - start < length || std::memcmp(text + start, keyword, length) != 0) return false;
  if (start + length == end) return false;
  const char after = text[start + length];
  return IsBlank(after) || (equalsEnds && after == '=');
}

}  // namespace

// Succeeds only for exactly one argument; otherwise the caller's value is left untouched.
Common::Error Command::GetValue(std::string& value) const {
  if (arguments_.size() != 1) return Common::Error(COMMON_LINE_TAG, Codes::kNotOneArgument);
  value = arguments_.front();
  return Common::Error();
}

Common::Error MenuEntry::FindCommand(uint32_t kind, boost::shared_ptr<Command>& found) const {
  for (const boost::shared_ptr<Command>& command : commands_) {
    if (command->GetCommandKind() == kind) {
      found = command;
      return Common::Error();
    }
  }
  // A linux16 command answers a request for the kernel only when the entry has no command of the
  // kernel kind, whichever comes first in the text.
  if (kind == Kinds::kKernel) return FindCommand(Kinds::kLinux16, found);
  return Common::Error(COMMON_LINE_TAG, Codes::kNotFound);
}

uint32_t KeywordKind(ConfigType type, const std::string& keyword) {
  switch (type) {
    case kGrubLegacy:
      return Lookup(kLegacyKeywords, keyword);
    case kGrub2:
      return Lookup(kGrub2Keywords, keyword);
    case kElilo:
      return Lookup(kEliloKeywords, keyword);
  }
  // Reached when the type holds a value outside the enumeration.
  return Kinds::kUnknown;
}

// One menuentry line settles it at once, even after title or image lines. Otherwise title wins
// over image, and a text with none of them, an empty one included, is taken as GRUB 2.
ConfigType DetectConfigType(const char* text, size_t size) {
  bool title = false;
  bool image = false;
  LineReader reader(text, size);
  Line line{};
  while (reader.Next(line)) {
    if (LineStartsWith(text, line, "menuentry", false)) return kGrub2;
    title = title || LineStartsWith(text, line, "title", false);
    image = image || LineStartsWith(text, line, "image", true);
  }
  if (title) return kGrubLegacy;
  return image ? kElilo : kGrub2;
}

// Parsing has no failing path: text that fits no rule is kept as plain lines or unknown commands.
// The caller's config is replaced only after the entries are complete.
Common::Error ParseConfigText(const char* text, size_t size, ConfigType type, boost::shared_ptr<Config>& config) {
  Config::Entries entries;
  if (type == kGrub2) {
    Grub2Parser(text, size).Parse(entries);
  } else {
    ParseLines(type, text, size, entries);
  }
  config.reset(new Config(type, std::move(entries)));
  return Common::Error();
}

Common::Error LoadConfigText(const char* text, size_t size, boost::shared_ptr<Config>& config) {
  return ParseConfigText(text, size, DetectConfigType(text, size), config);
}

Common::Error LoadConfig(i_file& file, boost::shared_ptr<Config>& config) {
  constexpr size_t kLimit = 16u << 20;
  constexpr uint32_t kChunk = 64u << 10;
  std::string text;
  // Tested before each read, so full 64 KiB chunks stop at 16 MiB after 256 reads; after short
  // reads the text may pass the limit by less than one chunk. Anything beyond is not parsed.
  while (text.size() < kLimit) {
    const size_t have = text.size();
    text.resize(have + kChunk);
    uint32_t got = 0;
    file.Read(&text[have], kChunk, got);
    // Cuts the buffer back to the bytes received, so the next read continues right after them and
    // no filler bytes reach the parser. A short read does not end the loop; a read of 0 bytes
    // does.
    text.resize(have + got);
    if (file.LastError().Failed()) return file.LastError();
    if (got == 0) break;
  }
  return LoadConfigText(text.data(), text.size(), config);
}

}  // namespace Grub
