// Commands as text: the registry of every command name, the text each
// holder writes and reads, and the script of a macro, byte for byte.
#include <gtest/gtest.h>

#include <boost/weak_ptr.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/commandbase/stored_command_list.h"
#include "api/commands/command_serializer_holder.h"
#include "api/commands/commands.h"
#include "api/commands/macro.h"
#include "api/serialization/command_serializer.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::NamedVars::VarContainer;
using TestSupport::CodeOf;
using Zoapi::CommandBase;
using Zoapi::CommandPtr;
namespace C = Zoapi::Commands;
namespace S = Zoapi::Serialization::Detail::CommandSerializer;
using Zoapi::Serialization::DeserializeMacro;
using Zoapi::Serialization::SerializeMacro;

// Commands go through the script format in both directions here: macros are written and compared
// character for character, then read back, and single commands are looked up by name in the
// registry. CodeOf turns a failure into a number that the tests compare, with 0 for none. The
// names below are the reference for the registry, so a command added there or dropped from it must
// be changed here as well. Fixed texts pin the layout, and the round trips check that what is
// written can be read.
const std::set<std::string> kAllNames = {
    "Macro", "OpenArchive", "LoadForeignComputer", "LoadLocalComputer", "CopyDisk",
    "ChangePrimaryDynamicGroup", "Split", "Move", "Evacuate", "AddMirror", "BreakMirror", "Clear", "SetActive",
    "Hide", "Convert", "RemoveMirror", "ReplaceColumn", "MigrateDisks", "Create", "SetVolumeLetter", "InitDisk",
    "Merge", "ChangeDiskOnlineStatus", "Delete", "Restore", "Deploy", "CheckArchive", "Retain", "CheckVolume",
    "Show", "SetVolumeLabel", "CreateArchive", "SetVolumePath", "Wipe", "CopyMbr", "Resize", "Format",
    "SystemRestore", "Remove", "Change", "Copy", "Copy2", "EndOfListCommand"};

// A command no holder was registered for.
class Unlisted : public Zoapi::ZoapiCommand<Unlisted> {
 public:
  using ZoapiCommand::ZoapiCommand;
  // The failing lookups ask for this name, so it must stay out of the shared registry; one test
  // registers it, in a map of its own.
  static const char* CommandName() { return "Unlisted"; }
};

template <class T>
CommandPtr Make(const VarContainer& bag = VarContainer()) {
  return CommandPtr(new T(bag));
}

C::Macro::CommandList Commands(std::initializer_list<CommandPtr> list) { return C::Macro::CommandList(list); }

// The label is the only entry, so a change in the text read back can come from nothing else in the
// bag.
VarContainer Labelled(const std::u16string& label) {
  VarContainer bag;
  (void)bag.Set(Fdisk::FsKeys::VolumeLabel, label);
  return bag;
}

TEST(CommandScripts, TheNineLineExample) {
  VarContainer create;
  (void)create.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(Fdisk::FsTypes::kNtfs));
  (void)create.Set(Fdisk::MbrKeys::PrimaryFlag, true);
  VarContainer active;
  (void)active.Set(Fdisk::MbrKeys::ActiveFlag, false);
  const C::Macro macro(Commands({Make<C::Create>(create), Make<C::SetActive>(active)}));

  const std::string script = SerializeMacro(macro);
  EXPECT_EQ(script,
            "Create\r\n"
            "{\r\n"
            "  FSType(NTFS)\r\n"
            "  PrimaryFlag(true)\r\n"
            "}\r\n"
            "SetActive\r\n"
            "{\r\n"
            "  ActiveFlag(false)\r\n"
            "}\r\n");

  const std::unique_ptr<C::Macro> read = DeserializeMacro(script);
  ASSERT_EQ(read->GetCommands().size(), 2u);
  EXPECT_EQ(read->GetCommands().front()->GetName(), C::Create::CommandName());
  EXPECT_EQ(read->GetCommands().back()->GetName(), C::SetActive::CommandName());
  // The commands come back in the macro's list and leave no trace in its own parameter bag.
  EXPECT_TRUE(read->GetParameters().Empty());
  // The names alone would not show lost parameters; writing the macro again does, since each of
  // the three values has its own line in the script.
  EXPECT_EQ(SerializeMacro(*read), script);
}

TEST(CommandScripts, EveryCommandNameHasAHolderThatWritesAndReadsBack) {
  std::set<std::string> registered;
  for (const auto& entry : S::Registry()) registered.insert(entry.first);
  // Comparing whole sets catches both a name that lacks a holder and a holder whose name is not
  // listed.
  EXPECT_EQ(registered, kAllNames);

  VarContainer bag;
  (void)bag.Set(Fdisk::OperationKeys::Size, uint64_t(4096));
  (void)bag.Set(Zoapi::VmTagPortionSymbol, Zoapi::Symbol::FromText("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  const std::string text = "\r\n  Size(4096)\r\n  VmTagPortionSymbol(0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0)";
  for (const std::string& name : kAllNames) {
    // A macro's body is a list of commands in braces, so the parameter text used here does not fit
    // it.
    if (name == "Macro") continue;
    SCOPED_TRACE(name);
    const CommandPtr command(S::FromText(S::Registry(), name, text));
    ASSERT_TRUE(command);
    EXPECT_EQ(std::string(command->GetName()), name);
    EXPECT_EQ(command->GetParameters().Get(Fdisk::OperationKeys::Size), 4096u);
    // The mirror commands add their forced flag; the rest keep the text.
    const std::string written = S::ToText(*command);
    // A forced flag adds a line to the text of these three, so they are checked only by the round
    // trip below, which compares with what was written.
    if (name != "AddMirror" && name != "BreakMirror" && name != "RemoveMirror") { EXPECT_EQ(written, text); }

    const C::Macro one(Commands({command}));
    // The name now has to survive as the head of a group and the text as its body, not just as two
    // separate arguments.
    const std::unique_ptr<C::Macro> back = DeserializeMacro(SerializeMacro(one));
    ASSERT_EQ(back->GetCommands().size(), 1u);
    EXPECT_EQ(back->GetCommands().front()->GetName(), command->GetName());
    EXPECT_EQ(S::ToText(*back->GetCommands().front()), written);
  }
}

TEST(CommandScripts, ACommandReadBackHasItsParametersAndInitialResults) {
  // The request flag of the mirror commands is forced whatever the text says.
  for (const char* name : {"AddMirror", "BreakMirror", "RemoveMirror"}) {
    SCOPED_TRACE(name);
    // The parameter has the same name as its command, so for the first one the text is a line
    // break and "  AddMirror(false)", and it is written back with true.
    const std::string flag = std::string("\r\n  ") + name + "(false)";
    const CommandPtr command(S::FromText(S::Registry(), name, flag));
    EXPECT_EQ(S::ToText(*command), std::string("\r\n  ") + name + "(true)");
    const CommandPtr empty(S::FromText(S::Registry(), name, ""));
    // Even an empty text leaves one parameter, because the flag is set without being read.
    EXPECT_EQ(empty->GetParameters().Size(), 1u);
  }
  const CommandPtr create(S::FromText(S::Registry(), "Create", ""));
  EXPECT_TRUE(create->GetParameters().Empty());
  // The cast is unchecked and relies on the registry giving a C::Create for this name.
  EXPECT_EQ(static_cast<C::Create&>(*create).GetResultSymbol(), Zoapi::Symbol::Null);
  const CommandPtr convert(S::FromText(S::Registry(), "Convert", ""));
  EXPECT_TRUE(static_cast<C::Convert&>(*convert).GetResultSymbols().empty());
}

TEST(CommandScripts, EmptyAndBlankScripts) {
  EXPECT_EQ(SerializeMacro(C::Macro(C::Macro::CommandList())), "");
  for (const char* text : {"", " \t\r\n  \r\n"}) {
    EXPECT_TRUE(DeserializeMacro(text)->GetCommands().empty()) << text;
  }
}

TEST(CommandScripts, TextThatEndsTheReadingQuietly) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
  };
  // Reading goes group by group and ends without an error at the first one that has no name or no
  // closing brace. Commands read before that point are kept and whatever follows is dropped: in
  // the fourth case Show{} is complete, yet only Hide is returned because a nameless group stands
  // between them.
  const Case cases[] = {
      {"words before the brace", "Create and more\r\n{\r\n  Size(8)\r\n}\r\nHide{}", {"Create", "Hide"}},
      {"unclosed group", "Create\r\n{\r\n  Size(8)\r\n", {}},
      {"unclosed after a group", "Hide\r\n{\r\n}\r\nCreate\r\n{", {"Hide"}},
      {"group without a name", "Hide{}\r\n{\r\n}\r\nShow{}", {"Hide"}},
      {"text after the last group", "Hide{}\r\ntrailing words", {"Hide"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<C::Macro> macro = DeserializeMacro(c.text);
    std::vector<std::string> names;
    for (const CommandPtr& command : macro->GetCommands()) names.push_back(command->GetName());
    EXPECT_EQ(names, c.names);
  }
  const std::unique_ptr<C::Macro> macro = DeserializeMacro("Create and more\r\n{\r\n  Size(8)\r\n}");
  // The extra words cost nothing but themselves: the head is cut to "Create" and the body is still
  // read.
  EXPECT_EQ(macro->GetCommands().front()->GetParameters().Get(Fdisk::OperationKeys::Size), 8u);
}

TEST(CommandScripts, AMacroInsideAMacroReadsBackInPlace) {
  const CommandPtr inner(new C::Macro(Commands({Make<C::Hide>(), Make<C::Show>()})));
  const C::Macro outer(Commands({Make<C::Wipe>(), inner, Make<C::Remove>()}));
  const std::string script = SerializeMacro(outer);
  // The writer puts "{", the body, a line break and "}". A parameter text brings its own leading
  // line break, but a macro's text does not, so Hide follows the brace directly. The inner script
  // also ends in a line break, and together with the one before the closing brace this gives the
  // blank line.
  EXPECT_EQ(script, "Wipe\r\n{\r\n}\r\nMacro\r\n{Hide\r\n{\r\n}\r\nShow\r\n{\r\n}\r\n\r\n}\r\nRemove\r\n{\r\n}\r\n");

  const std::unique_ptr<C::Macro> back = DeserializeMacro(script);
  std::vector<std::string> names;
  for (const CommandPtr& command : back->GetCommands()) names.push_back(command->GetName());
  ASSERT_EQ(names, (std::vector<std::string>{"Wipe", "Macro", "Remove"}));
  // The second entry is known to exist and to be a macro from the assertion on the names; without
  // it, neither the step to the next entry nor the cast would be justified.
  const auto& nested = static_cast<const C::Macro&>(**std::next(back->GetCommands().begin())).GetCommands();
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested.front()->GetName(), C::Hide::CommandName());
  EXPECT_EQ(nested.back()->GetName(), C::Show::CommandName());
}

TEST(CommandScripts, NamesWithoutAHolderFailBothWays) {
  // The valid Hide before the unknown name does not help: no partly read macro is returned, unlike
  // with an incomplete group, which ends the reading quietly.
  EXPECT_EQ(CodeOf([] { DeserializeMacro("Hide{}\r\nUnlisted\r\n{\r\n}\r\n"); }), 0x360065u);
  EXPECT_EQ(CodeOf([] { SerializeMacro(C::Macro(Commands({Make<C::Hide>(), Make<Unlisted>()}))); }), 0x360065u);
  EXPECT_EQ(CodeOf([] { S::ToText(Unlisted(VarContainer())); }), 0x360065u);
  // A bad parameter text fails the whole script the same way.
  EXPECT_EQ(CodeOf([] { DeserializeMacro("Hide{}\r\nShow\r\n{\r\n  NoSuchName(1)\r\n}\r\n"); }), 0x360064u);
}

TEST(CommandScripts, ASecondRegistrationReplacesTheFirst) {
  // A local map keeps the extra name out of the shared registry, whose names another test compares
  // exactly.
  S::RegistryMap registry;
  S::Register<Unlisted>(registry);
  // A weak pointer watches the first holder without keeping it alive, so its expiry proves that
  // the map let go of it.
  const boost::weak_ptr<S::Placeholder> first = S::Find(registry, "Unlisted");
  S::Register<Unlisted>(registry);
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(std::string(S::FromText(registry, "Unlisted", "")->GetName()), "Unlisted");
  // Hide has a holder in the shared registry, so this failure shows that only the map passed in is
  // searched.
  EXPECT_EQ(CodeOf([&] { S::FromText(registry, "Hide", ""); }), 0x360065u);
}

// A value's braces must nest, or replaying the script would cut the command
// short or run it into the next one.
TEST(CommandScripts, BracesThatDoNotNestAreRefusedOnWriting) {
  struct Case {
    std::u16string label;
    uint32_t code;
  };
  // Equal numbers of braces are not enough. In "a{b}}{c" there are two of each, but the depth runs
  // 1, 0, -1, and the third brace would close the command's own group. "{{x}}" goes 1, 2, 1, 0 and
  // is accepted.
  const Case cases[] = {
      {u"a}b", 0x36006C}, {u"a{b", 0x36006C}, {u"}{", 0x36006C}, {u"a{b}}{c", 0x36006C},
      {u"a{b}c", 0}, {u"{{x}}", 0}, {u"plain", 0},
  };
  for (const Case& c : cases) {
    // Hide comes second so that a label running past its group would show as a lost or changed
    // command.
    const C::Macro macro(Commands({Make<C::SetVolumeLabel>(Labelled(c.label)), Make<C::Hide>()}));
    std::string script;
    EXPECT_EQ(CodeOf([&] { script = SerializeMacro(macro); }), c.code)
        << std::string(c.label.begin(), c.label.end());
    // A refused macro leaves no script to read back.
    if (c.code != 0) continue;
    const std::unique_ptr<C::Macro> back = DeserializeMacro(script);
    ASSERT_EQ(back->GetCommands().size(), 2u);
    EXPECT_EQ(back->GetCommands().front()->GetParameters().Get(Fdisk::FsKeys::VolumeLabel), c.label);
    EXPECT_EQ(back->GetCommands().back()->GetName(), C::Hide::CommandName());
  }
}

TEST(CommandScripts, TheMacroCommandItself) {
  const CommandPtr hide = Make<C::Hide>();
  C::Macro macro(Commands({hide}));
  EXPECT_EQ(macro.GetCommands().front(), hide);  // shared, not cloned
  EXPECT_EQ(macro.GetName(), C::Macro::CommandName());
  // Two C strings would be compared by address in EXPECT_EQ; the conversion makes this a
  // comparison of characters.
  EXPECT_EQ(std::string(macro.GetName()), "Macro");
  // Run has to return normally even with a null provider, while Analyze with the same provider
  // fails with a code.
  macro.Run(Zoapi::ProviderPtr(), &CommandBase::RunEngineOperation);
  EXPECT_EQ(CodeOf([&] { macro.Analyze(Zoapi::ProviderPtr(), {}); }), 0x360005u);
  const CommandPtr clone = macro.Clone();
  EXPECT_EQ(clone->GetName(), C::Macro::CommandName());
  // A clone starts with an empty list, so code that needs the commands has to carry them over
  // itself.
  EXPECT_TRUE(static_cast<C::Macro&>(*clone).GetCommands().empty());
  EXPECT_TRUE(macro.IsApplicable());
}

}  // namespace
