// Lookups of a stage's computers and archives.
#include <gtest/gtest.h>

#include "engine/core/stage.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/fakes/fake_computer.h"

namespace {

using Fakes::ArchiveBag;
using Fakes::FakeBackupImageReader;
using Fakes::FakeComputer;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using StageTests::FdiskErrorCode;
using StageTests::MakeTestStage;
using StageTests::TestStage;

// A stage with a local computer, one foreign computer and an archive of two
// computers.
struct Populated {
  // The fixture yields four computers: one local, one foreign and two archived, since the reader
  // is given two GUID bytes, 0x11 and 0x22, and each one gives the archive a computer. EXPECT
  // rather than ASSERT is used here because a fatal assertion returns from its function, which a
  // constructor does not allow.
  Populated() : stage(MakeTestStage()), reader({0x11, 0x22}) {
    EXPECT_EQ(stage->OpenLocalComputer(nullptr).Code(), 0u);
    foreign = WiseObject<FakeComputer>(new FakeComputer(stage.get(), u"foreign"));
    // The map is filled directly instead of through OpenForeignComputer, so the entry is a
    // FakeComputer whose release counter a test can read. The key has to be the computer's own id,
    // because the searches by id depend on it.
    stage->Foreign().emplace(foreign->GetId(), WiseObject<Fdisk::ComputerImpl>(foreign));
    auto opened = stage->OpenArchive(ArchiveBag(&reader));
    EXPECT_EQ(opened.error.Code(), 0u);
    archiveHandle = opened.handle;
    // Just one archive has been opened at this point, so begin() is that archive.
    archive = stage->archives.begin()->second;
    // GetComputers hands out weak references. Locking them here turns them into owners, so
    // archived[0] and archived[1] stay usable whatever the stage does later.
    for (const auto& entry : archive->GetComputers()) archived.push_back(entry.second.Lock());
  }

  WiseObject<TestStage> stage;
  FakeBackupImageReader reader;
  WiseObject<FakeComputer> foreign;
  Fdisk::ObjectHandle archiveHandle;
  WiseObject<Fdisk::ArchiveImpl> archive;
  // These are strong references: a test that wants the archived computers gone has to clear this
  // vector as well as close the archive.
  std::vector<WiseObject<Fdisk::ComputerArchiveImpl>> archived;
};

// The collecting functions answer an empty stage with empty maps and an invalid handle, whereas
// the two Find functions throw. The code tells what was sought: 0x101C05 for a computer, 0x101C0E
// for an archive.
TEST(StageLookups, AnEmptyStageFindsNothing) {
  auto stage = MakeTestStage();
  EXPECT_TRUE(Fdisk::CollectStageComputers(*stage).empty());
  EXPECT_TRUE(stage->GetComputers().empty());
  EXPECT_TRUE(stage->GetForeignComputers().empty());
  EXPECT_TRUE(stage->GetArchives().empty());
  auto local = stage->GetLocalComputer();
  EXPECT_FALSE(local.first.IsValid());
  EXPECT_FALSE(local.second);
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::FindStageComputer(*stage, Fdisk::ObjectHandle()); }), 0x101C05u);
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::FindStageArchive(*stage, Fdisk::ObjectHandle()); }), 0x101C0Eu);
}

// The count of four is 1 local + 1 foreign + 2 archived. CollectStageComputers keys its result by
// id, so each count() of 1 shows that this very computer is among the four.
TEST(StageLookups, EveryKindOfComputerIsCollected) {
  Populated p;
  ASSERT_EQ(p.archived.size(), 2u);
  auto all = Fdisk::CollectStageComputers(*p.stage);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.count(p.stage->local->GetId()), 1u);
  EXPECT_EQ(all.count(p.foreign->GetId()), 1u);
  for (const auto& computer : p.archived) EXPECT_EQ(all.count(computer->GetId()), 1u);

  // The same four computers again, this time keyed by handle instead of id.
  auto byHandle = p.stage->GetComputers();
  ASSERT_EQ(byHandle.size(), 4u);
  EXPECT_EQ(byHandle.at(p.archived[1]->GetHandle()).Lock().get(),
            static_cast<Fdisk::Computer*>(p.archived[1].get()));

  // Only the foreign computer is foreign.
  auto foreign = p.stage->GetForeignComputers();
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign.begin()->first, p.foreign->GetHandle());
  // The Impl form has to agree with the map above; its entry can be compared with the fake
  // directly, without a cast to the public base.
  auto impls = p.stage->GetForeignComputerImpls();
  ASSERT_EQ(impls.size(), 1u);
  EXPECT_EQ(impls.begin()->second.Lock().get(), p.foreign.get());

  auto local = p.stage->GetLocalComputer();
  EXPECT_EQ(local.first, p.stage->local->GetHandle());
  EXPECT_EQ(local.second.get(), static_cast<Fdisk::Computer*>(p.stage->local.get()));

  auto archives = p.stage->GetArchives();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archives.begin()->first, p.archiveHandle);
}

// The two searches treat a miss differently. By handle, an unknown computer throws 0x101C05; by
// id, the caller gets an expired weak reference and has to check it before use.
TEST(StageLookups, FindByHandleAndById) {
  Populated p;
  auto found = Fdisk::FindStageComputer(*p.stage, p.archived[0]->GetHandle()).Lock();
  EXPECT_EQ(found.get(), static_cast<Fdisk::ComputerImpl*>(p.archived[0].get()));
  EXPECT_EQ(Fdisk::FindStageComputer(*p.stage, p.foreign->GetHandle()).Lock().get(), p.foreign.get());
  // The handle of an archive names no computer.
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::FindStageComputer(*p.stage, p.archiveHandle); }), 0x101C05u);

  EXPECT_EQ(Fdisk::FindStageComputerById(*p.stage, p.foreign->GetId()).Lock().get(), p.foreign.get());
  EXPECT_TRUE(Fdisk::FindStageComputerById(*p.stage, Fdisk::InternalID()).expired());
  EXPECT_TRUE(Fdisk::FindStageComputerById(*p.stage, Fdisk::InternalID(0xFFFFFFFFu)).expired());

  EXPECT_EQ(Fdisk::FindStageArchive(*p.stage, p.archiveHandle).Lock().get(), p.archive.get());
  // The reverse mix-up: a computer's handle is valid but names no archive, so the search ends in
  // the archive code 0x101C0E.
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::FindStageArchive(*p.stage, p.foreign->GetHandle()); }), 0x101C0Eu);
}

// The Get forms take a weak stage. While it lives they answer like the Find forms, including the
// expired result for an unknown id; once it is gone, all three throw 0x101C02, even the search by
// id.
TEST(StageLookups, TheWeakFormsNeedALiveStage) {
  Populated p;
  WeakObject<Fdisk::StageImpl> weak(WiseObject<Fdisk::StageImpl>(p.stage));
  EXPECT_EQ(Fdisk::GetStageComputer(weak, p.foreign->GetHandle()).Lock().get(), p.foreign.get());
  EXPECT_EQ(Fdisk::GetStageComputerById(weak, p.foreign->GetId()).Lock().get(), p.foreign.get());
  EXPECT_TRUE(Fdisk::GetStageComputerById(weak, Fdisk::InternalID()).expired());
  EXPECT_EQ(Fdisk::GetStageArchive(weak, p.archiveHandle).Lock().get(), p.archive.get());

  // These values name a computer that exists in the populated stage, so the errors below come from
  // the missing stage and not from a bad handle or id.
  const Fdisk::ObjectHandle foreignHandle = p.foreign->GetHandle();
  const Fdisk::InternalID foreignId = p.foreign->GetId();
  WeakObject<Fdisk::StageImpl> gone;
  {
    // The only owner of this stage ends with the block, which leaves the weak reference expired.
    auto stage = MakeTestStage();
    gone = WeakObject<Fdisk::StageImpl>(WiseObject<Fdisk::StageImpl>(stage));
  }
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::GetStageComputer(gone, foreignHandle); }), 0x101C02u);
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::GetStageComputerById(gone, foreignId); }), 0x101C02u);
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::GetStageArchive(gone, p.archiveHandle); }), 0x101C02u);
  // A weak reference that never had a stage is treated like one whose stage has died.
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::GetStageComputer(WeakObject<Fdisk::StageImpl>(), foreignHandle); }),
            0x101C02u);
}

TEST(StageLookups, AGoneArchiveIsReportedBySearchesAndSkippedByCollection) {
  Populated p;
  {
    // The archive dies at the end of the block while the stage keeps its weak entry in ghosts. The
    // reader is declared first so that it outlives the archive that points to it.
    FakeBackupImageReader reader({0x55});
    WiseObject<Fdisk::ArchiveImpl> archive(new Fdisk::ArchiveImpl(*p.stage, ArchiveBag(&reader)));
    p.stage->ghosts.emplace(archive->GetId(), WeakObject<Fdisk::ArchiveImpl>(archive));
  }
  // Collection steps over the gone entry, so the count stays at four instead of ending in an
  // error.
  EXPECT_EQ(Fdisk::CollectStageComputers(*p.stage).size(), 4u);
  // Found before the gone entry is met.
  EXPECT_EQ(Fdisk::FindStageArchive(*p.stage, p.archiveHandle).Lock().get(), p.archive.get());
  // An empty handle matches nothing, so the search goes past the live archive and meets the gone
  // one. The result is 0x101C01, not the 0x101C0E of a plain miss.
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::FindStageArchive(*p.stage, Fdisk::ObjectHandle()); }), 0x101C01u);
  try {
    // GetArchives does not skip the gone entry as collection does. Handlers are tried in order, so
    // an Fdisk::Error would end in the first one and fail the test.
    p.stage->GetArchives();
    ADD_FAILURE() << "no error";
  } catch (const Fdisk::Error&) {
    ADD_FAILURE() << "an engine error, not the weak-pointer record";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x100C01u);
    EXPECT_EQ(error.Reason().Code(), 0x100C01u);
  }
}

// Each counter must be exactly 1, so a computer that is missed and one that is released twice both
// fail.
TEST(StageLookups, ReleaseReachesEveryLiveComputer) {
  Populated p;
  Fdisk::ReleaseStageResources(*p.stage);
  EXPECT_EQ(static_cast<FakeComputer&>(*p.stage->local).releases, 1);
  EXPECT_EQ(p.foreign->releases, 1);
}

TEST(StageLookups, MapsReflectChangesAtOnce) {
  Populated p;
  EXPECT_EQ(p.stage->GetComputers().size(), 4u);
  ASSERT_EQ(p.stage->CloseArchive(p.archiveHandle).Code(), 0u);
  // The fixture's own references are dropped too, so nothing here keeps the archived computers
  // alive. Of 4 computers, the local and the foreign one remain.
  p.archive.reset();
  p.archived.clear();
  EXPECT_EQ(p.stage->GetComputers().size(), 2u);
  EXPECT_TRUE(p.stage->GetArchives().empty());
}

}  // namespace
