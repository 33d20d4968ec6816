#pragma once
// The flags of one command: what it takes, read from its arguments with
// one rule for every command. An unknown, repeated or incomplete flag, a
// value that does not read, two flags that exclude each other: each is one
// line on standard error that names the flag, and exit status 2.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Host {

struct FlagSpec {
  const char* name;   // "--disk"
  const char* value;  // the value's name in the help ("N"); null for a switch
  const char* help;
  // Given once per value (--move A --move B); every other flag once.
  bool repeatable = false;
};

struct CommandSyntax {
  const char* command;   // "create-volume"
  const char* synopsis;  // what follows the command's name in its usage line
  const char* description;
  std::vector<FlagSpec> flags;
  // Bare arguments the command takes (they come before or between flags).
  size_t minPositional = 0;
  size_t maxPositional = 0;
};

class ParsedFlags {
 public:
  bool Has(const char* flag) const { return values_.count(flag) != 0; }
  // The flag's value; empty for a switch or a flag not given.
  const std::string& Value(const char* flag) const;
  // Every value of a repeatable flag, in the order given.
  std::vector<std::string> Values(const char* flag) const;
  const std::vector<std::string>& Positional() const { return positional_; }

 private:
  friend bool ParseFlags(const CommandSyntax&, int, char**, ParsedFlags&, FILE*, FILE*, int&);
  std::map<std::string, std::string> values_;
  std::map<std::string, std::vector<std::string>> repeated_;
  std::vector<std::string> positional_;
};

// Reads `argv`. False when the command is not to run: after --help (the
// usage printed on `out`, `status` 0) or after a bad command line (one line
// on `err`, `status` 2).
bool ParseFlags(const CommandSyntax& syntax, int argc, char** argv, ParsedFlags& flags, FILE* out, FILE* err,
                int& status);

// The usage text --help prints.
void PrintUsage(const CommandSyntax& syntax, FILE* to);

// One line "corvane_host: COMMAND: MESSAGE" on `err`; answers exit status 2.
int BadUsage(const CommandSyntax& syntax, FILE* err, const std::string& message);

// Each flag of `required` was given; else one line naming the first missing.
bool RequireFlags(const CommandSyntax& syntax, const ParsedFlags& flags, std::initializer_list<const char*> required,
                  FILE* err);
// At most one flag of `exclusive` was given; else one line naming two.
bool ExclusiveFlags(const CommandSyntax& syntax, const ParsedFlags& flags,
                    std::initializer_list<const char*> exclusive, FILE* err);
// The flag's value as a whole unsigned decimal number; a flag not given
// keeps `value`. False after one line naming the flag.
bool NumberFlag(const CommandSyntax& syntax, const ParsedFlags& flags, const char* flag, uint64_t& value, FILE* err);
// The flag's value as text for the engine (a label): it must read as UTF-8.
// A flag not given keeps `value`. False after one line naming the flag.
bool TextFlag(const CommandSyntax& syntax, const ParsedFlags& flags, const char* flag, std::string& value, FILE* err);

// Whole unsigned decimal number, nothing else; false for anything else.
bool ParseDecimal(std::string_view text, uint64_t& value);

}  // namespace Host
