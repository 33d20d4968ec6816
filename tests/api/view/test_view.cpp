// The view and its holder: the enumerations' order and snapshots, the
// local computer, the command chain, the exchange of contents, the
// lookups by symbol and the executor each holder keeps alive.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <memory>
#include <string>
#include <vector>

#include "api/commands/commands.h"
#include "api/commands/macro.h"
#include "api/serialization/command_serializer.h"
#include "api/view/executor.h"
#include "api/view/view.h"
#include "engine/core/parameter_keys.h"
#include "tests/api/model/model_fixture.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/support/error_testing.h"

namespace {

using namespace ApiTest;
using TestSupport::CodeOf;
using Zoapi::View;

// The default empty list gives a view with no stored command and so no stage, enough for tests
// that set computers by hand. The helper keeps no pointer of its own, which the executor test
// relies on: there, resetting the returned pointer has to destroy the view.
shared_ptr<View> NewView(const Zoapi::StoredCommandList& commands = {}) {
  return shared_ptr<View>(new View(0, commands));
}

// The computer has a symbol and four empty lists, since the ordering test compares symbols and
// nothing else.
shared_ptr<Zoapi::ArchiveComputer> MakeArchiveComputer(Symbol symbol) {
  return shared_ptr<Zoapi::ArchiveComputer>(new Zoapi::ArchiveComputer(symbol, {}, {}, {}, {}));
}

// Foreign computers with contents are built by hand in TwoComputers, because they also go through
// LinkComputer.
shared_ptr<Zoapi::ForeignComputer> MakeForeign(Symbol symbol) {
  return shared_ptr<Zoapi::ForeignComputer>(new Zoapi::ForeignComputer(symbol, {}, {}, {}));
}

// Walks the enumerator to its end and keeps order and duplicates, so comparing the result with a
// vector checks both. An enumerator with nothing to show gives an empty vector.
template <class P>
std::vector<Symbol> Symbols(Zoapi::Enumerator<P> items) {
  std::vector<Symbol> symbols;
  for (; items.IsValid(); items.Next()) symbols.push_back(items.Current()->GetSymbol());
  return symbols;
}

// Tests put this command in a record that should carry a stage without adding anything to the
// listed commands.
Zoapi::CommandPtr EndOfList() {
  return Zoapi::CommandPtr(new Zoapi::Commands::EndOfListCommand(Fdisk::NamedVars::VarContainer()));
}

// Each call makes a mapping with its own generator, so no two records of a chain share one.
Zoapi::SymbolMapping NewMapping() {
  return Zoapi::SymbolMapping(boost::make_shared<Zoapi::RandomSymbolGenerator>());
}

TEST(View, ComputersComeLocalThenArchiveByArchiveThenForeign) {
  const shared_ptr<View> view = NewView();
  const shared_ptr<Zoapi::Archive> first(new Zoapi::Archive(Sym(50), {MakeArchiveComputer(Sym(3)), MakeArchiveComputer(Sym(4))}));
  // The archive without computers sits in the middle on purpose: the walk has to step over it and
  // go on. Archive 50 gives 3 and 4, 51 gives nothing, 52 gives 5, and the foreign 6 and 7 follow.
  const shared_ptr<Zoapi::Archive> empty(new Zoapi::Archive(Sym(51), {}));
  const shared_ptr<Zoapi::Archive> last(new Zoapi::Archive(Sym(52), {MakeArchiveComputer(Sym(5))}));
  view->SetArchives({first, empty, last});
  view->SetForeignComputers({MakeForeign(Sym(6)), MakeForeign(Sym(7))});

  // Without a local computer the archive computers come first.
  EXPECT_FALSE(view->HasLocalComputer());
  // A missing local computer is reported as an error, not as a null pointer, so callers ask
  // HasLocalComputer first.
  EXPECT_EQ(CodeOf([&] { view->GetLocalComputer(); }), Zoapi::Codes::kMachineNotFound);
  EXPECT_EQ(Symbols(view->EnumerateComputers()), (std::vector<Symbol>{Sym(3), Sym(4), Sym(5), Sym(6), Sym(7)}));

  // The local computer is set last and still listed first: the order follows the kind of computer,
  // not the order of the setter calls.
  view->SetLocalComputer(MakeLocal(Sym(2), {}, {}));
  const std::vector<Symbol> all{Sym(2), Sym(3), Sym(4), Sym(5), Sym(6), Sym(7)};
  EXPECT_EQ(Symbols(view->EnumerateComputers()), all);
  // The const overloads are separate functions, so they are checked against the same expected
  // order.
  const shared_ptr<const View> constant = view;
  EXPECT_EQ(Symbols(constant->EnumerateComputers()), all);
  EXPECT_EQ(Symbols(view->EnumerateArchives()), (std::vector<Symbol>{Sym(50), Sym(51), Sym(52)}));
  EXPECT_EQ(Symbols(constant->EnumerateForeignComputers()), (std::vector<Symbol>{Sym(6), Sym(7)}));
  // Through the enumerable mix-in too.
  const Zoapi::Enumerable<Zoapi::Computer>& computers = *view;
  EXPECT_EQ(Symbols(computers.GetEnumerator()), all);
}

TEST(View, EnumeratorsHandedOutKeepTheListsOfThatMoment) {
  const shared_ptr<View> view = NewView();
  view->SetArchives({shared_ptr<Zoapi::Archive>(new Zoapi::Archive(Sym(50), {}))});
  view->SetForeignComputers({MakeForeign(Sym(6))});
  // Both enumerators are taken before the lists are replaced and read after it, so a view that
  // changed its lists in place would fail here.
  auto archives = view->EnumerateArchives();
  auto foreign = view->EnumerateForeignComputers();
  view->SetArchives({});
  view->SetForeignComputers({MakeForeign(Sym(8)), MakeForeign(Sym(9))});
  EXPECT_EQ(Symbols(archives), (std::vector<Symbol>{Sym(50)}));
  EXPECT_EQ(Symbols(foreign), (std::vector<Symbol>{Sym(6)}));
  // A new enumerator sees the new lists. The setter replaces the old list instead of adding to it,
  // so 6 is gone and 8 and 9 remain.
  EXPECT_EQ(Symbols(view->EnumerateComputers()), (std::vector<Symbol>{Sym(8), Sym(9)}));
}

// A local computer (40) with disk 1, and a foreign one (41) with disk 2. Each space's piece names
// the disk of its group by symbol: 10 and 11 name disk 1, 12 names disk 2. The members keep the
// objects so that lookups can be compared by address.
struct TwoComputers {
  shared_ptr<Zoapi::FixedDisk> disk = MakeFixed(Sym(1), DiskBag(10000));
  shared_ptr<Zoapi::DiskSpace> volume = MakeSpace(Kind::MbrVolume, Sym(10), {Piece(Sym(1), 63, 100)});
  shared_ptr<Zoapi::DiskSpace> free = MakeSpace(Kind::MbrFree, Sym(11), {Piece(Sym(1), 200, 100)});
  shared_ptr<Zoapi::OperatingSystem> system = Zoapi::CreateOperatingSystem(17, Sym(30), {}, {});
  shared_ptr<Zoapi::FixedDisk> foreignDisk = MakeFixed(Sym(2), DiskBag(500));
  shared_ptr<Zoapi::DiskSpace> foreignVolume = MakeSpace(Kind::GptVolume, Sym(12), {Piece(Sym(2), 34, 10)});
  shared_ptr<View> view = NewView();

  TwoComputers() {
    // The member initialisers have run before this body, so the disks, spaces, system and view
    // exist when the groups are put together.
    view->SetLocalComputer(MakeLocal(Sym(40), {disk}, {MakeGroup(Sym(20), {volume, free}, {disk})}, {{system}, {}}));
    shared_ptr<Zoapi::ForeignComputer> foreign(
        new Zoapi::ForeignComputer(Sym(41), {foreignDisk}, {MakeGroup(Sym(21), {foreignVolume}, {foreignDisk})}, {}));
    LinkComputer(foreign);
    view->SetForeignComputers({foreign});
  }
};

TEST(View, KindsAreListedComputerByComputer) {
  TwoComputers rig;
  EXPECT_EQ(Symbols(rig.view->EnumerateDevices()), (std::vector<Symbol>{Sym(1), Sym(2)}));
  EXPECT_EQ(Symbols(rig.view->EnumerateDiskGroups()), (std::vector<Symbol>{Sym(20), Sym(21)}));
  EXPECT_EQ(Symbols(rig.view->EnumerateDiskSpaces()), (std::vector<Symbol>{Sym(10), Sym(11), Sym(12)}));
  // The foreign computer was built with no systems, so the local one's is the whole list.
  EXPECT_EQ(Symbols(rig.view->EnumerateOperatingSystems()), (std::vector<Symbol>{Sym(30)}));
  const shared_ptr<const View> constant = rig.view;
  EXPECT_EQ(Symbols(constant->EnumerateDiskSpaces()), (std::vector<Symbol>{Sym(10), Sym(11), Sym(12)}));
}

TEST(View, LookupsBySymbolSearchEveryComputer) {
  TwoComputers rig;
  View& view = *rig.view;
  // Space 12 belongs to the foreign computer, so a search that stopped at the local one would miss
  // it.
  EXPECT_EQ(Zoapi::FindNonConstVolume(view, Sym(12)).get(), rig.foreignVolume.get());
  EXPECT_EQ(Zoapi::FindVolume(view, Sym(10)).get(), rig.volume.get());
  EXPECT_EQ(Zoapi::FindNonConstFreeSpace(view, Sym(11)).get(), rig.free.get());
  EXPECT_EQ(Zoapi::FindNonConstDisk(view, Sym(2)).get(), rig.foreignDisk.get());
  EXPECT_EQ(Zoapi::FindOperatingSystem(view, Sym(30)).get(), rig.system.get());

  // Not found anywhere is always "DiskSpace cannot be found.", for disks too.
  EXPECT_EQ(CodeOf([&] { Zoapi::FindNonConstDisk(view, Sym(99)); }), Zoapi::Codes::kDiskSpaceNotFound);
  // Symbol 11 exists but is free space, and 10 in the next check is a volume: a lookup has to
  // match the kind as well as the symbol.
  EXPECT_EQ(CodeOf([&] { Zoapi::FindVolume(view, Sym(11)); }), Zoapi::Codes::kDiskSpaceNotFound);
  EXPECT_EQ(CodeOf([&] { Zoapi::FindNonConstFreeSpace(view, Sym(10)); }), Zoapi::Codes::kDiskSpaceNotFound);
  // One byte at the end differs from the symbol of system 30, so a lookup comparing less than the
  // whole identifier would wrongly find it.
  Common::Guid nearly = Sym(30).GetGuid();
  nearly.data4[7] = 1;
  EXPECT_EQ(CodeOf([&] { Zoapi::FindOperatingSystem(view, Symbol(nearly)); }),
            Zoapi::Codes::kOperatingSystemNotFound);
}

TEST(View, TheChainListsItsCommandsWithoutEndOfListRecords) {
  const auto first = StageTests::MakeTestStage();
  const auto second = StageTests::MakeTestStage(1);
  const Fdisk::WiseObject<Fdisk::Stage> firstStage(first), secondStage(second);
  const shared_ptr<View> bare = NewView({Zoapi::StoredCommand{firstStage, EndOfList(), NewMapping()}});
  EXPECT_TRUE(bare->GetCommands().empty());
  // The end record is left out of the commands, yet its stage still counts as the last one.
  EXPECT_EQ(bare->GetLastStage().get(), firstStage.get());

  const Zoapi::CommandPtr hide(new Zoapi::Commands::Hide(Fdisk::NamedVars::VarContainer()));
  const shared_ptr<View> view = NewView(
      {Zoapi::StoredCommand{firstStage, hide, NewMapping()}, Zoapi::StoredCommand{secondStage, EndOfList(), NewMapping()}});
  const Zoapi::CommandList commands = view->GetCommands();
  // This has to stop the test on a wrong size, because front() on an empty list is undefined.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands.front().get(), hide.get());
  EXPECT_EQ(view->GetLastStage().get(), secondStage.get());
  // The stored list keeps both records; the filtering happens in GetCommands alone.
  EXPECT_EQ(view->GetStoredCommands().size(), 2u);
}

// A command kind that has no text.
class Untextual : public Zoapi::ZoapiCommand<Untextual> {
 public:
  using ZoapiCommand::ZoapiCommand;
  // A name is not enough to be written: the script test expects an error for this command,
  // although GetCommands still counts it.
  static const char* CommandName() { return "Untextual"; }
};

TEST(View, TheChainIsWrittenAsOneScriptOfItsCommands) {
  const auto stage = StageTests::MakeTestStage();
  const Fdisk::WiseObject<Fdisk::Stage> current(stage);
  // A chain with nothing to list gives an empty string, not a script of an empty macro.
  EXPECT_EQ(NewView({Zoapi::StoredCommand{current, EndOfList(), NewMapping()}})->GetCommandsText(), "");

  Fdisk::NamedVars::VarContainer labelled;
  (void)labelled.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"Data"));
  const Zoapi::CommandPtr hide(new Zoapi::Commands::Hide(Fdisk::NamedVars::VarContainer()));
  const Zoapi::CommandPtr label(new Zoapi::Commands::SetVolumeLabel(labelled));
  const shared_ptr<View> view = NewView({Zoapi::StoredCommand{current, hide, NewMapping()},
                                         Zoapi::StoredCommand{current, label, NewMapping()},
                                         Zoapi::StoredCommand{current, EndOfList(), NewMapping()}});
  const std::string script = view->GetCommandsText();
  // The script is read back instead of compared with fixed text, so the test pins the commands,
  // their order and the label but not the script's spelling.
  const std::unique_ptr<Zoapi::Commands::Macro> back = Zoapi::Serialization::DeserializeMacro(script);
  std::vector<std::string> names;
  for (const Zoapi::CommandPtr& command : back->GetCommands()) names.push_back(command->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"Hide", "SetVolumeLabel"})) << script;
  EXPECT_EQ(std::u16string(back->GetCommands().back()->GetParameters().Get(Fdisk::FsKeys::VolumeLabel)), u"Data");

  const shared_ptr<View> untextual =
      NewView({Zoapi::StoredCommand{current, Zoapi::CommandPtr(new Untextual(Fdisk::NamedVars::VarContainer())),
                                    NewMapping()},
               Zoapi::StoredCommand{current, EndOfList(), NewMapping()}});
  EXPECT_EQ(CodeOf([&] { untextual->GetCommandsText(); }), 0x360065u);
  EXPECT_EQ(untextual->GetCommands().size(), 1u);
}

TEST(View, ExchangedViewsKeepTheirIdentifiers) {
  const shared_ptr<View> a = NewView();
  const shared_ptr<View> b = NewView();
  const Symbol idA = a->GetId(), idB = b->GetId();
  EXPECT_NE(idA, idB);
  EXPECT_FALSE(idA.IsNull());
  const shared_ptr<Zoapi::LocalComputer> computer = MakeLocal(Sym(40), {}, {});
  // The owner is set by hand so that the exchange has a link to move: afterwards the computer must
  // name b as its view.
  computer->SetOwner(a);
  a->SetLocalComputer(computer);
  View::ExchangeContents(a, b);
  EXPECT_EQ(a->GetId(), idA);
  EXPECT_EQ(b->GetId(), idB);
  // The contents go both ways: b had no local computer, so a ends up without one.
  EXPECT_FALSE(a->HasLocalComputer());
  EXPECT_EQ(b->GetLocalComputer().get(), computer.get());
  EXPECT_EQ(computer->GetView().get(), b.get());
}

struct Watcher : Zoapi::ViewObserver {};

TEST(View, ObserversAreAddedWithoutADuplicateCheckAndRemovedOneAtATime) {
  const shared_ptr<View> view = NewView();
  // The list below holds weak pointers, so this strong one keeps the observer alive through the
  // test.
  const auto watcher = boost::make_shared<Watcher>();
  const std::list<boost::weak_ptr<Zoapi::ViewObserver>> twice{watcher, watcher};
  view->AddObservers(twice.begin(), twice.end());
  EXPECT_EQ(view->GetNotifyRedirector().Size(), 2u);
  // The same observer was added twice, and one removal takes out one entry: the size goes from 2
  // to 1.
  view->RemoveObserver(watcher);
  EXPECT_EQ(view->GetNotifyRedirector().Size(), 1u);
}

TEST(View, EveryHolderKeepsTheExecutorAlive) {
  // The pointer is weak so that the test itself does not prolong the executor's life.
  boost::weak_ptr<Zoapi::Executor> executor;
  shared_ptr<View> view = NewView();
  // The shared pointer returned here ends with the statement, so from then on the view is what
  // keeps the executor alive.
  executor = Zoapi::Executor::GetInstance();
  EXPECT_FALSE(executor.expired());
  EXPECT_EQ(Zoapi::Executor::GetInstance().get(), executor.lock().get());
  view.reset();
  // This holds only if nothing else in the process keeps the executor, so a view left over from
  // another test would make it fail.
  EXPECT_TRUE(executor.expired());
}

}  // namespace
