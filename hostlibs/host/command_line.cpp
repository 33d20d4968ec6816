/*
 * Turns a command's argument list into switches, values and bare arguments by walking it against
 * that command's syntax table. ParseFlags fills the result first; the checks for required,
 * exclusive, numeric and text flags then read it through Has and Value. Errors go through
 * BadUsage, one line each, and the first one found ends the work.
 */
#include "hostlibs/host/command_line.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace Host {

namespace {

const FlagSpec* FindFlag(const CommandSyntax& syntax, const char* name) {
  for (const FlagSpec& flag : syntax.flags)
    if (std::strcmp(flag.name, name) == 0) return &flag;
  return nullptr;
}

}  // namespace

const std::string& ParsedFlags::Value(const char* flag) const {
  // The answer is a reference, so a missing flag needs an object that outlives the call; a static
  // empty string is that object.
  static const std::string kNone;
  const auto found = values_.find(flag);
  return found == values_.end() ? kNone : found->second;
}

std::vector<std::string> ParsedFlags::Values(const char* flag) const {
  const auto found = repeated_.find(flag);
  return found == repeated_.end() ? std::vector<std::string>() : found->second;
}

bool ParseDecimal(std::string_view text, uint64_t& value) {
  // One pass: a view's reply holds thousands of these numbers.
  if (text.empty()) return false;
  uint64_t parsed = 0;
  for (const char c : text) {
    // A character below '0' wraps to a huge unsigned number, so one comparison with 9 refuses both
    // sides: '/' gives 4294967295, ':' gives 10. A sign or a space fails the same way.
    const unsigned digit = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
    if (digit > 9) return false;
    // What does not fit is the one failure left.
    if (parsed > (UINT64_MAX - digit) / 10) return false;
    parsed = parsed * 10 + digit;
  }
  // Written on success only, so a caller's default survives a text that does not read.
  value = parsed;
  return true;
}

void PrintUsage(const CommandSyntax& syntax, FILE* to) {
  std::fprintf(to, "usage: corvane_host [GLOBAL FLAGS] %s%s%s\n%s\n", syntax.command, *syntax.synopsis ? " " : "",
               syntax.synopsis, syntax.description);
  std::fprintf(to, "flags:\n");
  for (const FlagSpec& flag : syntax.flags) {
    const std::string head = std::string(flag.name) + (flag.value ? std::string(" ") + flag.value : "");
    std::fprintf(to, "  %-18s %s\n", head.c_str(), flag.help);
  }
  std::fprintf(to, "  %-18s %s\n", "--help", "show this help");
}

int BadUsage(const CommandSyntax& syntax, FILE* err, const std::string& message) {
  std::fprintf(err, "corvane_host: %s: %s\n", syntax.command, message.c_str());
  return 2;
}

bool ParseFlags(const CommandSyntax& syntax, int argc, char** argv, ParsedFlags& flags, FILE* out, FILE* err,
                int& status) {
  flags = ParsedFlags();
  status = 2;
  // --help wins over anything else on the line, so a user who got the rest
  // wrong still reads how it goes.
  for (int i = 0; i < argc; ++i) {
    // This scan looks at raw arguments, so "--label --help" also prints the usage. Status 0 with a
    // false answer tells the caller to stop without an error.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(syntax, out);
      status = 0;
      return false;
    }
  }
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" counts as a bare argument; anything longer that opens with a dash is looked up as
    // a flag.
    if (arg[0] != '-' || arg[1] == '\0') {
      if (flags.positional_.size() >= syntax.maxPositional) {
        BadUsage(syntax, err, std::string("unexpected argument: ") + arg);
        return false;
      }
      flags.positional_.push_back(arg);
      continue;
    }
    // "--flag=value" reads as "--flag value".
    std::string name = arg;
    std::string inlineValue;
    bool hasInline = false;
    // The first equals sign splits, so "--label=a=b" gives the value "a=b". Single-dash flags are
    // not split.
    const size_t equals = name.find('=');
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = name.substr(equals + 1);
      name.resize(equals);
      hasInline = true;
    }
    const FlagSpec* spec = FindFlag(syntax, name.c_str());
    if (!spec) {
      BadUsage(syntax, err, "unknown flag: " + name);
      return false;
    }
    // The last of two would win without a word; a commit must not run on
    // a guess of which one was meant.
    if (flags.values_.count(spec->name) && !spec->repeatable) {
      BadUsage(syntax, err, "flag given twice: " + name);
      return false;
    }
    if (!spec->value) {
      if (hasInline) {
        BadUsage(syntax, err, "flag takes no value: " + name);
        return false;
      }
      flags.values_[spec->name] = std::string();
      continue;
    }
    if (!hasInline) {
      if (i + 1 >= argc) {
        BadUsage(syntax, err, name + " needs a value (" + spec->value + ")");
        return false;
      }
      // The next argument is taken as it stands, even when it opens with a dash, and the loop
      // index moves past it so it is not read again as a flag.
      inlineValue = argv[++i];
    }
    // A repeatable flag lands here too, so Has answers for it; Value then gives its last value and
    // Values the full list.
    flags.values_[spec->name] = inlineValue;
    if (spec->repeatable) flags.repeated_[spec->name].push_back(inlineValue);
  }
  if (flags.positional_.size() < syntax.minPositional) {
    BadUsage(syntax, err, std::string("missing argument: ") + syntax.synopsis);
    return false;
  }
  status = 0;
  return true;
}

bool RequireFlags(const CommandSyntax& syntax, const ParsedFlags& flags, std::initializer_list<const char*> required,
                  FILE* err) {
  for (const char* flag : required) {
    if (!flags.Has(flag)) {
      const FlagSpec* spec = FindFlag(syntax, flag);
      BadUsage(syntax, err,
               std::string("missing flag: ") + flag + (spec && spec->value ? std::string(" ") + spec->value : ""));
      return false;
    }
  }
  return true;
}

bool ExclusiveFlags(const CommandSyntax& syntax, const ParsedFlags& flags,
                    std::initializer_list<const char*> exclusive, FILE* err) {
  // Remembers the first flag found so the message can name both; a third conflicting flag is never
  // reached.
  const char* first = nullptr;
  for (const char* flag : exclusive) {
    if (!flags.Has(flag)) continue;
    if (first) {
      BadUsage(syntax, err, std::string("conflicting flags: ") + first + " and " + flag);
      return false;
    }
    first = flag;
  }
  return true;
}

bool NumberFlag(const CommandSyntax& syntax, const ParsedFlags& flags, const char* flag, uint64_t& value, FILE* err) {
  if (!flags.Has(flag)) return true;
  if (ParseDecimal(flags.Value(flag), value)) return true;
  BadUsage(syntax, err, std::string(flag) + " needs a whole number, not \"" + flags.Value(flag) + "\"");
  return false;
}

bool TextFlag(const CommandSyntax& syntax, const ParsedFlags& flags, const char* flag, std::string& value, FILE* err) {
  if (!flags.Has(flag)) return true;
  // The converted text is thrown away; the conversion serves as the UTF-8 test and the original
  // bytes are handed on.
  std::u16string wide;
  if (Common::Utf8ToUtf16(wide, flags.Value(flag))) {
    value = flags.Value(flag);
    return true;
  }
  BadUsage(syntax, err, std::string(flag) + " needs UTF-8 text; its value is not");
  return false;
}

}  // namespace Host
