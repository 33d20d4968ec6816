// Commands applied to views of an image-backed local computer: what a
// virtual view keeps, what a real one writes, the history of a queue and
// the rebuild of a view from the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "api/commands/command_builders.h"
#include "api/commands/commands.h"
#include "api/serialization/var_map_serializer.h"
#include "api/view/command_application.h"
#include "engine/core/property_keys.h"
#include "tests/api/view/commit_testing.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/error_testing.h"

namespace {

using boost::shared_ptr;
using CommitTesting::CommitOnImages;
using CommitTesting::Sha256;

// The symbols of a view's disk spaces that are volumes, in view order.
std::vector<Zoapi::Symbol> VolumeSymbols(const Zoapi::View& view) {
  // Symbols, unlike object pointers, can be compared across two views or across a rebuild of one
  // view. Because the order is kept, a comparison also fails when volumes merely change places.
  std::vector<Zoapi::Symbol> symbols;
  for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next())
    if (boost::dynamic_pointer_cast<const Zoapi::Volume>(spaces.Current()))
      symbols.push_back(spaces.Current()->GetSymbol());
  return symbols;
}

using ApplyOnImages = CommitOnImages;

// One command object is applied twice on purpose. ApplyCommand returns the stored clone, so both
// results differ from the caller's object and from each other, and the queue is made of those
// clones.
TEST_F(ApplyOnImages, AVirtualViewStoresOneNewCloneAndStagePerApplication) {
  view_ = Zoapi::Executor::GetInstance()->CreateView(false);
  const Zoapi::CommandPtr load(new Zoapi::Commands::LoadLocalComputer(Fdisk::NamedVars::VarContainer()));
  const Zoapi::CommandPtr first = view_->ApplyCommand(load);
  const Zoapi::CommandPtr second = view_->ApplyCommand(load);
  EXPECT_NE(first, load);
  EXPECT_NE(second, load);
  EXPECT_NE(first, second);
  const Zoapi::StoredCommandList& chain = view_->GetStoredCommands();
  // Two applications give three records because the list starts with a record for the stage that
  // was there before any command: 1 + 2 = 3. GetCommands below counts only the two commands.
  ASSERT_EQ(chain.size(), 3u);
  std::set<const void*> stages;
  // Raw addresses in a set: three distinct ones prove that no two records share a stage.
  for (const Zoapi::StoredCommand& record : chain) stages.insert(record.stage.get());
  EXPECT_EQ(stages.size(), 3u);
  EXPECT_EQ(view_->GetCommands(), (Zoapi::CommandList{first, second}));
  // Loading once more is what EnsureLocalComputer does not do.
  EXPECT_TRUE(Zoapi::EnsureLocalComputer(*view_));
  // The computer is already there, so the call adds no third load to the queue.
  EXPECT_EQ(view_->GetCommands().size(), 2u);
}

TEST_F(ApplyOnImages, EnsureLocalComputerLoadsOnce) {
  view_ = Zoapi::Executor::GetInstance()->CreateView(false);
  const shared_ptr<Zoapi::LocalComputer> computer = Zoapi::EnsureLocalComputer(*view_);
  ASSERT_TRUE(computer);
  // The second call returns the very same object, and the single queued command shows that it
  // found the computer instead of loading it again.
  EXPECT_EQ(Zoapi::EnsureLocalComputer(*view_), computer);
  EXPECT_EQ(view_->GetCommands().size(), 1u);
}

TEST_F(ApplyOnImages, TheHistoryShowsEveryStepBetweenTheStagesItHolds) {
  view_ = Zoapi::Executor::GetInstance()->CreateView(false);
  // A view with no commands has no steps, although its stored list already holds the starting
  // stage. A step needs a command and the stages on both sides of it.
  EXPECT_TRUE(Zoapi::GetCommandHistory(*view_).empty());
  QueueDelete();
  const Zoapi::CommandHistory history = Zoapi::GetCommandHistory(*view_);
  // QueueDelete leaves two commands in the queue, the load and the delete, hence two steps.
  ASSERT_EQ(history.size(), 2u);
  const Zoapi::HistoryStep& load = history.front();
  const Zoapi::HistoryStep& create = history.back();  // the delete
  EXPECT_EQ(load.command->GetName(), Zoapi::Commands::LoadLocalComputer::CommandName());
  EXPECT_EQ(create.command->GetName(), Zoapi::Commands::Delete::CommandName());
  EXPECT_FALSE(load.before->HasLocalComputer());
  // Neighbouring steps share one view object: what the load left is what the delete began with.
  EXPECT_EQ(load.after, create.before);
  // The delete takes the plan from two volumes to one, and the last step's result lists the same
  // symbols as the live view.
  EXPECT_EQ(VolumeSymbols(*create.before).size(), 2u);
  EXPECT_EQ(VolumeSymbols(*create.after), VolumeSymbols(*view_));
  EXPECT_EQ(VolumeSymbols(*view_).size(), 1u);
}

TEST_F(ApplyOnImages, ASplitNeedsAVolumeThatWasOnTheMachineWhenTheQueueBegan) {
  QueueDelete();
  Zoapi::Commands::SplitOptions options;
  options.sectorSize = 512;
  options.size = 1024;
  // The volume at sector 2048 came with the load and outlives the queued delete of the other one,
  // so it counts as having been on the machine and the check passes.
  const Zoapi::CommandPtr loaded = Zoapi::Commands::MakeSplit(*CommitTesting::VolumeAt(*view_, 2048), options);
  EXPECT_EQ(TestSupport::CodeOf([&] { Zoapi::CheckCommandPreconditions(*view_, loaded); }), 0u);
  // A volume nothing in the queue tracks.
  Fdisk::NamedVars::VarContainer parameters = loaded->GetParameters();
  // The volume's symbol lies in the bag nested under Source, not at the top level, so that inner
  // bag is changed and then put back.
  Fdisk::NamedVars::VarContainer source = parameters.Get(Fdisk::OperationKeys::Source);
  (void)source.Set(Zoapi::VmTagPortionSymbol, Zoapi::RandomSymbolGenerator().Generate());
  (void)parameters.Set(Fdisk::OperationKeys::Source, source);
  const Zoapi::CommandPtr untracked(new Zoapi::Commands::Split(parameters));
  // The freshly generated symbol belongs to no volume, so the otherwise identical split is refused
  // with 0x360003.
  EXPECT_EQ(TestSupport::CodeOf([&] { Zoapi::CheckCommandPreconditions(*view_, untracked); }), 0x360003u);
  // A real view checks nothing.
  const shared_ptr<Zoapi::View> real = Zoapi::Executor::GetInstance()->CreateView(true);
  // The command refused above passes here unchanged, so the result depends on the kind of view
  // alone.
  EXPECT_EQ(TestSupport::CodeOf([&] { Zoapi::CheckCommandPreconditions(*real, untracked); }), 0u);
}

TEST_F(ApplyOnImages, RefreshReappliesTheQueueToTheMachineAsItIs) {
  QueueDelete();
  // RefreshView changes the view in place, so the values to compare must be taken before the call.
  const Zoapi::Symbol id = view_->GetId();
  const std::vector<Zoapi::Symbol> volumes = VolumeSymbols(*view_);
  const std::string before = Sha256(image_);
  Zoapi::RefreshView(*view_);
  EXPECT_EQ(view_->GetId(), id);
  EXPECT_EQ(view_->GetCommands().size(), 2u);
  // The loaded volume that stays keeps its symbol.
  EXPECT_EQ(VolumeSymbols(*view_), volumes);
  // Reapplying the load and the delete is still planning: the image is read again but not written.
  EXPECT_EQ(Sha256(image_), before);
}

TEST_F(ApplyOnImages, ARefreshThatFindsAQueuedObjectGoneFailsAndKeepsTheView) {
  QueueDelete();
  const std::vector<Zoapi::Symbol> volumes = VolumeSymbols(*view_);
  // Someone else removes the partition the queue deletes.
  const TestSupport::RunResult removed =
      TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", "--delete", image_, "2"});
  // If the tool had not removed the partition, the refresh would succeed and the checks below
  // would mislead.
  ASSERT_EQ(removed.status, 0) << removed.err;
  // The outer code 0x36006A reports the failed refresh, and its reason 0x360198 tells why the
  // queue could not be reapplied.
  const Common::Error error = CommitTesting::ErrorOf([&] { Zoapi::RefreshView(*view_); });
  EXPECT_EQ(error.Code(), 0x36006Au);
  EXPECT_EQ(error.Reason().Code(), 0x360198u);
  // The load can still run on the changed image but the delete cannot, so a half-finished rebuild
  // would hold one command. Two commands and the old symbols show that the view was left as it
  // was.
  EXPECT_EQ(view_->GetCommands().size(), 2u);
  EXPECT_EQ(VolumeSymbols(*view_), volumes);
}

TEST_F(ApplyOnImages, ARealViewWritesAtOnceAndKeepsOnlyTheRealStage) {
  view_ = Zoapi::Executor::GetInstance()->CreateView(true);
  ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
  // Taken after the load, so that a changed hash can only come from the delete.
  const std::string before = Sha256(image_);
  const shared_ptr<Zoapi::BasicVolume> second = CommitTesting::VolumeAt(*view_, 16384);
  ASSERT_TRUE(second);
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagComputerSymbol, view_->GetLocalComputer()->GetSymbol());
  (void)bag.Set(Zoapi::VmTagPortionSymbol, second->GetSymbol());
  view_->ApplyCommand(Zoapi::CommandPtr(new Zoapi::Commands::Delete(bag)));
  EXPECT_NE(Sha256(image_), before);
  // After a load and a delete a virtual view would hold three records. A real view keeps one, so
  // there are no earlier stages to go back to.
  EXPECT_EQ(view_->GetStoredCommands().size(), 1u);
  // sfdisk reads the image on its own, which confirms the write independently of the view, checked
  // next.
  EXPECT_EQ(ViewTesting::SfdiskPartitions(image_, false).size(), 1u);
  EXPECT_EQ(VolumeSymbols(*view_).size(), 1u);
}

// A wipe planned on a virtual view formats the volume to no file system in
// the plan and writes nothing.
using WipeOnImages = CommitTesting::ImageComputerTest;

TEST_F(WipeOnImages, AWipeAppliedToAVirtualViewLeavesTheVolumeWithoutAFileSystem) {
  // The file system has to fill the partition exactly. It starts at sector 2048, and 2048 * 512 =
  // 1048576 is the offset given to mkfs.ext2; the size 4096 is in KiB, which equals the
  // partition's 8192 sectors.
  const std::string image = ViewTesting::SfdiskImage(dir_ / "ext2.img", 32u << 20,
                                                     "label: dos\nstart=2048, size=8192, type=83\n");
  const TestSupport::RunResult made =
      TestSupport::RunProgram({"mkfs.ext2", "-q", "-F", "-E", "offset=1048576", image, "4096"}, "");
  ASSERT_EQ(made.status, 0) << made.err;
  Fakes::FakeProcessorScript ext2;
  ext2.ext2Superblock = true;
  // The fake processor is in place only while this object lives, so it is created before the image
  // is served and the view loaded.
  const Fakes::ScopedFakeProcessor reader(6, ext2);
  Serve(image);
  const std::string before = Sha256(image);
  view_ = Zoapi::Executor::GetInstance()->CreateView(false);
  ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
  const shared_ptr<Zoapi::BasicVolume> volume = CommitTesting::VolumeAt(*view_, 2048);
  ASSERT_TRUE(volume);
  ASSERT_TRUE(volume->GetFileSystem());
  // The starting point must be a recognised file system of type 6, or finding type 0 after the
  // wipe would prove nothing.
  ASSERT_EQ(volume->GetFileSystem()->GetType(), 6u);

  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagComputerSymbol, view_->GetLocalComputer()->GetSymbol());
  (void)bag.Set(Zoapi::VmTagPortionSymbol, volume->GetSymbol());
  (void)bag.Set(Fdisk::OperationKeys::WipeCycles, int32_t(2));
  const Common::Error applied =
      CommitTesting::ErrorOf([&] { view_->ApplyCommand(Zoapi::CommandPtr(new Zoapi::Commands::Wipe(bag))); });
  ASSERT_EQ(applied.Code(), 0u) << Fdisk::Log::ErrorToString(applied);
  // The volume is looked up again by its start, because the earlier pointer was taken before the
  // wipe was applied.
  const shared_ptr<Zoapi::BasicVolume> wiped = CommitTesting::VolumeAt(*view_, 2048);
  ASSERT_TRUE(wiped);
  // A wiped volume still has a file system object, whose type is 0, so code that looks for no file
  // system must test the type and not just the pointer.
  ASSERT_TRUE(wiped->GetFileSystem());
  EXPECT_EQ(wiped->GetFileSystem()->GetType(), 0u);
  EXPECT_EQ(view_->GetCommands().size(), 2u);
  // Even with two wipe cycles requested, the plan leaves the image byte for byte the same.
  EXPECT_EQ(Sha256(image), before);
}

// The level-1 entries of a probe and of the stored-command list that every
// view update writes show a secret value hidden, at the top of the command's
// bag and inside a nested one, while the queued command keeps it.
TEST_F(ApplyOnImages, TracesOfCommandParametersHideSecretValues) {
  view_ = Zoapi::Executor::GetInstance()->CreateView(false);
  ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
  const shared_ptr<Zoapi::BasicVolume> second = CommitTesting::VolumeAt(*view_, 16384);
  ASSERT_TRUE(second);
  // The same secret key is used at both levels with different values. Both values end in "pa55",
  // so one search further down catches either of them.
  Fdisk::NamedVars::VarContainer nested;
  (void)nested.Set(Fdisk::BackupKeys::kBackupPassword, std::string("nested-pa55"));
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagComputerSymbol, view_->GetLocalComputer()->GetSymbol());
  (void)bag.Set(Zoapi::VmTagPortionSymbol, second->GetSymbol());
  (void)bag.Set(Fdisk::BackupKeys::kBackupPassword, std::string("top-pa55"));
  (void)bag.Set(Fdisk::OperationKeys::Source, nested);
  const Zoapi::CommandPtr command(new Zoapi::Commands::Delete(bag));

  std::vector<std::u16string> probed;
  std::vector<std::u16string> applied;
  Zoapi::CommandPtr queued;
  {
    // Each capture has its own block, so the probe's lines and the application's lines do not mix.
    const ViewTesting::ApiDebugCapture capture;
    Zoapi::ProbeCommand(*view_, command);
    probed = capture.GetLines();
  }
  {
    const ViewTesting::ApiDebugCapture capture;
    queued = view_->ApplyCommand(command);
    applied = capture.GetLines();
  }
  ASSERT_TRUE(queued);
  // The command's bag as the probe left it, in the trace form.
  auto traceLine = [](const Zoapi::CommandBase& of) {
    // Widening char by char is correct only for ASCII, which holds for the names and values in
    // this bag.
    const std::string line =
        std::string("Delete: ") + Zoapi::Serialization::Detail::ParametersToTraceText(of.GetParameters());
    return std::u16string(line.begin(), line.end());
  };
  // A probe writes exactly one line, so the whole list is compared. Applying the command writes
  // more, so there the line is only searched for.
  EXPECT_EQ(probed, std::vector<std::u16string>{traceLine(*command)});
  EXPECT_NE(std::find(applied.begin(), applied.end(), traceLine(*queued)), applied.end());
  const std::string shown = ViewTesting::Narrow(traceLine(*queued));
  // The expected text pins the nesting as well: the hidden value at the top comes first, then
  // Source opens and holds its own hidden value.
  EXPECT_NE(shown.find("  BackupPassword((hidden))\r\n  Source(\r\n  BackupPassword((hidden))"), std::string::npos)
      << shown;
  for (const std::vector<std::u16string>* lines : {&probed, &applied})
    for (const std::u16string& entry : *lines) {
      const std::string narrow = ViewTesting::Narrow(entry);
      EXPECT_EQ(narrow.find("pa55"), std::string::npos) << narrow;
    }
  // Hiding affects the trace text alone. The queued command must keep the real value to be able to
  // run, and the view's commands text also still contains the nested one.
  EXPECT_EQ(queued->GetParameters().Get(Fdisk::BackupKeys::kBackupPassword), "top-pa55");
  EXPECT_NE(view_->GetCommandsText().find("nested-pa55"), std::string::npos);
}

}  // namespace
