// The stored command list of a view: every command with the state it ran
// on, the end-of-list marker holding the current state, and the marker as
// a command of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/commandbase/stored_command_list.h"
#include "api/commands/commands.h"
#include "api/serialization/command_serializer.h"
#include "engine/core/master.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/support/command_execution.h"

namespace {

using ExecutionTests::CodeOf;
using ExecutionTests::NewHandle;
using Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;
using Zoapi::CommandPtr;
using Zoapi::StoredCommandList;
using Zoapi::SymbolMapping;
namespace C = Zoapi::Commands;
namespace S = Zoapi::Serialization::Detail::CommandSerializer;

// Exercises the list that pairs commands with the stage and symbol mapping they ran on. The last
// element is an end-of-list marker that holds the current state, so storing a command fills in the
// marker's element and appends a new marker with the new state. The tests build lists from
// distinct stages and mappings, compare stages by address and mappings by content, and then treat
// the marker as an ordinary command that can be cloned, run and written as text.
WiseObject<Fdisk::Stage> NewStage() { return WiseObject<Fdisk::Stage>(StageTests::MakeTestStage()); }

// A mapping that knows one handle of its own, so mappings tell apart.
SymbolMapping Mapping() {
  SymbolMapping mapping = ExecutionTests::NewMapping();
  mapping.GetOrCreateSymbol(NewHandle());
  return mapping;
}

// Both lookup tables are compared, since a mapping holds symbols by handle and handles by symbol.
// Copies compare equal, while two results of Mapping() differ because each was given a new handle.
bool SameMapping(const SymbolMapping& a, const SymbolMapping& b) {
  return a.GetSymbols() == b.GetSymbols() && a.GetObjects() == b.GetObjects();
}

TEST(StoredCommandList, ANewListHoldsOnlyTheMarkerWithTheState) {
  const WiseObject<Fdisk::Stage> stage = NewStage();
  const SymbolMapping mapping = Mapping();
  StoredCommandList list = Zoapi::MakeStoredCommandList(stage, mapping);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(Zoapi::IsEndOfListCommand(*list.back().command));
  EXPECT_TRUE(list.back().command->GetParameters().Empty());
  // Equal addresses mean that the list refers to the given stage and does not copy it, unlike the
  // mapping.
  EXPECT_EQ(Zoapi::GetCurrentStage(list).get(), stage.get());
  EXPECT_TRUE(SameMapping(Zoapi::GetCurrentSymbolMapping(list), mapping));
  EXPECT_TRUE(Zoapi::GetStoredCommands(list).empty());
  // The list's mapping is its own copy, reached for change through the list.
  Zoapi::GetCurrentSymbolMapping(list).GetOrCreateSymbol(NewHandle());
  EXPECT_FALSE(SameMapping(Zoapi::GetCurrentSymbolMapping(list), mapping));
}

TEST(StoredCommandList, EachCommandKeepsTheStateItRanOnAndTheMarkerTheNewOne) {
  const WiseObject<Fdisk::Stage> s0 = NewStage(), s1 = NewStage(), s2 = NewStage();
  const SymbolMapping m0 = Mapping(), m1 = Mapping(), m2 = Mapping();
  const CommandPtr c1(new C::Hide(VarContainer())), c2(new C::Show(VarContainer()));
  StoredCommandList list = Zoapi::MakeStoredCommandList(s0, m0);
  // The state passed here is the one after the command, not the one it ran on. The list goes from
  // [marker s0] to [c1 s0, marker s1], and the next call makes it [c1 s0, c2 s1, marker s2].
  Zoapi::StoreCommand(list, s1, m1, c1);
  Zoapi::StoreCommand(list, s2, m2, c2);

  ASSERT_EQ(list.size(), 3u);
  const std::vector<Zoapi::StoredCommand> elements(list.begin(), list.end());
  const Fdisk::Stage* stages[] = {s0.get(), s1.get(), s2.get()};
  const SymbolMapping* mappings[] = {&m0, &m1, &m2};
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(elements[k].stage.get(), stages[k]);
    EXPECT_TRUE(SameMapping(elements[k].mapping, *mappings[k]));
  }
  EXPECT_EQ(elements[0].command, c1);
  EXPECT_EQ(elements[1].command, c2);
  EXPECT_TRUE(Zoapi::IsEndOfListCommand(*elements[2].command));
  EXPECT_EQ(Zoapi::GetCurrentStage(list).get(), s2.get());
  EXPECT_EQ(Zoapi::GetStoredCommands(list), (std::list<CommandPtr>{c1, c2}));
}

TEST(StoredCommandList, AMarkerStoredAsACommandIsLeftOutOfTheCommands) {
  const CommandPtr hide(new C::Hide(VarContainer()));
  const CommandPtr marker(new C::EndOfListCommand(VarContainer()));
  StoredCommandList list = Zoapi::MakeStoredCommandList(NewStage(), Mapping());
  // After both calls the list is marker, hide, marker. The commands are picked out by their kind
  // and not by position, so the marker in front is dropped as well as the one at the end.
  Zoapi::StoreCommand(list, NewStage(), Mapping(), marker);
  Zoapi::StoreCommand(list, NewStage(), Mapping(), hide);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(Zoapi::GetStoredCommands(list), std::list<CommandPtr>{hide});
}

TEST(StoredCommandList, TheMarkerAsACommand) {
  C::EndOfListCommand marker{VarContainer()};
  EXPECT_EQ(marker.GetName(), C::EndOfListCommand::CommandName());
  EXPECT_EQ(std::string(marker.GetName()), "EndOfListCommand");
  const CommandPtr clone = marker.Clone();
  EXPECT_EQ(clone->GetName(), C::EndOfListCommand::CommandName());
  EXPECT_TRUE(Zoapi::IsEndOfListCommand(*clone));
  EXPECT_FALSE(Zoapi::IsEndOfListCommand(C::Hide(VarContainer())));
  // The marker refuses analysis with an error, yet it reports itself as applicable and can be
  // executed, as the run below shows.
  EXPECT_EQ(CodeOf([&] { marker.Analyze(Zoapi::ProviderPtr(), {}); }), 0x360005u);
  EXPECT_TRUE(marker.IsApplicable());

  // A run builds nothing and tells nobody.
  Fakes::OperationScript script;
  auto stage = StageTests::MakeTestStage();
  // The script is attached before the run so that an operation requested from this stage would be
  // recorded; an empty record then means that none was requested.
  stage->fakeOperations = &script;
  SymbolMapping mapping = Mapping();
  bool volatile cancel = false;
  ExecutionTests::RecordingObserver observer;
  marker.Execute(Zoapi::DefaultCommandExecutionDataProvider::Create(WiseObject<Fdisk::Stage>(stage), &mapping,
                                                                    &cancel, &observer));
  EXPECT_TRUE(script.made.empty());
  EXPECT_TRUE(observer.heard.empty());

  // Its text is its empty bag, and it reads back as a marker.
  EXPECT_EQ(S::ToText(marker), "");
  // An empty text carries no hint of the kind of command, so the name passed beside it is what
  // selects the marker.
  const CommandPtr back(S::FromText(S::Registry(), "EndOfListCommand", ""));
  EXPECT_TRUE(Zoapi::IsEndOfListCommand(*back));
  EXPECT_TRUE(back->GetParameters().Empty());
}

TEST(StoredCommandList, AFreshCopyOfTheCurrentStageKeepsItsMode) {
  Fakes::ScopedFakeLocalPlatform platform;
  // An existing master is destroyed first, so that GetMaster builds a new one while the fake
  // platform is in place. The platform object is declared before it and therefore outlives the
  // master, which is destroyed again at the end of the test.
  Fdisk::DestroyMaster();
  Fdisk::Master* master = Fdisk::GetMaster();
  const WiseObject<Fdisk::Stage> planning = master->CreateVirtualStage(1);
  ASSERT_TRUE(planning);
  const StoredCommandList list = Zoapi::MakeStoredCommandList(planning, Mapping());
  const WiseObject<Fdisk::Stage> fresh = Zoapi::CopyCurrentStage(list);
  ASSERT_TRUE(fresh);
  // The copy has to be a different stage with the same mode, and the master must know it by its
  // handle; otherwise work on the copy could change the planning stage that the list still refers
  // to.
  EXPECT_NE(fresh.get(), planning.get());
  EXPECT_EQ(fresh->GetMode(), 1u);
  EXPECT_TRUE(master->GetStages().count(fresh->GetHandle()));
  // The list's own state is not touched.
  EXPECT_EQ(Zoapi::GetCurrentStage(list).get(), planning.get());
  Fdisk::DestroyMaster();
}

}  // namespace
