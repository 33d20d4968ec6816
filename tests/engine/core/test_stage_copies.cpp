// The local computer and the archives of the real and the virtual stages,
// and virtual copies of stages, over the process-wide master.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/base/handle_registry.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/fakes/fake_computer.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_platform_computer.h"

namespace {

using Fakes::ArchiveBag;
using Fakes::FakeBackupImageReader;
using Fakes::FakePlatformComputer;
using Fakes::RecordingProgress;
using Fakes::ScopedFakeLocalPlatform;
using Fdisk::WiseObject;

// The master hands out stages as the public Fdisk::Stage, while these tests call methods that only
// StageImpl offers. Where a failed cast would spoil the rest of a test, the result is checked with
// ASSERT_TRUE before use.
WiseObject<Fdisk::StageImpl> AsImpl(const WiseObject<Fdisk::Stage>& stage) {
  return Fdisk::DynamicPointerCast<Fdisk::StageImpl>(stage);
}

// Runs each test over a fresh master with a fake local machine. The master is shared by the whole
// process, so state left by one test would show up in the next unless it is destroyed on both
// sides.
class StageCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops a master that an earlier test may have left, so that the GetMaster call below makes a
    // new one over the fake platform installed in between. It has to do no harm when there is no
    // master.
    Fdisk::DestroyMaster();
    fakes_.reset(new ScopedFakeLocalPlatform());
    master_ = Fdisk::GetMaster();
    // Read after GetMaster, because the fake machine is expected to exist only once the master has
    // been made; the assertion below stops the test if it does not.
    platform_ = ScopedFakeLocalPlatform::LastLocal();
    ASSERT_NE(platform_, nullptr);
    real_ = AsImpl(master_->GetRealStage());
    ASSERT_TRUE(real_);
  }
  void TearDown() override {
    // Goes in the reverse order of SetUp: first the fixture's hold on the stage, then the master,
    // and the fake platform last, since the master still has its machine until then.
    real_.reset();
    Fdisk::DestroyMaster();
    fakes_.reset();
  }

  // Mode 1 gives a planning stage; a test that needs the lock-checking kind passes 0.
  WiseObject<Fdisk::StageImpl> NewVirtual(uint32_t mode = 1) { return AsImpl(master_->CreateVirtualStage(mode)); }

  std::unique_ptr<ScopedFakeLocalPlatform> fakes_;
  Fdisk::Master* master_ = nullptr;
  // Borrowed, not owned, and taken anew for each test. Tests set its fields, such as loadError or
  // rebootRequired, before the call that should see them, and read loads to count how often the
  // machine was read.
  FakePlatformComputer* platform_ = nullptr;
  WiseObject<Fdisk::StageImpl> real_;
};

// --- The local computer.

TEST_F(StageCopies, TheRealStageReadsTheMachineOnce) {
  platform_->diskCount = 3;
  RecordingProgress progress;
  ASSERT_EQ(real_->OpenLocalComputer(&progress).Code(), 0u);
  EXPECT_EQ(platform_->loads, 1);
  // The progress comes from the layout refresh, and ends complete.
  ASSERT_FALSE(progress.calls.empty());
  // The pair holds the work done and the total, so equal halves mean a finished report. The
  // assertion above must come first, as back() on an empty vector is undefined.
  EXPECT_EQ(progress.calls.back().first, progress.calls.back().second);
  auto local = real_->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(local);
  EXPECT_NE(dynamic_cast<Fdisk::LocalComputerImpl*>(local.get()), nullptr);
  EXPECT_EQ(local->GetStage(), real_.get());
  // WiseFromThis works only if the stage has set up the computer's self-reference, so this checks
  // that step as well as the identity.
  EXPECT_EQ(local->WiseFromThis().get(), local.get());

  RecordingProgress again;
  ASSERT_EQ(real_->OpenLocalComputer(&again).Code(), 0u);
  // The second open finds the computer already there: the load count stays at 1 and the new
  // observer hears nothing, since no layout refresh runs.
  EXPECT_EQ(platform_->loads, 1);
  EXPECT_TRUE(again.calls.empty());
}

TEST_F(StageCopies, AFailedLoadOfTheMachineLeavesNoComputer) {
  platform_->loadError = Common::Error(COMMON_LINE_TAG, 0x100408, u"unreadable");
  // The whole record is compared, not just the code, so the platform's error must come through the
  // stage unchanged.
  EXPECT_EQ(real_->OpenLocalComputer(nullptr).Record(), platform_->loadError.Record());
  // A computer left behind here would make the next open take the machine as already read, and the
  // retry below would never load it.
  EXPECT_TRUE(real_->GetLocalComputerImpl().expired());

  platform_->loadError = Common::Error();
  ASSERT_EQ(real_->OpenLocalComputer(nullptr).Code(), 0u);
  // The count includes the failed attempt: one failed load and one good one make 2.
  EXPECT_EQ(platform_->loads, 2);
  EXPECT_FALSE(real_->GetLocalComputerImpl().expired());
}

TEST_F(StageCopies, AVirtualStageHasTheRealStageLoadFirst) {
  platform_->diskCount = 1;
  // Nothing has been loaded at this point, so opening on the planning stage has to send the real
  // stage to the machine before there is anything to copy.
  auto planning = NewVirtual();
  RecordingProgress progress;
  ASSERT_EQ(planning->OpenLocalComputer(&progress).Code(), 0u);
  EXPECT_EQ(platform_->loads, 1);
  EXPECT_EQ(progress.calls.size(), 1u);  // the real load's, the copy reports nothing

  auto real = real_->GetLocalComputerImpl().Lock();
  auto copy = planning->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(real);
  ASSERT_TRUE(copy);
  EXPECT_NE(real.get(), copy.get());
  // The copy is another object under the same id and handle, so a handle obtained from one stage
  // finds the matching computer on the other.
  EXPECT_EQ(copy->GetId(), real->GetId());
  EXPECT_EQ(copy->GetHandle(), real->GetHandle());
  EXPECT_EQ(copy->GetStage(), planning.get());
  EXPECT_EQ(copy->WiseFromThis().get(), copy.get());
  // Attachment goes by the address of the observer base, which the cast selects. The copy reports
  // to its own stage, and the real computer must not report there, or changes on the real stage
  // would look like changes to the plan.
  EXPECT_TRUE(copy->IsAttached(static_cast<Fdisk::StageImplObserver*>(planning.get())));
  EXPECT_FALSE(real->IsAttached(static_cast<Fdisk::StageImplObserver*>(planning.get())));

  // A second virtual stage copies what the real stage has read.
  auto other = NewVirtual();
  RecordingProgress quiet;
  ASSERT_EQ(other->OpenLocalComputer(&quiet).Code(), 0u);
  EXPECT_EQ(platform_->loads, 1);
  EXPECT_TRUE(quiet.calls.empty());
}

TEST_F(StageCopies, AVirtualStageReportsTheRealStagesLoadFailure) {
  platform_->loadError = Common::Error(COMMON_LINE_TAG, 0x100408, u"unreadable");
  auto planning = NewVirtual();
  // The real stage's error code comes back through the virtual stage, and neither stage is left
  // with a computer, so a later open would start afresh.
  EXPECT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0x100408u);
  EXPECT_TRUE(planning->GetLocalComputerImpl().expired());
  EXPECT_TRUE(real_->GetLocalComputerImpl().expired());
}

TEST_F(StageCopies, ALocalComputerKeptBeyondTheMasterHasNoMachineAndStillGoesCleanly) {
  ASSERT_EQ(real_->OpenLocalComputer(nullptr).Code(), 0u);
  // A strong reference held outside the stage, which lets the computer outlive both the stage and
  // the master below.
  WiseObject<Fdisk::Computer> kept = real_->GetLocalComputer().second;
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->GetName(), u"local");
  real_.reset();
  Fdisk::DestroyMaster();
  // The machine is the master's: without it the computer has none.
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { kept->GetName(); }), 0x10047Fu);
  // Released inside the test so that the destructor runs while there is no master. TearDown then
  // calls DestroyMaster a second time, which must be harmless.
  kept.reset();
}

// --- Archives.

TEST_F(StageCopies, OpeningAnArchiveOnAVirtualStageOpensItOnTheRealStage) {
  auto planning = NewVirtual();
  // The two entries give an archive with two computers, the number checked further down.
  FakeBackupImageReader reader({0x11, 0x22});
  auto opened = planning->OpenArchive(ArchiveBag(&reader));
  ASSERT_EQ(opened.error.Code(), 0u);

  auto realArchives = real_->GetArchiveImpls();
  auto virtualArchives = planning->GetArchiveImpls();
  ASSERT_EQ(realArchives.size(), 1u);
  ASSERT_EQ(virtualArchives.size(), 1u);
  // The ids agree although the objects differ; the real stage holds the model and the virtual
  // stage an ArchiveImplVirtual made from it.
  EXPECT_EQ(realArchives.begin()->first, virtualArchives.begin()->first);
  auto model = realArchives.begin()->second.Lock();
  auto copy = virtualArchives.begin()->second.Lock();
  EXPECT_NE(model.get(), copy.get());
  EXPECT_NE(dynamic_cast<Fdisk::ArchiveImplVirtual*>(copy.get()), nullptr);
  // One handle: the real archive on the real stage, its copy on this one.
  EXPECT_EQ(opened.handle, model->GetHandle());
  EXPECT_EQ(Fdisk::FindStageArchive(*planning, opened.handle).Lock().get(), copy.get());
  EXPECT_EQ(Fdisk::FindStageArchive(*real_, opened.handle).Lock().get(), model.get());
  // The archive's computers are copied under the same ids.
  auto modelComputers = model->GetComputers();
  auto copyComputers = copy->GetComputers();
  ASSERT_EQ(copyComputers.size(), 2u);
  auto m = modelComputers.begin();
  for (auto c = copyComputers.begin(); c != copyComputers.end(); ++c, ++m) {
    EXPECT_EQ(c->first, m->first);
    // Each copied computer belongs to the virtual stage, not to the stage of the computer it was
    // copied from.
    EXPECT_EQ(c->second.Lock()->GetStage(), planning.get());
  }

  // Opening it again on another virtual stage does not open it again.
  auto other = NewVirtual();
  FakeBackupImageReader same({0x11, 0x22});
  // The bag holds a different reader object with the same entries, yet the handle is the same, so
  // the archive is recognised without the reader being the same object.
  auto again = other->OpenArchive(ArchiveBag(&same));
  ASSERT_EQ(again.error.Code(), 0u);
  EXPECT_EQ(again.handle, opened.handle);
  EXPECT_EQ(real_->GetArchiveImpls().size(), 1u);
  // The real stage keeps it open after the virtual stages go.
  planning.reset();
  other.reset();
  EXPECT_EQ(real_->GetArchiveImpls().size(), 1u);
}

TEST_F(StageCopies, AVirtualStageBuildsOverAnArchiveTheRealStageHasOpen) {
  FakeBackupImageReader reader({0x11});
  // The reverse order of the previous test: the real stage has the archive before any virtual
  // stage asks for it, so the virtual open must reuse it and leave the real stage with one
  // archive, not two.
  auto opened = real_->OpenArchive(ArchiveBag(&reader));
  ASSERT_EQ(opened.error.Code(), 0u);
  auto planning = NewVirtual();
  FakeBackupImageReader same({0x11});
  auto result = planning->OpenArchive(ArchiveBag(&same));
  ASSERT_EQ(result.error.Code(), 0u);
  EXPECT_EQ(result.handle, opened.handle);
  EXPECT_EQ(real_->GetArchiveImpls().size(), 1u);
  EXPECT_EQ(planning->GetArchiveImpls().size(), 1u);
}

TEST_F(StageCopies, ABadArchiveOnAVirtualStageChangesNeitherStage) {
  auto planning = NewVirtual();
  FakeBackupImageReader empty;
  // Two different failures with two codes: a reader without entries here, and a bag without a
  // reader on the next line. Since a virtual open goes through the real stage, both stages are
  // checked for leftovers.
  EXPECT_EQ(planning->OpenArchive(ArchiveBag(&empty)).error.Code(), 0x101C05u);
  EXPECT_EQ(planning->OpenArchive(Fdisk::NamedVars::VarContainer()).error.Code(), 0x100404u);
  EXPECT_TRUE(planning->GetArchiveImpls().empty());
  EXPECT_TRUE(real_->GetArchiveImpls().empty());
}

TEST_F(StageCopies, TheRealStageRefusesAnArchiveIdItHolds) {
  FakeBackupImageReader reader({0x11});
  // Built directly instead of through OpenArchive, so that the very same archive, with the same
  // id, can be handed to AddArchive twice.
  WiseObject<Fdisk::ArchiveImpl> archive(new Fdisk::ArchiveImpl(*real_, ArchiveBag(&reader)));
  Fdisk::NamedVars::VarContainer unused;
  EXPECT_EQ(real_->AddArchive(archive, unused), archive->GetId());
  try {
    // The first call returned the id, so the stage now holds it. The second must throw and leave
    // the existing entry alone, which the size of 1 below confirms.
    real_->AddArchive(archive, unused);
    ADD_FAILURE() << "no error";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), 0x101C0Eu);
  }
  EXPECT_EQ(real_->GetArchiveImpls().size(), 1u);
  // Gives up the stage's reference, so the archive ends with the local pointer, while the reader
  // declared before it still exists.
  real_->RemoveArchive(archive->GetId());
}

TEST_F(StageCopies, AVirtualStageRefusesAnEmptyArchive) {
  auto planning = NewVirtual();
  try {
    // An empty pointer has no id to register. It is refused with the same code as a duplicate id,
    // by an exception and not by a returned error.
    planning->AddArchive(WiseObject<Fdisk::ArchiveImpl>(), Fdisk::NamedVars::VarContainer());
    ADD_FAILURE() << "no error";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), 0x101C0Eu);
  }
}

// --- Virtual copies.

// A planning stage with its local computer, one foreign computer and two
// archives.
struct Source {
  // Failures are reported with EXPECT, because the ASSERT macros return from the function and
  // cannot be used in a constructor. The parameter hides the member of the same name, but both
  // refer to the same stage.
  explicit Source(const WiseObject<Fdisk::StageImpl>& stage) : stage(stage), first({0x11}), second({0x22}) {
    EXPECT_EQ(stage->OpenLocalComputer(nullptr).Code(), 0u);
    platform = WiseObject<FakePlatformComputer>(new FakePlatformComputer(u"remote"));
    auto opened = stage->OpenForeignComputer(WiseObject<Fdisk::Platform::Computer>(platform));
    EXPECT_EQ(opened.error.Code(), 0u);
    foreignHandle = opened.handle;
    firstHandle = stage->OpenArchive(ArchiveBag(&first)).handle;
    secondHandle = stage->OpenArchive(ArchiveBag(&second)).handle;
    // The errors of the two archive opens are not looked at separately; a valid handle stands for
    // success.
    EXPECT_TRUE(firstHandle.IsValid());
    EXPECT_TRUE(secondHandle.IsValid());
  }

  WiseObject<Fdisk::StageImpl> stage;
  // The archive bags are given the addresses of these readers, so they are members that last as
  // long as the source, not locals of the constructor.
  FakeBackupImageReader first;
  FakeBackupImageReader second;
  WiseObject<FakePlatformComputer> platform;
  Fdisk::ObjectHandle foreignHandle;
  Fdisk::ObjectHandle firstHandle;
  Fdisk::ObjectHandle secondHandle;
};

// Lists the key numbers in the map's own order, so comparing two results checks the count, the ids
// and their order in one step.
template <class Map>
std::vector<uint32_t> Keys(const Map& map) {
  std::vector<uint32_t> keys;
  for (const auto& entry : map) keys.push_back(entry.first.GetNumber());
  return keys;
}

TEST_F(StageCopies, ACopyHasItsOwnComputersAndArchivesUnderTheSameIds) {
  Source source(NewVirtual(1));
  // Clone answers with the public type, so the copy goes through AsImpl like the stages from the
  // master.
  auto copy = AsImpl(source.stage->Clone());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->IsVirtual());
  EXPECT_EQ(copy->GetMaster(), source.stage->GetMaster());

  auto local = copy->GetLocalComputerImpl().Lock();
  auto sourceLocal = source.stage->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(local);
  EXPECT_NE(local.get(), sourceLocal.get());
  EXPECT_EQ(local->GetId(), sourceLocal->GetId());
  EXPECT_EQ(local->GetStage(), copy.get());

  auto foreign = copy->GetForeignComputerImpls();
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(Keys(foreign), Keys(source.stage->GetForeignComputerImpls()));
  auto foreignCopy = foreign.begin()->second.Lock();
  EXPECT_NE(dynamic_cast<Fdisk::ForeignComputerImplVirtual*>(foreignCopy.get()), nullptr);
  EXPECT_EQ(foreignCopy->GetHandle(), source.foreignHandle);
  EXPECT_EQ(foreignCopy->GetName(), u"remote");
  EXPECT_EQ(foreignCopy->WiseFromThis().get(), foreignCopy.get());

  EXPECT_EQ(Keys(copy->GetArchiveImpls()), Keys(source.stage->GetArchiveImpls()));
  EXPECT_EQ(copy->GetArchiveImpls().size(), 2u);
  EXPECT_NE(Fdisk::FindStageArchive(*copy, source.firstHandle).Lock().get(),
            Fdisk::FindStageArchive(*source.stage, source.firstHandle).Lock().get());
  // Every computer of the source is found on the copy by the same handle.
  EXPECT_EQ(Keys(copy->GetComputers()), Keys(source.stage->GetComputers()));

  // The local copy is observed by the new stage, the foreign copy is not.
  EXPECT_TRUE(local->IsAttached(static_cast<Fdisk::StageImplObserver*>(copy.get())));
  EXPECT_EQ(foreignCopy->Size(), 0u);
  // Notes the handle of each stage that reports a change, so the test can tell which stage spoke
  // and how often.
  struct Counter : Fdisk::StageObserver {
    void OnChanged(const Fdisk::ObjectHandle& stage) override { handles.push_back(stage); }
    std::vector<Fdisk::ObjectHandle> handles;
  } onCopy, onSource;
  copy->Attach(&onCopy);
  source.stage->Attach(&onSource);
  // The change travels from the local computer to the stage observing it, and from there to the
  // stage's observers, who are given the stage's handle. Both stages are watched, so a report that
  // went to the source would be seen.
  local->NotifyChanged();
  ASSERT_EQ(onCopy.handles.size(), 1u);
  EXPECT_EQ(onCopy.handles[0], copy->GetHandle());
  EXPECT_TRUE(onSource.handles.empty());
  // The observers are locals declared after the stages and so are destroyed first; without
  // detaching, the stages would be left with pointers to dead objects.
  copy->Detach(&onCopy);
  source.stage->Detach(&onSource);
}

TEST_F(StageCopies, ChangesOnACopyLeaveTheSourceAsItWas) {
  Source source(NewVirtual(1));
  // In group 1, key 10 gets ordinal 1 and key 20 gets 2. The group's last ordinal is then 2, and
  // the next new key on the source, 30, gets 3 further down.
  source.stage->GetOrdinalTable().GetOrAssign(1, 10);
  source.stage->GetOrdinalTable().GetOrAssign(1, 20);
  auto copy = AsImpl(source.stage->Clone());
  ASSERT_TRUE(copy);
  const auto sourceArchives = Keys(source.stage->GetArchiveImpls());
  const auto sourceComputers = Keys(source.stage->GetComputers());

  // The copy starts with reboot state 3 and no ordinals.
  EXPECT_EQ(copy->GetRebootState(), 3u);
  EXPECT_TRUE(copy->GetOrdinalTable().GetGroups().empty());

  EXPECT_EQ(copy->CloseArchive(source.firstHandle).Code(), 0u);
  EXPECT_EQ(copy->GetArchiveImpls().size(), 1u);
  // The same group and key that give 3 on the source give 1 here, because the copy's table started
  // empty.
  EXPECT_EQ(copy->GetOrdinalTable().GetOrAssign(1, 30), 1u);
  copy->ResetOrdinals();
  EXPECT_EQ(copy->GetOrdinalTable().GetOrAssign(2, 5), 1u);
  // Moves only the copy from state 3 to 4; the source must still answer 3 below.
  copy->RequestPowerOff();
  EXPECT_EQ(copy->GetRebootState(), 4u);

  EXPECT_EQ(Keys(source.stage->GetArchiveImpls()), sourceArchives);
  EXPECT_EQ(Keys(source.stage->GetComputers()), sourceComputers);
  EXPECT_EQ(source.stage->GetRebootState(), 3u);
  const auto& groups = source.stage->GetOrdinalTable().GetGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.at(1).last, 2u);
  EXPECT_EQ(source.stage->GetOrdinalTable().GetOrAssign(1, 30), 3u);
  // The archives of the real stage stay open as well.
  EXPECT_EQ(real_->GetArchiveImpls().size(), 2u);
  // Closing on the source does not reach the copy either.
  EXPECT_EQ(source.stage->CloseArchive(source.secondHandle).Code(), 0u);
  // The copy closed the first archive itself and still has the second, although the source has
  // just closed that one.
  EXPECT_EQ(copy->GetArchiveImpls().size(), 1u);
}

TEST_F(StageCopies, ACloneKeepsTheModeOfItsSource) {
  // The real stage gets a state and an ordinal of its own first, so the checks below can show that
  // a clone takes over the mode but neither of these.
  real_->RequestPowerOff();
  real_->GetOrdinalTable().GetOrAssign(3, 3);
  auto copy = AsImpl(real_->Clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetMode(), 0u);
  EXPECT_TRUE(copy->IsVirtual());
  EXPECT_EQ(real_->GetRebootState(), 4u);
  EXPECT_EQ(copy->GetRebootState(), 2u);  // mode 0, nothing to restart
  EXPECT_TRUE(copy->GetOrdinalTable().GetGroups().empty());
  // The clone is registered with the master.
  EXPECT_EQ(master_->GetStages().count(copy->GetHandle()), 1u);

  auto planning = NewVirtual(1);
  EXPECT_EQ(AsImpl(planning->Clone())->GetMode(), 1u);
}

TEST_F(StageCopies, ACopyWithoutALocalComputerCopiesTheRealOneWhenOpened) {
  auto planning = NewVirtual(1);
  // The source has no local computer, so the clone has none to take over.
  auto copy = AsImpl(planning->Clone());
  EXPECT_TRUE(copy->GetLocalComputerImpl().expired());
  // The open goes to the real stage and copies its computer; the stage that was cloned is bypassed
  // and stays without one.
  ASSERT_EQ(copy->OpenLocalComputer(nullptr).Code(), 0u);
  auto local = copy->GetLocalComputerImpl().Lock();
  auto real = real_->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(local);
  ASSERT_TRUE(real);
  EXPECT_EQ(local->GetId(), real->GetId());
  EXPECT_TRUE(planning->GetLocalComputerImpl().expired());
}

TEST_F(StageCopies, AScratchCopyIsNotRegistered) {
  Source source(NewVirtual(1));
  // Counted after the source has made its own stage, so a difference later could only come from
  // the scratch copy.
  const size_t stages = master_->GetStages().size();
  // Unlike Clone, this takes the mode from the caller, here 0 for a source of mode 1, and leaves
  // the master's list of stages as it was. The self-reference still has to work.
  auto scratch = Fdisk::StageImpl::MakeVirtualCopy(*source.stage, 0);
  ASSERT_TRUE(scratch);
  EXPECT_EQ(scratch->WiseFromThis().get(), scratch.get());
  EXPECT_EQ(scratch->GetMode(), 0u);
  EXPECT_EQ(scratch->GetArchiveImpls().size(), 2u);
  EXPECT_EQ(master_->GetStages().size(), stages);
}

TEST_F(StageCopies, RebootStateOfTheRealStageAsksTheMachine) {
  EXPECT_EQ(real_->GetRebootState(), 2u);
  platform_->rebootRequired = true;
  // No local computer yet: the machine is not asked.
  EXPECT_EQ(real_->GetRebootState(), 2u);
  ASSERT_EQ(real_->OpenLocalComputer(nullptr).Code(), 0u);
  // With the computer open, the machine's flag counts and the answer goes from 2 to 0.
  EXPECT_EQ(real_->GetRebootState(), 0u);
  // A lock-checking copy does not ask the machine.
  auto check = NewVirtual(0);
  ASSERT_EQ(check->OpenLocalComputer(nullptr).Code(), 0u);
  // The machine still asks for a reboot here, so the answer 2 shows that the flag was not
  // consulted. Only the flag on the stage's own computer, set next, brings it to 0.
  EXPECT_EQ(check->GetRebootState(), 2u);
  check->GetLocalComputerImpl().Lock()->SetRebootRequired(true);
  EXPECT_EQ(check->GetRebootState(), 0u);
}

TEST_F(StageCopies, VirtualStagesOnTwoThreadsOpenTheirComputersTogether) {
  // Each thread holds nothing of the master lock while it waits for it, so
  // neither can keep the other waiting for good.
  std::atomic<bool> done{false};
  // Turns a deadlock into a failed run: it looks every 100 ms, up to 600 times, so about 60
  // seconds. It aborts the process because threads that are stuck on a lock can never be joined.
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done.load()) {
      std::fprintf(stderr, "virtual stages on two threads did not finish\n");
      std::abort();
    }
  });
  std::vector<WiseObject<Fdisk::StageImpl>> stages;
  // All stages are made before the threads start, and none is opened, so the first opens on both
  // threads compete for the one load of the real machine.
  for (int i = 0; i < 40; ++i) stages.push_back(NewVirtual(1));
  std::atomic<int> failures{0};
  // Starting at 0 or 1 and stepping by 2 gives each thread 20 of the 40 stages with no overlap.
  // The vector is only read, and the shared counter is atomic.
  auto run = [&](size_t from) {
    for (size_t i = from; i < stages.size(); i += 2)
      if (stages[i]->OpenLocalComputer(nullptr).Failed()) ++failures;
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  // Set only after both workers have joined. The watchdog sees it at its next look and ends; it
  // must be joined too, since destroying a joinable std::thread terminates the program.
  done = true;
  watchdog.join();
  EXPECT_EQ(failures.load(), 0);
  // However the threads interleave, the machine is read once, and all the stages get their
  // computer from that load.
  EXPECT_EQ(platform_->loads, 1);
  for (const auto& stage : stages) EXPECT_FALSE(stage->GetLocalComputerImpl().expired());
}

}  // namespace
