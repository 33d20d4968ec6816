// Opening and closing computers and archives in a stage: errors come back in
// the result and leave the stage as it was.
#include <gtest/gtest.h>

#include "engine/core/base/handle_registry.h"
#include "engine/core/stage.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_platform_computer.h"

namespace {

using Fakes::ArchiveBag;
using Fakes::FakeBackupImageReader;
using Fakes::FakeComputer;
using Fakes::FakePlatformComputer;
using Fakes::RecordingProgress;
using Fdisk::WiseObject;
using StageTests::MakeTestStage;

// Tests compare the Record() of this error with that of the result, which tells the same error
// handed on from a new one with an equal code.
Common::Error SomeError(uint32_t code) { return Common::Error(COMMON_LINE_TAG, code, u"failure"); }

// --- The local computer.

TEST(OpenLocalComputer, LoadsOnceAndAttachesTheProxy) {
  auto stage = MakeTestStage();
  RecordingProgress progress;
  EXPECT_EQ(stage->OpenLocalComputer(&progress).Code(), 0u);
  ASSERT_TRUE(stage->local);
  auto* computer = static_cast<FakeComputer*>(stage->local.get());
  EXPECT_EQ(computer->refreshes, 1);
  EXPECT_EQ(computer->lastProgress, &progress);
  EXPECT_TRUE(computer->IsAttached(stage->Proxy()));

  // Loaded already: nothing is read, nobody is told, nothing re-attached.
  RecordingProgress second;
  EXPECT_EQ(stage->OpenLocalComputer(&second).Code(), 0u);
  EXPECT_EQ(stage->loads, 1);
  EXPECT_EQ(computer->refreshes, 1);
  EXPECT_TRUE(second.calls.empty());
  // One observer is still attached, so the proxy was not added a second time.
  EXPECT_EQ(computer->Size(), 1u);
}

TEST(OpenLocalComputer, AFailedLoadResetsAndALaterOpenTriesAgain) {
  auto stage = MakeTestStage();
  const Common::Error failure = SomeError(0x100408);
  // The loader sets the computer before it throws, so the failure meets a stage that is already
  // half filled. Without the reset the next open would take this computer for a loaded one.
  stage->loader = [&](Fdisk::ProgressObserver*) {
    stage->local = WiseObject<FakeComputer>(new FakeComputer(stage.get()));
    Fdisk::Error::Throw(failure);
  };
  Common::Error error = stage->OpenLocalComputer(nullptr);
  EXPECT_EQ(error.Record(), failure.Record());  // the caught error itself
  EXPECT_FALSE(stage->local);
  EXPECT_EQ(stage->resets, 1);

  // Without a loader the stage goes back to its default loading, which succeeds; the earlier
  // failure leaves nothing behind that blocks it.
  stage->loader = nullptr;
  EXPECT_EQ(stage->OpenLocalComputer(nullptr).Code(), 0u);
  EXPECT_TRUE(stage->local);
}

// A loader that returns normally but sets no computer is still a failure: the open reports
// 0x101C05 and resets the stage just as after a thrown error.
TEST(OpenLocalComputer, NoComputerAfterLoadingIsComputerNotFound) {
  auto stage = MakeTestStage();
  stage->loader = [](Fdisk::ProgressObserver*) {};
  EXPECT_EQ(stage->OpenLocalComputer(nullptr).Code(), 0x101C05u);
  EXPECT_EQ(stage->resets, 1);
}

TEST(OpenLocalComputer, OtherExceptionsPassThrough) {
  auto stage = MakeTestStage();
  // Only engine errors are turned into a result. This one is thrown as a plain Common::Error, not
  // through Fdisk::Error::Throw, and so it leaves OpenLocalComputer as an exception.
  stage->loader = [](Fdisk::ProgressObserver*) { throw Common::Error(COMMON_LINE_TAG, 0x100C01); };
  EXPECT_THROW(stage->OpenLocalComputer(nullptr), Common::Error);
}

// --- Foreign computers.

TEST(OpenForeignComputer, AddsARefreshedObservedComputer) {
  auto stage = MakeTestStage();
  WiseObject<FakePlatformComputer> platform(new FakePlatformComputer(u"remote"));
  platform->diskCount = 2;
  auto result = stage->OpenForeignComputer(WiseObject<Fdisk::Platform::Computer>(platform));
  ASSERT_EQ(result.error.Code(), 0u);
  ASSERT_TRUE(result.handle.IsValid());
  // Opening reads the platform computer exactly once.
  EXPECT_EQ(platform->enumerations, 1);

  auto foreign = stage->GetForeignComputers();
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign.begin()->first, result.handle);
  // The returned handle has to work in the ordinary search, and the computer found has to carry
  // the platform's name and the stage's proxy.
  auto computer = Fdisk::FindStageComputer(*stage, result.handle).Lock();
  ASSERT_TRUE(computer);
  EXPECT_EQ(computer->GetName(), u"remote");
  EXPECT_TRUE(computer->IsAttached(stage->Proxy()));
  EXPECT_EQ(static_cast<Fdisk::ForeignComputerImplReal&>(*computer).GetPlatformComputer(), platform.get());

  // The same platform computer again is a second computer.
  auto again = stage->OpenForeignComputer(WiseObject<Fdisk::Platform::Computer>(platform));
  ASSERT_EQ(again.error.Code(), 0u);
  // Foreign computers are not matched against those already open, unlike archives, so each open
  // adds an entry with a handle of its own.
  EXPECT_NE(again.handle, result.handle);
  EXPECT_EQ(stage->GetForeignComputers().size(), 2u);
}

TEST(OpenForeignComputer, AFailedRefreshLeavesTheStageAsBefore) {
  auto stage = MakeTestStage();
  WiseObject<FakePlatformComputer> platform(new FakePlatformComputer());
  // The first open succeeds, so the stage has an entry that the later failure must leave alone.
  ASSERT_EQ(stage->OpenForeignComputer(WiseObject<Fdisk::Platform::Computer>(platform)).error.Code(), 0u);
  // From here on the refresh fails, after the new computer has been created. The stage has to drop
  // it and return an invalid handle with the error.
  platform->enumerateError = SomeError(0x100408);
  auto result = stage->OpenForeignComputer(WiseObject<Fdisk::Platform::Computer>(platform));
  EXPECT_EQ(result.error.Code(), 0x100408u);
  EXPECT_FALSE(result.handle.IsValid());
  EXPECT_EQ(stage->Foreign().size(), 1u);
  // The dropped computer let go of the platform computer again.
  EXPECT_EQ(platform->Size(), 1u);
}

// The null is caught and reported in the result as 0x100404; nothing is thrown and no entry is
// added.
TEST(OpenForeignComputer, ANullPlatformComputerIsAnInvalidParameter) {
  auto stage = MakeTestStage();
  auto result = stage->OpenForeignComputer(WiseObject<Fdisk::Platform::Computer>());
  EXPECT_EQ(result.error.Code(), 0x100404u);
  EXPECT_TRUE(stage->Foreign().empty());
}

// The change travels from the platform computer to the foreign computer observing it, then through
// the stage's proxy to the observers attached to the stage.
TEST(OpenForeignComputer, APlatformChangeReachesTheStageObservers) {
  auto stage = MakeTestStage();
  struct Counter : Fdisk::StageObserver {
    void OnChanged(const Fdisk::ObjectHandle&) override { ++count; }
    int count = 0;
  } counter;
  // The counter is attached before the open, so the final count of 1 also shows that opening by
  // itself sends no OnChanged.
  stage->Attach(&counter);
  WiseObject<FakePlatformComputer> platform(new FakePlatformComputer());
  ASSERT_EQ(stage->OpenForeignComputer(WiseObject<Fdisk::Platform::Computer>(platform)).error.Code(), 0u);
  platform->ReportChange();
  EXPECT_EQ(counter.count, 1);
}

// --- Archives.

TEST(OpenArchive, TheReaderIsRequired) {
  auto stage = MakeTestStage();
  Fdisk::NamedVars::VarContainer empty;
  // A missing reader and a null one are the same error, 0x100404. A value of the wrong type gives
  // 0x100802, and a reader without records 0x101C05, as there is no computer in it.
  EXPECT_EQ(stage->OpenArchive(empty).error.Code(), 0x100404u);
  EXPECT_EQ(stage->OpenArchive(ArchiveBag(nullptr)).error.Code(), 0x100404u);
  Fdisk::NamedVars::VarContainer wrongType;
  wrongType.Set(Fdisk::NamedVars::VarKey<int>("BackupImageReader"), 1);
  EXPECT_EQ(stage->OpenArchive(wrongType).error.Code(), 0x100802u);
  FakeBackupImageReader noRecords;
  EXPECT_EQ(stage->OpenArchive(ArchiveBag(&noRecords)).error.Code(), 0x101C05u);
  // None of the four failed opens may leave an archive behind.
  EXPECT_TRUE(stage->archives.empty());
  EXPECT_TRUE(stage->GetArchives().empty());
}

// Archives are compared by identity text, not by reader: two readers with the computers 0x11 and
// 0x22 name one archive, and the second open succeeds with the first handle.
TEST(OpenArchive, TheSameArchiveTwiceIsOpenedOnce) {
  auto stage = MakeTestStage();
  FakeBackupImageReader reader({0x11, 0x22});
  FakeBackupImageReader sameComputers({0x11, 0x22});
  auto first = stage->OpenArchive(ArchiveBag(&reader));
  ASSERT_EQ(first.error.Code(), 0u);
  auto second = stage->OpenArchive(ArchiveBag(&sameComputers));
  ASSERT_EQ(second.error.Code(), 0u);
  EXPECT_EQ(first.handle, second.handle);
  EXPECT_EQ(stage->archives.size(), 1u);

  // One shared computer is not enough. The identity here is a single GUID text against two joined
  // ones, so this is a new archive.
  FakeBackupImageReader other({0x11});
  auto third = stage->OpenArchive(ArchiveBag(&other));
  ASSERT_EQ(third.error.Code(), 0u);
  EXPECT_NE(third.handle, first.handle);
  EXPECT_EQ(stage->GetArchives().size(), 2u);
  // The archive's handle names its id.
  EXPECT_EQ(Fdisk::Registry::ToInternalID(first.handle), stage->archives.begin()->first);
}

// Opening compares the new archive with the stage's archives in id order and stops at the first
// match. Whether a gone entry matters therefore depends on whether a match comes before it.
TEST(OpenArchive, AGoneArchiveOfTheStageStopsTheOpening) {
  auto stage = MakeTestStage();
  FakeBackupImageReader reader({0x11});
  auto open = stage->OpenArchive(ArchiveBag(&reader));
  ASSERT_EQ(open.error.Code(), 0u);
  // A gone archive after the open one, in id order.
  {
    FakeBackupImageReader gone({0x33});
    WiseObject<Fdisk::ArchiveImpl> archive(new Fdisk::ArchiveImpl(*stage, ArchiveBag(&gone)));
    stage->ghosts.emplace(archive->GetId(), Fdisk::WeakObject<Fdisk::ArchiveImpl>(archive));
  }
  // An archive met before the gone one still answers.
  FakeBackupImageReader same({0x11});
  auto again = stage->OpenArchive(ArchiveBag(&same));
  EXPECT_EQ(again.error.Code(), 0u);
  EXPECT_EQ(again.handle, open.handle);

  // No archive has this identity, so the comparison reaches the gone entry and the open fails with
  // 0x101C0E. Nothing is added: the stage still has its one archive.
  FakeBackupImageReader fresh({0x44});
  auto failed = stage->OpenArchive(ArchiveBag(&fresh));
  EXPECT_EQ(failed.error.Code(), 0x101C0Eu);
  EXPECT_FALSE(failed.handle.IsValid());
  EXPECT_EQ(stage->archives.size(), 1u);
}

// When adding fails, the stage hands back the very same error record and does not keep the new
// archive, so a later open of it does not find a leftover.
TEST(OpenArchive, AFailedAddRemovesTheNewArchive) {
  auto stage = MakeTestStage();
  stage->addArchiveError = SomeError(0x100408);
  FakeBackupImageReader reader({0x11});
  auto result = stage->OpenArchive(ArchiveBag(&reader));
  EXPECT_EQ(result.error.Record(), stage->addArchiveError.Record());
  EXPECT_TRUE(stage->archives.empty());
}

TEST(CloseArchive, RemovesOnlyWhatIsAnArchiveOfTheStage) {
  auto stage = MakeTestStage();
  FakeBackupImageReader reader({0x11});
  auto open = stage->OpenArchive(ArchiveBag(&reader));
  ASSERT_EQ(open.error.Code(), 0u);
  ASSERT_EQ(stage->OpenLocalComputer(nullptr).Code(), 0u);

  // Closing is lenient: an empty handle, and a valid one that names a computer, both return code 0
  // and remove nothing.
  EXPECT_EQ(stage->CloseArchive(Fdisk::ObjectHandle()).Code(), 0u);
  EXPECT_EQ(stage->CloseArchive(stage->local->GetHandle()).Code(), 0u);
  EXPECT_EQ(stage->archives.size(), 1u);

  // With the archive's own handle the entry really goes, which shows that the two calls above had
  // no effect because of their handles.
  EXPECT_EQ(stage->CloseArchive(open.handle).Code(), 0u);
  EXPECT_TRUE(stage->archives.empty());
  // Closing again is no error.
  EXPECT_EQ(stage->CloseArchive(open.handle).Code(), 0u);
}

}  // namespace
