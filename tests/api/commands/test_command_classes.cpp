// The command classes run on a fake stage: which operation each builds and
// from what, the notifications of a run, the results it keeps, and the
// symbols a replay gives.
#include <gtest/gtest.h>

#include <functional>

#include "api/commands/commands.h"
#include "api/view/executor.h"
#include "common/line_tag.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/engine_keys.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "tests/support/command_execution.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/fakes/fake_foreign_reader.h"
#include "tests/support/memory_simple_disk.h"

namespace {

using ExecutionTests::ChainOf;
using ExecutionTests::CodeOf;
using ExecutionTests::NewHandle;
using ExecutionTests::RecordingObserver;
using Fdisk::NamedVars::VarContainer;
using Fdisk::NamedVars::VarKey;
namespace C = Zoapi::Commands;
namespace V = Fdisk::OperationVars;

using Maker = std::function<Zoapi::CommandPtr(const VarContainer&)>;

// Wraps the constructor of T in a std::function, so that unrelated command classes fit in one
// table. A call returns a newly allocated command built from the bag passed in, owned by the
// returned pointer.
template <class T>
Maker MakerOf() {
  return [](const VarContainer& bag) { return Zoapi::CommandPtr(new T(bag)); };
}

// One row of the table test. The name is the text GetName must give; the factory is the operation
// name the fake stage records. The two differ where commands share an operation or where the
// engine uses another word: SetActive runs a Change, CopyMbr a CopyZeroTrack.
struct CommandCase {
  const char* name;
  const char* factory;
  Maker make;
  const char* (*commandName)();
};

// Both names are made by stringizing, so a class identifier has to match its GetName text exactly.
// COMMAND_CASE(Clear, ClearGroup) expects a command named "Clear" and an operation recorded as
// "ClearGroup".
#define COMMAND_CASE(Class, Factory) {#Class, #Factory, MakerOf<C::Class>(), &C::Class::CommandName}

// A command belongs here if it runs with just a portion symbol, an archive number and a note in
// its bag, translates that symbol and makes exactly one operation. The loading commands hand their
// bag on untranslated and have a test of their own below. The position of a row counts too: the
// test derives the expected number of destroyed operations from it.
const CommandCase kCommands[] = {
    COMMAND_CASE(Create, Create),
    COMMAND_CASE(Delete, Delete),
    COMMAND_CASE(AddMirror, Change),
    COMMAND_CASE(BreakMirror, Create),
    COMMAND_CASE(RemoveMirror, Change),
    COMMAND_CASE(ReplaceColumn, Change),
    COMMAND_CASE(SetActive, Change),
    COMMAND_CASE(SetVolumeLabel, SetVolumeLabel),
    COMMAND_CASE(SetVolumeLetter, SetVolumeLetter),
    COMMAND_CASE(SetVolumePath, SetVolumePath),
    COMMAND_CASE(Hide, Hide),
    COMMAND_CASE(Show, Show),
    COMMAND_CASE(Format, Format),
    COMMAND_CASE(Change, Change),
    COMMAND_CASE(CheckVolume, CheckVolume),
    COMMAND_CASE(Resize, Resize),
    COMMAND_CASE(Copy, Copy),
    COMMAND_CASE(Move, Move),
    COMMAND_CASE(InitDisk, InitDisk),
    COMMAND_CASE(Wipe, Wipe),
    COMMAND_CASE(Remove, Remove),
    COMMAND_CASE(CopyDisk, CopyDisk),
    COMMAND_CASE(CopyMbr, CopyZeroTrack),
    COMMAND_CASE(SystemRestore, SystemRestore),
    COMMAND_CASE(Deploy, Deploy),
    COMMAND_CASE(Clear, ClearGroup),
    COMMAND_CASE(Split, Split),
    COMMAND_CASE(Merge, Merge),
    COMMAND_CASE(CheckArchive, CheckArchive),
    COMMAND_CASE(CreateArchive, Backup),
    COMMAND_CASE(Restore, Restore),
    COMMAND_CASE(Retain, Retain),
    COMMAND_CASE(Convert, Convert),
    COMMAND_CASE(MigrateDisks, MigrateDisks),
    COMMAND_CASE(ChangePrimaryDynamicGroup, ChangePrimaryDynamicGroup),
    COMMAND_CASE(ChangeDiskOnlineStatus, ChangeDiskOnlineStatus),
    COMMAND_CASE(Evacuate, Evacuate),
};

// The number SetUp registers a builder under. Tests use kArchiveId + 1, that is 42, as a number
// nothing is registered under.
constexpr uint32_t kArchiveId = 41;

// Joins a fake stage, a symbol mapping, a cancel flag and a recording observer, which Provider()
// bundles for a run. What the stage is asked to build lands in script.made, and what the script
// holds decides how the operation answers. The stage keeps a plain pointer to the script, so the
// script is declared first and destroyed last.
class CommandClasses : public ::testing::Test {
 protected:
  // Held for the whole test: the registries live in it, and the master with
  // it.
  const boost::shared_ptr<Zoapi::Executor> executor = Zoapi::Executor::GetInstance();
  // The executor is one shared instance, so it is cleared before and after each test; otherwise
  // readers, builders and opened archives registered by one test would be found by the next.
  void SetUp() override {
    stage->fakeOperations = &script;
    Zoapi::Executor::GetInstance()->Clear();
    // The address of a plain int is cast to the builder type. The tests compare this pointer and
    // never look behind it.
    Zoapi::Executor::GetInstance()->SetArchiveBuilder(kArchiveId, reinterpret_cast<BackupImageBuilder*>(&builderTag));
  }
  void TearDown() override { Zoapi::Executor::GetInstance()->Clear(); }

  // The provider gets the mapping, the cancel flag and the observer by address, so they must
  // outlive it. A replay passes its own stage and mapping here but still shares the fixture's flag
  // and observer.
  Zoapi::ProviderPtr Provider(const Fdisk::WiseObject<StageTests::TestStage>& on, Zoapi::SymbolMapping& with) {
    return Zoapi::DefaultCommandExecutionDataProvider::Create(Fdisk::WiseObject<Fdisk::Stage>(on), &with, &cancel,
                                                              &observer);
  }
  Zoapi::ProviderPtr Provider() { return Provider(stage, mapping); }

  Fakes::OperationScript script;
  Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  Zoapi::SymbolMapping mapping = ExecutionTests::NewMapping();
  // Its address matters, not its value: tests expect &cancel itself in the operation's bag, since
  // a copied value could not show a cancellation made during the run.
  bool volatile cancel = false;
  RecordingObserver observer;
  int builderTag = 0;
  Fdisk::ObjectHandle portion = NewHandle();
  // Must stay below mapping and portion: members are initialized in the order of declaration, and
  // this initializer uses both.
  Zoapi::Symbol portionSymbol = mapping.GetOrCreateSymbol(portion);
};

TEST_F(CommandClasses, EachBuildsItsOperationFromTheTranslatedBagAndTheCancelFlag) {
  for (const CommandCase& c : kCommands) {
    // The records are emptied for each row, but script.destroyed and observer.reporters go on
    // growing, which is why the checks below use a running count and back().
    script.made.clear();
    observer.heard.clear();
    observer.percents.clear();
    VarContainer bag;
    bag.Set(Zoapi::VmTagPortionSymbol, portionSymbol);
    bag.Set(Zoapi::VmTagArchiveExternalID, kArchiveId);
    // An entry no translation knows about; it has to reach the operation unchanged.
    bag.Set(VarKey<std::string>("Note"), std::string("kept"));
    Zoapi::CommandPtr command = c.make(bag);
    EXPECT_STREQ(command->GetName(), c.name);
    // EXPECT_EQ on C strings compares addresses, so the command, its static CommandName and its
    // clone must return the very same string, not merely equal text. The text itself is checked by
    // the EXPECT_STREQ above.
    EXPECT_EQ(command->GetName(), c.commandName()) << c.name;
    EXPECT_EQ(command->GetName(), command->Clone()->GetName()) << c.name;

    command->Execute(Provider());
    // An ASSERT because front() on an empty vector is undefined. It ends the whole test, so later
    // rows are not run after a failure here.
    ASSERT_EQ(script.made.size(), 1u) << c.name;
    const auto& made = script.made.front();
    EXPECT_EQ(made.factory, c.factory) << c.name;
    // The symbol has been turned into the portion's handle under the engine's key, and the API's
    // entry is gone from the operation's bag.
    EXPECT_EQ(made.parameters.Get(V::PortionHandle), portion) << c.name;
    EXPECT_FALSE(made.parameters.Has(Zoapi::VmTagPortionSymbol.name)) << c.name;
    EXPECT_EQ(made.parameters.Get(Fdisk::OperationKeys::CancelFlag), &cancel) << c.name;
    EXPECT_EQ(made.parameters.Get(VarKey<std::string>("Note")), "kept") << c.name;
    EXPECT_NE(made.observer, nullptr) << c.name;
    EXPECT_EQ(observer.heard, (std::vector<std::string>{"started", "progress"})) << c.name;
    EXPECT_EQ(observer.percents, std::vector<uint32_t>{100}) << c.name;
    // The run works on a clone of the command, so an observer can't identify a command by
    // comparing pointers; the clone does carry the same name.
    EXPECT_NE(observer.reporters.back(), command) << c.name << ": notifications name the clone";
    EXPECT_STREQ(observer.reporters.back()->GetName(), c.name);
    // The loop variable is a reference into the array, so the subtraction gives the row's index.
    // AddMirror has index 2, so three operations must have been destroyed by then: each run
    // releases its operation before Execute returns.
    EXPECT_EQ(script.destroyed, static_cast<int>(&c - kCommands) + 1) << c.name;
    // The command's own bag keeps its symbols and records what the run made.
    EXPECT_EQ(command->GetParameters().Get(Zoapi::VmTagPortionSymbol), portionSymbol) << c.name;
    // The list is recorded even though this script names no new handles.
    EXPECT_TRUE(command->GetParameters().Has(Zoapi::VmTagNewOrderedSymbolList.name)) << c.name;
  }
}

TEST_F(CommandClasses, AWipeNamesTheRunsStageOverAnyTheCallerGave) {
  const Fdisk::WiseObject<StageTests::TestStage> other = StageTests::MakeTestStage();
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "a caller's stage" : "no stage");
    script.made.clear();
    VarContainer bag;
    bag.Set(Zoapi::VmTagPortionSymbol, portionSymbol);
    // The handle of a different live stage, so a command that kept the caller's value would fail
    // the comparison with the fixture's stage below.
    if (named) bag.Set(Fdisk::EngineKeys::StageHandle, other->GetHandle());
    C::Wipe wipe(bag);
    wipe.Execute(Provider());
    ASSERT_EQ(script.made.size(), 1u);
    EXPECT_EQ(script.made.front().factory, "Wipe");
    EXPECT_EQ(script.made.front().parameters.Get(Fdisk::EngineKeys::StageHandle), stage->GetHandle());
    EXPECT_EQ(script.made.front().parameters.Get(Fdisk::OperationKeys::CancelFlag), &cancel);
  }
}

// The flag is there right after construction, without a run. AddMirror and RemoveMirror both build
// a Change, so a caller's false must not get through: the bag given here says false and the
// command still says true.
TEST_F(CommandClasses, MirrorCommandsForceTheirFlagInEveryCopy) {
  VarContainer bag;
  bag.Set(Fdisk::LdmKeys::AddMirror, false);
  C::AddMirror add(bag);
  EXPECT_TRUE(add.GetParameters().Get(Fdisk::LdmKeys::AddMirror));
  EXPECT_TRUE(add.Clone()->GetParameters().Get(Fdisk::LdmKeys::AddMirror));
  EXPECT_TRUE(C::BreakMirror(VarContainer()).GetParameters().Get(Fdisk::LdmKeys::BreakMirror));
  EXPECT_TRUE(C::RemoveMirror(VarContainer()).GetParameters().Get(Fdisk::LdmKeys::RemoveMirror));
}

TEST_F(CommandClasses, ResultsOfARealRunAndNoneOfAProbe) {
  const Fdisk::ObjectHandle made = NewHandle(), second = NewHandle();
  // A run gives symbols to the handles listed as new, which is what lets the FindSymbol calls
  // below find these two.
  script.newHandles = {made, second};
  script.result = made;
  script.secondResult = second;
  // The list begins with second while the single result is made, so the checks show which one a
  // command reads: Create answers with made, Deploy with the front of the list, second.
  script.results = {second, made};
  script.resultFlag = true;

  auto create = boost::make_shared<C::Create>(VarContainer());
  // A probe reports progress up to 100 like a run, but leaves neither a result symbol nor a list
  // of new symbols in the command.
  create->Probe(Provider());
  EXPECT_TRUE(create->GetResultSymbol().IsNull());
  EXPECT_FALSE(create->GetParameters().Has(Zoapi::VmTagNewOrderedSymbolList.name));
  EXPECT_EQ(observer.percents.back(), 100u);
  create->Execute(Provider());
  EXPECT_FALSE(create->GetResultSymbol().IsNull());
  EXPECT_EQ(create->GetResultSymbol(), mapping.FindSymbol(made));
  // A clone takes over the parameters but not the result, even when the original has already run.
  EXPECT_TRUE(boost::static_pointer_cast<C::Create>(create->Clone())->GetResultSymbol().IsNull());

  C::Move move{VarContainer()};
  move.Execute(Provider());
  EXPECT_EQ(move.GetResultSymbol(), mapping.FindSymbol(made));
  EXPECT_EQ(move.GetSecondResultSymbol(), mapping.FindSymbol(second));

  C::SystemRestore restore{VarContainer()};
  restore.Execute(Provider());
  EXPECT_TRUE(restore.GetResultFlag());
  EXPECT_FALSE(boost::static_pointer_cast<C::SystemRestore>(restore.Clone())->GetResultFlag());

  C::Deploy deploy{VarContainer()};
  deploy.Execute(Provider());
  EXPECT_EQ(deploy.GetResultSymbol(), mapping.FindSymbol(second));

  C::Convert convert{VarContainer()};
  convert.Execute(Provider());
  // Convert adds to its results from run to run: two runs over {second, made} leave four symbols,
  // the same pair twice.
  convert.Execute(Provider());
  const Zoapi::Symbol s1 = mapping.FindSymbol(second), s2 = mapping.FindSymbol(made);
  EXPECT_EQ(convert.GetResultSymbols(), (std::list<Zoapi::Symbol>{s1, s2, s1, s2}));

  // Clear, unlike Convert, replaces its results, and it keeps object handles instead of symbols.
  // The first run yields {second, made}, the next only {made}, and just that last list remains.
  C::Clear clear{VarContainer()};
  clear.Execute(Provider());
  script.results = {made};
  clear.Execute(Provider());
  EXPECT_EQ(clear.GetResultObjects(), std::list<Fdisk::ObjectHandle>{made});

  // An empty result list keeps the null symbol.
  script.results.clear();
  C::Restore empty{VarContainer()};
  empty.Execute(Provider());
  EXPECT_TRUE(empty.GetResultSymbol().IsNull());
}

// After a run, the command's own bag holds the symbols given to new objects, in order. A clone
// carries that list, and its run binds the first new handle to the first symbol and the second to
// the second, so later commands that refer to those symbols still work on another stage.
TEST_F(CommandClasses, AReplayOnAFreshStageBindsTheSameSymbols) {
  std::vector<Zoapi::CommandPtr> commands{boost::make_shared<C::Create>(VarContainer()),
                                          boost::make_shared<C::Split>(VarContainer())};
  std::vector<Zoapi::SymbolList> first;
  for (const auto& command : commands) {
    // New handles for each command, so the two recorded lists don't share symbols.
    script.newHandles = {NewHandle(), NewHandle()};
    command->Execute(Provider());
    first.push_back(command->GetParameters().Get(Zoapi::VmTagNewOrderedSymbolList));
  }

  Fakes::OperationScript replayScript;
  auto replayStage = StageTests::MakeTestStage();
  replayStage->fakeOperations = &replayScript;
  // This mapping has seen none of the handles, so equal symbols can only come from the recorded
  // lists.
  Zoapi::SymbolMapping fresh = ExecutionTests::NewMapping();
  for (size_t i = 0; i < commands.size(); ++i) {
    const Fdisk::ObjectHandle a = NewHandle(), b = NewHandle();
    replayScript.newHandles = {a, b};
    Zoapi::CommandPtr replay = commands[i]->Clone();
    replay->Execute(Provider(replayStage, fresh));
    EXPECT_EQ(fresh.FindSymbol(a), first[i].front());
    EXPECT_EQ(fresh.FindSymbol(b), first[i].back());
  }

  // A recorded list of another length binds nothing.
  replayScript.newHandles = {NewHandle()};
  const Fdisk::ObjectHandle lone = replayScript.newHandles.front();
  // Two symbols were recorded but the operation now makes one object. The run fails, and the lone
  // handle isn't bound to the first symbol either.
  EXPECT_EQ(CodeOf([&] { commands[0]->Clone()->Execute(Provider(replayStage, fresh)); }), 0x360069u);
  EXPECT_TRUE(fresh.FindSymbol(lone).IsNull());
}

// An error from a running operation comes out wrapped, outermost code first, with the engine's
// 0x10040A at the end of the chain. An error from building the operation comes out with its single
// code.
TEST_F(CommandClasses, FailuresComeOutTranslated) {
  script.execute = [](const std::string&) { return Common::Error(COMMON_LINE_TAG, 0x10040A, u"read"); };
  C::Hide hide{VarContainer()};
  observer.heard.clear();
  EXPECT_EQ(ChainOf([&] { hide.Execute(Provider()); }), (std::vector<uint32_t>{0x360192, 0x3602BD, 0x10040A}));
  EXPECT_EQ(observer.heard, std::vector<std::string>{"started"});  // no 100 after a failure

  // Set on the stage, not in the script: no operation comes into being, so the observer isn't even
  // told of a start.
  stage->factoryError = Common::Error(COMMON_LINE_TAG, 0x100401, u"not implemented");
  observer.heard.clear();
  EXPECT_EQ(ChainOf([&] { hide.Execute(Provider()); }), std::vector<uint32_t>{0x100401});
  EXPECT_TRUE(observer.heard.empty());
}

TEST_F(CommandClasses, FormatChecksItsFileSystemParametersBeforeTheOperation) {
  VarContainer bag;
  bag.Set(Fdisk::FsKeys::FATCount, static_cast<unsigned char>(2));
  // The right name with the wrong value type: the entry is a plain uint32_t where the engine's key
  // holds an Fdisk::ULong32. Format refuses it with 0x100802 before any operation is built.
  bag.Set(VarKey<uint32_t>(Fdisk::FsKeys::BlockSize.name), 4096u);
  C::Format format(bag);
  EXPECT_EQ(CodeOf([&] { format.Execute(Provider()); }), 0x100802u);
  EXPECT_TRUE(script.made.empty());

  VarContainer good;
  good.Set(Fdisk::FsKeys::BlockSize, Fdisk::ULong32(4096));
  // A read-only entry passes the check, and the mode is still read-only in the command's bag after
  // the run.
  good.Set(VarKey<Fdisk::ULong32>(Fdisk::FsKeys::RootSize.name, Fdisk::NamedVars::kReadOnly), Fdisk::ULong32(5));
  C::Format ok(good);
  ok.Execute(Provider());
  EXPECT_EQ(ok.GetParameters().Get(Fdisk::FsKeys::BlockSize), 4096u);
  EXPECT_EQ(ok.GetParameters().Find(Fdisk::FsKeys::RootSize.name)->GetMode(), Fdisk::NamedVars::kReadOnly);
}

// Preparing a run writes the cancel flag and, for CreateArchive, the builder into the bag. A
// read-only entry under either name can't be overwritten, so the run stops with 0x100801 before an
// operation is made. LoadLocalComputer, which skips the translation, obeys the same rule.
TEST_F(CommandClasses, AReadOnlyCancelFlagOrBuilderFailsThePreparation) {
  VarContainer bag;
  bag.Set(VarKey<bool volatile*>(Fdisk::OperationKeys::CancelFlag.name, Fdisk::NamedVars::kReadOnly), nullptr);
  bag.Set(Zoapi::VmTagArchiveExternalID, kArchiveId);
  EXPECT_EQ(CodeOf([&] { C::Hide(bag).Execute(Provider()); }), 0x100801u);
  EXPECT_EQ(CodeOf([&] { C::LoadLocalComputer(bag).Execute(Provider()); }), 0x100801u);

  VarContainer builder;
  builder.Set(Zoapi::VmTagArchiveExternalID, kArchiveId);
  builder.Set(VarKey<BackupImageBuilder*>(Fdisk::BackupKeys::kBackupImageBuilder.name, Fdisk::NamedVars::kReadOnly),
              nullptr);
  EXPECT_EQ(CodeOf([&] { C::CreateArchive(builder).Execute(Provider()); }), 0x100801u);
  EXPECT_TRUE(script.made.empty());

  // A read-write flag already in the bag gives way to the caller's.
  VarContainer own;
  own.Set(Fdisk::OperationKeys::CancelFlag, nullptr);
  C::Hide hide(own);
  hide.Execute(Provider());
  EXPECT_EQ(script.made.back().parameters.Get(Fdisk::OperationKeys::CancelFlag), &cancel);
  // The command's own bag still has the null: the caller's flag went only into the bag the
  // operation got.
  EXPECT_EQ(hide.GetParameters().Get(Fdisk::OperationKeys::CancelFlag), nullptr);
}

// Two different failures: with no archive number in the bag the code is 0x100803, and with a
// number that has no builder, here 42, it is 0x3600CE. Neither gets as far as an operation.
TEST_F(CommandClasses, CreateArchiveNeedsItsBuilder) {
  VarContainer none;
  EXPECT_EQ(CodeOf([&] { C::CreateArchive(none).Execute(Provider()); }), 0x100803u);
  VarContainer unknown;
  unknown.Set(Zoapi::VmTagArchiveExternalID, kArchiveId + 1);
  EXPECT_EQ(CodeOf([&] { C::CreateArchive(unknown).Execute(Provider()); }), 0x3600CEu);
  EXPECT_TRUE(script.made.empty());
  VarContainer known;
  known.Set(Zoapi::VmTagArchiveExternalID, kArchiveId);
  C::CreateArchive(known).Execute(Provider());
  EXPECT_EQ(script.made.back().parameters.Get(Fdisk::BackupKeys::kBackupImageBuilder),
            reinterpret_cast<BackupImageBuilder*>(&builderTag));
}

TEST_F(CommandClasses, CheckArchiveFindsTheArchiveOpenedUnderItsNumber) {
  const Fdisk::ObjectHandle opened = NewHandle(), named = NewHandle();
  Zoapi::Executor::GetInstance()->SetOpenedArchive(kArchiveId, opened);
  // A false number doesn't leave the entry out; it puts in 42, under which no archive was opened.
  struct Case {
    const char* what;
    bool number, handle;
    Fdisk::ObjectHandle expected;  // invalid: the bag holds no handle
  };
  const Case cases[] = {
      {"by the number it was opened under", true, false, opened},
      {"a handle named wins", true, true, named},
      {"a number opened under nothing", false, false, Fdisk::ObjectHandle()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VarContainer bag;
    bag.Set(Zoapi::VmTagArchiveExternalID, c.number ? kArchiveId : kArchiveId + 1);
    if (c.handle) bag.Set(Fdisk::EngineKeys::ArchiveHandle, named);
    C::CheckArchive(bag).Execute(Provider());
    const VarContainer& made = script.made.back().parameters;
    EXPECT_EQ(script.made.back().factory, "CheckArchive");
    if (c.expected.IsValid())
      EXPECT_EQ(made.Get(Fdisk::EngineKeys::ArchiveHandle), c.expected);
    else
      EXPECT_FALSE(made.Has(Fdisk::EngineKeys::ArchiveHandle));
    EXPECT_EQ(made.Get(Fdisk::OperationKeys::CancelFlag), &cancel);
  }
}

// A restore names the archive's disk by the description it was read from:
// the command finds that disk of the archive opened under its number on the
// stage it runs on, and a source of another stage's run gives way to it;
// an unknown description or archive leaves no source.
TEST_F(CommandClasses, RestoreFindsTheArchiveDiskOfItsDescription) {
  TestSupport::MemorySimpleDisk stored(8192);
  Fakes::FakeBackupImageReader reader({0x45});
  // The archive's one disk is stored under record 1, so record 2 in the cases below names no disk.
  reader.disks[1] = &stored;
  // Opened through the fixture's stage, so the archive's computer and disk exist on the stage the
  // command will run on. The handle is then registered under the number the bag will carry.
  const Fdisk::Stage::OpenResult opened = stage->OpenArchive(Fakes::ArchiveBag(&reader));
  ASSERT_FALSE(opened.error.Failed());
  Zoapi::Executor::GetInstance()->SetOpenedArchive(kArchiveId, opened.handle);
  const Fdisk::WiseObject<Fdisk::ArchiveImpl> archive = stage->GetArchiveImpls().begin()->second.Lock();
  ASSERT_TRUE(archive);
  // Exactly one computer and one device, so begin() can only mean the disk the command is expected
  // to find.
  ASSERT_EQ(archive->GetComputers().size(), 1u);
  const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer = archive->GetComputers().begin()->second.Lock();
  ASSERT_EQ(computer->GetDevices().size(), 1u);
  const Fdisk::WiseObject<Fdisk::DeviceImpl> disk = computer->GetDevices().begin()->second.Lock();

  struct Case {
    const char* what;
    uint32_t archiveId, record;
    bool stale, found;
  };
  const Case cases[] = {
      {"its description", kArchiveId, 1, false, true},
      {"a source of another run gives way", kArchiveId, 1, true, true},
      {"a record that is no disk", kArchiveId, 2, true, false},
      {"an archive opened under nothing", kArchiveId + 1, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VarContainer bag;
    bag.Set(Zoapi::VmTagArchiveExternalID, c.archiveId);
    bag.Set(Zoapi::VmTagArchiveDiskRecord, c.record);
    if (c.stale) {
      VarContainer old;
      // An ID unlike the real computer's, so a source left over from another run can't pass for
      // the one found.
      old.Set(Fdisk::EngineKeys::ComputerID, Fdisk::InternalID(999));
      bag.Set(Fdisk::OperationKeys::Source, old);
    }
    C::Restore(bag).Execute(Provider());
    const VarContainer& made = script.made.back().parameters;
    EXPECT_EQ(script.made.back().factory, "Restore");
    // For record 2 the bag starts with the stale source, so this also proves that a failed lookup
    // removes it instead of passing it on.
    ASSERT_EQ(made.Has(Fdisk::OperationKeys::Source), c.found);
    if (!c.found) continue;
    const VarContainer source = made.Get(Fdisk::OperationKeys::Source);
    EXPECT_EQ(source.Get(Fdisk::EngineKeys::ComputerID), computer->GetId());
    EXPECT_EQ(source.Get(Fdisk::EngineKeys::ComputerHandle), computer->GetHandle());
    EXPECT_EQ(source.Get(Fdisk::EngineKeys::DeviceHandle), disk->GetHandle());
  }
}

// These commands give the operation their bag with symbols still as symbols, adding only the
// cancel flag and, where needed, a reader looked up in the executor.
TEST_F(CommandClasses, LoadingCommandsHandTheirBagOnUntranslated) {
  const Fdisk::ObjectHandle computer = NewHandle();
  script.result = computer;
  script.newHandles = {};
  C::LoadLocalComputer local{VarContainer()};
  local.Probe(Provider());
  EXPECT_TRUE(local.GetResultSymbol().IsNull());
  ASSERT_EQ(script.made.size(), 1u);
  EXPECT_EQ(script.made[0].factory, "OpenLocalComputer");
  // One entry in all: an empty bag gains the cancel flag and nothing else.
  EXPECT_EQ(script.made[0].parameters.Size(), 1u);
  EXPECT_EQ(script.made[0].parameters.Get(Fdisk::OperationKeys::CancelFlag), &cancel);

  VarContainer tagged;
  tagged.Set(Zoapi::VmTagComputerSymbol, portionSymbol);
  C::LoadLocalComputer withTag(tagged);
  // The script lists no new handles, so the computer gets its symbol here, before the run; the
  // result symbol is then compared with it.
  mapping.GetOrCreateSymbol(computer);
  withTag.Execute(Provider());
  EXPECT_EQ(script.made.back().parameters.Get(Zoapi::VmTagComputerSymbol), portionSymbol);
  EXPECT_FALSE(script.made.back().parameters.Has(V::ComputerHandle.name));
  EXPECT_EQ(withTag.GetResultSymbol(), mapping.FindSymbol(computer));
  EXPECT_TRUE(withTag.GetParameters().Has(Zoapi::VmTagPersistentIDToSymbolMap.name));

  Common::Guid foreignId;
  foreignId.data1 = 7;
  VarContainer foreignBag;
  foreignBag.Set(Zoapi::VmTagForeignComputerExternalID, foreignId);
  C::LoadForeignComputer foreign(foreignBag);
  const size_t before = script.made.size();
  // No reader is registered under this ID yet. The same command object succeeds once one is, so
  // the lookup takes place at each run and not at construction.
  EXPECT_EQ(CodeOf([&] { foreign.Execute(Provider()); }), 0x3600CBu);
  EXPECT_EQ(script.made.size(), before);
  auto reader = std::make_shared<Fakes::FakeForeignReader>();
  Zoapi::Executor::GetInstance()->SetForeignComputerReader(Zoapi::Symbol(foreignId), reader);
  foreign.Execute(Provider());
  EXPECT_EQ(script.made.back().factory, "OpenForeignComputer");
  EXPECT_EQ(script.made.back().parameters.Get(Fdisk::OperationKeys::ForeignComputerReader), reader);
  EXPECT_EQ(script.made.back().parameters.Get(Zoapi::VmTagForeignComputerExternalID), foreignId);

  VarContainer archiveBag;
  archiveBag.Set(Zoapi::VmTagArchiveExternalID, 9u);
  C::OpenArchive archive(archiveBag);
  EXPECT_EQ(CodeOf([&] { archive.Execute(Provider()); }), 0x3600CEu);
  Zoapi::Executor::GetInstance()->SetArchiveReader(9, reinterpret_cast<BackupImageReader*>(&builderTag));
  archive.Execute(Provider());
  // A successful open registers the resulting handle under the archive's number, which is where
  // CheckArchive and Restore look it up. The handle is the computer's because script.result still
  // holds it.
  EXPECT_EQ(Zoapi::Executor::GetInstance()->GetOpenedArchive(9), computer);
  const Fdisk::ObjectHandle later = NewHandle();
  script.result = later;
  archive.Execute(Provider());
  // Opening again under the same number replaces the earlier handle.
  EXPECT_EQ(Zoapi::Executor::GetInstance()->GetOpenedArchive(9), later);
  EXPECT_EQ(script.made.back().parameters.Get(Fdisk::BackupKeys::kBackupImageReader),
            reinterpret_cast<BackupImageReader*>(&builderTag));
}

TEST_F(CommandClasses, AnalyzeProbesWithTheEngineNamesAndAnswersInTheApiForm) {
  const Fdisk::ObjectHandle device = NewHandle();
  const Zoapi::Symbol deviceSymbol = mapping.GetOrCreateSymbol(device);
  // Plays the engine's side of the probe. It must see the request under the engine's name and the
  // portion as a handle, and it leaves its answer in the same bag under AnalyzeResult.
  script.probe = [&](const std::string&, VarContainer& probe) {
    const auto requests = probe.Get(Fdisk::OperationKeys::AnalyzeRequestList);
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests.count(Fdisk::AnalyzeRequest("AnalysisPlacement")), 1u);
    EXPECT_EQ(probe.Get(V::PortionHandle), portion);
    VarContainer result;
    Fdisk::DeviceSectorRange range;
    range.device = device;
    range.end = 8;
    result.Set(Fdisk::AnalyzeParameterKeys::AnalysisPlacement, std::set<Fdisk::DeviceSectorRange>{range});
    probe.Set(Fdisk::OperationKeys::AnalyzeResult, result);
    return Common::Error();
  };
  VarContainer bag;
  bag.Set(Zoapi::VmTagPortionSymbol, portionSymbol);
  C::Resize resize(bag);
  const VarContainer answer = resize.Analyze(
      Provider(), {Fdisk::AnalyzeRequest(Zoapi::VmTagAnalysisPlacement.name), Fdisk::AnalyzeRequest("AnalysisSize")});
  // The engine answered with a device handle under its own key; the caller gets the device's
  // symbol under the API's key.
  EXPECT_EQ(answer.Get(Zoapi::VmTagAnalysisPlacement).begin()->device, deviceSymbol);
  EXPECT_TRUE(observer.heard.empty());

  // A probe that succeeds but leaves no AnalyzeResult is an error, 0x100803, not an empty answer.
  script.probe = [](const std::string&, VarContainer&) { return Common::Error(); };
  EXPECT_EQ(CodeOf([&] { resize.Analyze(Provider(), {}); }), 0x100803u);
  // If the probe itself fails, its own code comes out, not the one for a missing result.
  script.probe = [](const std::string&, VarContainer&) { return Common::Error(COMMON_LINE_TAG, 0x103003, u"x"); };
  EXPECT_EQ(CodeOf([&] { resize.Analyze(Provider(), {}); }), 0x103003u);
}

}  // namespace
