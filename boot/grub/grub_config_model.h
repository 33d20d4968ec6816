#pragma once
// A GRUB legacy, GRUB 2 or ELILO configuration in memory: an ordered list of
// plain lines, commands and menu entries (each with its own ordered list).
// Every plain line and command read from a file keeps its line as read and
// renders as that line until it is edited; what depends on the language is
// left to the dialect's factory. Nothing here throws on bad input: failures
// come back as facility 0x123 records without text.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/error.h"

namespace Grub {

namespace Codes {
constexpr uint32_t kNotFound = 0x1230000;
constexpr uint32_t kNotOfThisKind = 0x1230001;
constexpr uint32_t kNoFactory = 0x1230002;
constexpr uint32_t kNoKeyword = 0x1230003;
constexpr uint32_t kUnresolved = 0x1230004;
constexpr uint32_t kNoTitle = 0x1230005;
constexpr uint32_t kBadDialect = 0x1230006;
constexpr uint32_t kNoEntry = 0x1230007;
constexpr uint32_t kFactoryFailed = 0x1230008;
constexpr uint32_t kNotOneArgument = 0x1230009;
constexpr uint32_t kNoDialect = 0x123000A;
}  // namespace Codes

// Keyword kinds shared by every dialect; from 256 on they are
// configuration-wide or structural and Command::GetKind answers 0 for them.
namespace Kinds {
constexpr int kKernel = 1;
constexpr int kInitrd = 2;
constexpr int kChainloader = 3;
constexpr int kFind = 4;
constexpr int kTitle = 5;
constexpr int kRoot = 6;
constexpr int kSplashImage = 7;
constexpr int kModule = 8;
constexpr int kDefault = 256;
constexpr int kUnknown = 257;
constexpr int kEnd = 258;
constexpr int kTimeout = 259;
constexpr int kLinux16 = 260;
constexpr int kDevice = 261;
constexpr int kChooser = 262;
constexpr int kPrompt = 263;
constexpr int kRelocatable = 264;
constexpr int kGfxMenu = 265;
}  // namespace Kinds

enum Dialect : int { kGrubLegacy = 0, kGrub2 = 1, kElilo = 2 };
// The loaders name the language their configuration file is written in.
using ConfigType = Dialect;
enum EntryType : int { kCommandEntry = 0, kPlainLine = 1, kMenuEntry = 2 };

class CommonFactory;
using FactoryPtr = boost::shared_ptr<CommonFactory>;

class StringEntry;
using EntryPtr = boost::shared_ptr<StringEntry>;
using EntryList = std::list<EntryPtr>;
using Position = EntryList::iterator;

class StringEntry {
 public:
  virtual ~StringEntry() = default;
  // A menu entry's text is all its lines.
  virtual Common::Error GetText(std::string& text) = 0;
  virtual int GetType() const = 0;
};

class Command : public StringEntry {
 public:
  virtual Common::Error GetKeyword(std::string& keyword) const = 0;
  // 0x1230009 unless there is exactly one argument.
  virtual Common::Error GetArgument(std::string& value) const = 0;
  virtual Common::Error SetArgument(const std::string& value) = 0;
  virtual Common::Error GetArguments(std::vector<std::string>& arguments) const = 0;
  virtual Common::Error SetArguments(const std::vector<std::string>& arguments) = 0;
  // The kind below 256, else 0.
  virtual int GetKind() const = 0;
};

class MenuEntry : public StringEntry {
 public:
  virtual Position Begin() = 0;
  virtual Position End() = 0;
  virtual Common::Error Erase(Position position) = 0;
  // Inserts a copy of `entry` before `position`.
  virtual Common::Error Insert(Position position, const EntryPtr& entry) = 0;
  // A search for the kernel line (1) also finds "linux16" (260).
  virtual Common::Error FindCommand(int kind, Position& found) = 0;
  virtual Common::Error FindCommand(const std::string& keyword, Position& found) = 0;
};

class Config {
 public:
  virtual ~Config() = default;
  virtual Position Begin() = 0;
  virtual Position End() = 0;
  virtual Common::Error Erase(Position position) = 0;
  virtual Common::Error Insert(Position position, const EntryPtr& entry) = 0;
  virtual Common::Error FindCommand(int kind, Position& found) = 0;
  virtual Common::Error FindCommand(const std::string& keyword, Position& found) = 0;
  // -1 before a dialect is set.
  virtual int GetDialect() const = 0;
  virtual Common::Error SetDialect(int dialect) = 0;
  // The first entry that cannot be rendered gives the failure; the text
  // still holds every entry that could.
  virtual Common::Error GetText(std::string& text) = 0;
};

// The second base of every entry: its dialect and its line as read.
class FactorySetter {
 public:
  virtual ~FactorySetter() = default;
  virtual EntryPtr Clone() const = 0;
  virtual Common::Error SetFactory(const FactoryPtr& factory);

  const FactoryPtr& Factory() const { return factory_; }
  const std::string& LineText() const { return text_; }
  void SetLineText(std::string text) { text_ = std::move(text); }

 protected:
  FactoryPtr factory_;
  // Empty when the entry is rendered by its dialect.
  std::string text_;
};

class StringEntryImpl : public StringEntry, public FactorySetter {
 public:
  explicit StringEntryImpl(std::string text) { text_ = std::move(text); }
  Common::Error GetText(std::string& text) override;
  int GetType() const override { return kPlainLine; }
  EntryPtr Clone() const override;
};

class CommandImpl : public Command, public FactorySetter {
 public:
  CommandImpl(std::string text, std::string keyword, std::vector<std::string> arguments);
  CommandImpl(std::string text, int kind, std::vector<std::string> arguments);

  Common::Error GetText(std::string& text) override;
  int GetType() const override { return kCommandEntry; }
  Common::Error GetKeyword(std::string& keyword) const override;
  Common::Error GetArgument(std::string& value) const override;
  Common::Error SetArgument(const std::string& value) override;
  Common::Error GetArguments(std::vector<std::string>& arguments) const override;
  Common::Error SetArguments(const std::vector<std::string>& arguments) override;
  int GetKind() const override { return kind_ < 256 ? kind_ : 0; }
  EntryPtr Clone() const override;

  // What the dialects read and resolve.
  int RawKind() const { return kind_; }
  void SetKind(int kind) { kind_ = kind; }
  const std::string& KeywordField() const { return keyword_; }
  void ClearKeyword() { keyword_.clear(); }
  bool IsAssignment() const { return assignment_; }
  void MarkAssignment() { assignment_ = true; }
  const std::vector<std::string>& Arguments() const { return arguments_; }

 private:
  std::string keyword_;
  bool assignment_ = false;
  std::vector<std::string> arguments_;
  int kind_ = 0;
};

class MenuEntryImpl : public MenuEntry, public FactorySetter {
 public:
  Common::Error GetText(std::string& text) override;
  int GetType() const override { return kMenuEntry; }
  Position Begin() override { return children_.begin(); }
  Position End() override { return children_.end(); }
  Common::Error Erase(Position position) override;
  Common::Error Insert(Position position, const EntryPtr& entry) override;
  Common::Error FindCommand(int kind, Position& found) override;
  Common::Error FindCommand(const std::string& keyword, Position& found) override;
  EntryPtr Clone() const override;
  Common::Error SetFactory(const FactoryPtr& factory) override;

  Common::Error Append(const EntryPtr& entry);
  // An entry a parser just made and nobody else holds: taken as it is,
  // without the copy, so nesting costs no copies of what is nested.
  Common::Error AppendParsed(EntryPtr entry);
  EntryList& Children() { return children_; }

 private:
  EntryList children_;
};

class ConfigImpl : public Config {
 public:
  Position Begin() override { return entries_.begin(); }
  Position End() override { return entries_.end(); }
  Common::Error Erase(Position position) override;
  Common::Error Insert(Position position, const EntryPtr& entry) override;
  Common::Error FindCommand(int kind, Position& found) override;
  Common::Error FindCommand(const std::string& keyword, Position& found) override;
  int GetDialect() const override;
  Common::Error SetDialect(int dialect) override;
  Common::Error GetText(std::string& text) override;

  Common::Error Append(const EntryPtr& entry);
  Common::Error AppendParsed(EntryPtr entry);
  const FactoryPtr& Factory() const { return factory_; }

 private:
  EntryList entries_;
  FactoryPtr factory_;
};

EntryPtr CreateStringEntryFromText(const std::string& text);
boost::shared_ptr<Command> CreateAssignment(const std::string& text, const std::string& name, const std::string& value);
// Arguments as far as they are non-empty: an empty `first` gives none.
boost::shared_ptr<Command> CreateCommand(int kind, const std::string& first, const std::string& second = std::string(),
                                         const std::string& third = std::string());
boost::shared_ptr<MenuEntry> CreateKernelMenuEntry(const std::string& text, const std::string& argument);
boost::shared_ptr<MenuEntry> CreateTitledMenuEntry(const std::string& title, const std::string& quote,
                                                   const std::string& options);
boost::shared_ptr<MenuEntry> CreateQuotedTitledMenuEntry(const std::string& title);
// 0x1230005 unless the menu entry holds a title command (kind 5).
Common::Error RequireMenuTitle(MenuEntry& entry);

// Where a line added after a menu entry's title goes: after the title
// command and a brace line that opens the body below it.
Position FirstBodyPosition(MenuEntry& entry);

// The first command of `kind` in [begin, end), by its stored kind (so 256
// and up are found too); `end` when none.
Position FindKind(Position begin, Position end, int kind);

}  // namespace Grub
