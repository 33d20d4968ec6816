// A command's data: a deep copy of its bag, and the value tags' names and
// types.
#include <gtest/gtest.h>

#include "api/commands/command_data_holder.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::NamedVars::VarContainer;
using TestSupport::CodeOf;

class NamedCommand : public Zoapi::CommandDataHolder {
 public:
  using CommandDataHolder::CommandDataHolder;
  const char* GetName() const override { return "Named"; }
};

TEST(CommandDataHolder, CopiesTheBagDeeply) {
  VarContainer source;
  source.Set(Zoapi::VmTagPortionSymbolList, Zoapi::SymbolList{Zoapi::Symbol()});
  const NamedCommand command(source);
  source.Set(Zoapi::VmTagPortionSymbolList, Zoapi::SymbolList{});
  // The source gains a key after the command was built, and the list set before it shrinks from
  // one symbol to none; a command sharing storage with the source would show both changes.
  source.Set(Zoapi::VmTagArchiveExternalID, 4u);
  EXPECT_EQ(command.GetParameters().Get(Zoapi::VmTagPortionSymbolList).size(), 1u);
  EXPECT_FALSE(command.GetParameters().Has(Zoapi::VmTagArchiveExternalID));

  const NamedCommand empty{VarContainer()};
  EXPECT_TRUE(empty.GetParameters().Empty());
  EXPECT_STREQ(empty.GetName(), "Named");
}

TEST(ValueTags, NamesAndTypes) {
  // The bag finds an entry by this text: the hand-made key below carries the same name, so it
  // reaches the stored value and fails on the type alone.
  EXPECT_EQ(Zoapi::VmTagComputerSymbol.name, "VmTagComputerSymbol");
  EXPECT_EQ(Zoapi::VmTagOriginalOnlineOperatingSystemSymbol.name, "VmTagOriginalOnlineOperatingSystemSymbol");
  EXPECT_EQ(Zoapi::VmTagAnalysisPlacement.name, "VmTagAnalysisPlacement");
  EXPECT_EQ(Zoapi::VmTagPersistentIDToSymbolMap.name, "VmTagPersistentIDToSymbolMap");
  EXPECT_EQ(Zoapi::VmTagCopiedSymbolsMap.mode, Fdisk::NamedVars::kReadWrite);

  VarContainer bag;
  bag.Set(Zoapi::VmTagArchiveExternalID, 3u);
  // The tag is an unsigned int; an unsigned long is another type.
  EXPECT_EQ(CodeOf([&] { bag.Get(Fdisk::NamedVars::VarKey<Fdisk::ULong32>("VmTagArchiveExternalID")); }),
            0x100802u);
  // An absent key and a key of the wrong type fail with different codes: nothing was stored under
  // this tag, hence 0x100803, while the mismatch above gives 0x100802.
  EXPECT_EQ(CodeOf([&] { bag.Get(Zoapi::VmTagDeviceSymbol); }), 0x100803u);
}

}  // namespace
