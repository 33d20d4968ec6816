#pragma once
// The least model of a GRUB 2, GRUB legacy or ELILO configuration: the
// file's entries in order (commands, plain lines, menu entries), each menu
// entry with its commands, each command with its keyword kind and arguments.
// Reading never throws on bad input; failures come back as facility 0x123
// records without text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/error.h"

class i_file;

namespace Grub {

namespace Codes {
constexpr uint32_t kNotFound = 0x1230000;
constexpr uint32_t kNotOneArgument = 0x1230009;
}  // namespace Codes

namespace Kinds {
constexpr uint32_t kKernel = 1;
constexpr uint32_t kInitrd = 2;
constexpr uint32_t kChainloader = 3;
constexpr uint32_t kFind = 4;
constexpr uint32_t kTitle = 5;
constexpr uint32_t kRoot = 6;
constexpr uint32_t kSplashImage = 7;
constexpr uint32_t kModule = 8;
constexpr uint32_t kDefault = 256;
constexpr uint32_t kUnknown = 257;
constexpr uint32_t kTimeout = 259;
constexpr uint32_t kLinux16 = 260;
constexpr uint32_t kDevice = 261;
constexpr uint32_t kChooser = 262;
constexpr uint32_t kPrompt = 263;
constexpr uint32_t kRelocatable = 264;
constexpr uint32_t kGfxMenu = 265;
}  // namespace Kinds

enum ConfigType : uint32_t { kGrubLegacy = 0, kGrub2 = 1, kElilo = 2 };
enum EntryKind : uint32_t { kCommandEntry = 0, kPlainLine = 1, kMenuEntry = 2 };

class StringEntry {
 public:
  StringEntry(EntryKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  virtual ~StringEntry() = default;
  EntryKind GetKind() const { return kind_; }
  // The entry as the file holds it (a menu entry: all its lines).
  Common::Error GetText(std::string& text) const {
    text = text_;
    return Common::Error();
  }

 private:
  EntryKind kind_;
  std::string text_;
};

class Command : public StringEntry {
 public:
  Command(std::string text, std::string keyword, uint32_t kind, std::vector<std::string> arguments)
      : StringEntry(kCommandEntry, std::move(text)),
        keyword_(std::move(keyword)),
        kind_(kind),
        arguments_(std::move(arguments)) {}
  const std::string& GetKeyword() const { return keyword_; }
  uint32_t GetCommandKind() const { return kind_; }
  Common::Error GetArguments(std::vector<std::string>& arguments) const {
    arguments = arguments_;
    return Common::Error();
  }
  // 0x1230009 unless there is exactly one argument.
  Common::Error GetValue(std::string& value) const;

 private:
  std::string keyword_;
  uint32_t kind_;
  std::vector<std::string> arguments_;
};

class MenuEntry : public StringEntry {
 public:
  MenuEntry(std::string text, std::vector<boost::shared_ptr<Command>> commands)
      : StringEntry(kMenuEntry, std::move(text)), commands_(std::move(commands)) {}
  const std::vector<boost::shared_ptr<Command>>& Commands() const { return commands_; }
  // The first command of the kind; a kernel line search also takes
  // "linux16". 0x1230000 when there is none.
  Common::Error FindCommand(uint32_t kind, boost::shared_ptr<Command>& found) const;

 private:
  std::vector<boost::shared_ptr<Command>> commands_;
};

class Config {
 public:
  using Entries = std::vector<boost::shared_ptr<StringEntry>>;
  Config(ConfigType type, Entries entries) : type_(type), entries_(std::move(entries)) {}
  ConfigType GetType() const { return type_; }
  Entries::const_iterator Begin() const { return entries_.begin(); }
  Entries::const_iterator End() const { return entries_.end(); }

 private:
  ConfigType type_;
  Entries entries_;
};

// The kind of a keyword in the configuration's language; 257 when unknown.
uint32_t KeywordKind(ConfigType type, const std::string& keyword);

// The language is found from the text: GRUB 2 when a line starts a
// "menuentry", GRUB legacy when one starts a "title", ELILO when one
// starts an "image" section, else GRUB 2.
ConfigType DetectConfigType(const char* text, size_t size);
Common::Error ParseConfigText(const char* text, size_t size, ConfigType type, boost::shared_ptr<Config>& config);
Common::Error LoadConfigText(const char* text, size_t size, boost::shared_ptr<Config>& config);
// Reads the whole file (at most 16 MB; longer files are cut there).
Common::Error LoadConfig(i_file& file, boost::shared_ptr<Config>& config);

}  // namespace Grub
