// The foreign computer over a reader whose disks are sfdisk images: its
// name and host system, reloads from the reader, and a virtual copy that
// keeps its identity and never reaches the described disks (sha256sum and
// sfdisk are the oracles).
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/master.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/computer_requests.h"
#include "engine/model/mount_point_manager.h"
#include "engine/model/portion.h"
#include "engine/platform/foreign_computer.h"
#include "engine/platform/volume.h"
#include "engine/schemes/plain_default_parameters.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/model/mbr_create_bag.h"
#include "tests/fakes/fake_foreign_reader.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::InternalID;
using Fdisk::WiseObject;

// The comma expression runs RegisterProcessors() while the globals of this file are initialized,
// before the tests run; the bool itself carries no information.
const bool kRegistered = (resizer::RegisterProcessors(), true);

// Attach() is given a plain pointer to this object, so a test that puts one on its stack must
// Detach() it before the scope ends.
struct CountingObserver : Fdisk::ComputerObserver {
  void OnChanged(const Fdisk::ObjectHandle&) override { ++count; }
  int count = 0;
};

// Tests call AddImage(), then Open(), then Copy(): a disk must be described before the Reload()
// that is to find it, and a copy can be made only from an opened computer. The test that opens
// through the stage leaves computer_ empty.
class ForeignComputerTest : public ::testing::Test {
 protected:
  ForeignComputerTest() : master_(Fdisk::GetMaster()) {}
  // Members are destroyed after this body has run, so without the two assignments both computers
  // would outlive the master. The copy goes first, then the computer it was made from.
  ~ForeignComputerTest() override {
    copy_ = WiseObject<Fdisk::ComputerImpl>();
    computer_ = WiseObject<Fdisk::ForeignComputerImplReal>();
    Fdisk::DestroyMaster();
  }

  // An MBR image laid out by sfdisk, described to the reader under `name`.
  std::string AddImage(const std::string& name, const std::string& script = "label: dos\n2048,8192,83\n") {
    // The block below creates an empty file and closes it at once, because resize_file() needs an
    // existing file.
    const std::string path = dir_ / name;
    { std::ofstream(path, std::ios::binary); }
    // 32768 sectors of 512 bytes make 16777216 bytes. The default script puts one partition on
    // sectors 2048 to 10239, since 2048 + 8192 = 10240, the sector where the create test looks for
    // free space.
    std::filesystem::resize_file(path, 32768ull * 512);
    const TestSupport::RunResult made = TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path}, script);
    // An ASSERT_ macro cannot be used here because it returns without a value and this function
    // returns a string. After a failed sfdisk the test therefore goes on with a recorded failure.
    EXPECT_EQ(made.status, 0) << made.err;
    const WiseObject<TestSupport::FileSimpleDisk> disk(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512)));
    // The same disk object goes to the reader and into disks_, so a test can inspect the requests
    // the engine made on it.
    disks_.push_back(disk);
    reader_->Add(name, WiseObject<Fdisk::SimpleDisk>(disk), Fakes::Described(0x80, name));
    return path;
  }
  // Construction takes the stage and the reader; the disks appear with Reload(). An image added
  // after this call stays unknown to the computer until the next Reload().
  void Open() {
    computer_ = WiseObject<Fdisk::ForeignComputerImplReal>(new Fdisk::ForeignComputerImplReal(*stage_, reader_));
    computer_->Reload();
  }
  // release() hands the sole ownership to the WiseObject, so the copy is not deleted twice. It is
  // created on planning_, while its source stays on stage_.
  void Copy() { copy_ = WiseObject<Fdisk::ComputerImpl>(computer_->CreateVirtual(*planning_).release()); }

  // sha256sum prints 64 hex digits followed by the file name; the cut leaves just the digest.
  static std::string Hash(const std::string& path) {
    return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
  }
  static std::string Dump(const std::string& path) { return TestSupport::ToolOutput({"sfdisk", "--dump", path}); }
  // The first partition a scheme driver placed.
  static WiseObject<Fdisk::PortionImpl> FirstPartition(const Fdisk::ComputerImpl& on) {
    // The map holds weak references, so an entry may lock to null and has to be checked before
    // use. The first match in map order is returned.
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      // HasLocation() is tested before GetLocation() is read. An entry start of 0 is passed over
      // as not belonging to a table entry; the default image matches with 2048.
      if (portion && !portion->IsFree() && portion->HasLocation() &&
          portion->GetPsPortion().GetLocation().GetEntryStart() != 0)
        return portion;
    }
    // Callers have to check for this empty object before they dereference the result.
    return WiseObject<Fdisk::PortionImpl>();
  }
  // The bag names the portion by id and carries nothing but the new type, so ChangePortion() is
  // asked for no move or resize.
  static Bag TypeChange(const Fdisk::PortionImpl& portion, uint32_t type) {
    Bag bag;
    (void)bag.Set(Fdisk::ObjectKeys::kPortionID, portion.GetId());
    (void)bag.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32(type));
    return bag;
  }

  // Members are built in declaration order: the fake platform is in place before GetMaster() runs,
  // and the master exists before the stages are made. Moving this line down would change that.
  Fakes::ScopedFakeLocalPlatform localPlatform_;
  Fdisk::Master* master_;
  WiseObject<StageTests::TestStage> stage_ = StageTests::MakeTestStage();
  WiseObject<StageTests::TestStage> planning_ = StageTests::MakeTestStage(1);
  TestSupport::TempDir dir_{"corvane-foreign"};
  // Shared with the computers opened over it, so a test can rename it, add disks or report a
  // change after Open().
  std::shared_ptr<Fakes::FakeForeignReader> reader_ = std::make_shared<Fakes::FakeForeignReader>("remote host");
  WiseObject<Fdisk::ForeignComputerImplReal> computer_;
  WiseObject<Fdisk::ComputerImpl> copy_;
  // Kept in the order of the AddImage() calls; front() is the first image.
  std::vector<WiseObject<TestSupport::FileSimpleDisk>> disks_;
};

TEST_F(ForeignComputerTest, TheRealComputerIsNamedByItsReaderAndHoldsTheDescribedHostSystem) {
  AddImage("a.img");
  Open();
  reader_->id = "renamed";
  // The name is the one the platform gave at construction.
  EXPECT_EQ(computer_->GetName(), u"remote host");
  // The pointer form of dynamic_cast gives null for another type, so a wrong platform computer
  // shows up as a failed check and not as an exception.
  EXPECT_NE(dynamic_cast<Fdisk::Platform::ForeignComputer*>(computer_->GetPlatformComputer()), nullptr);

  const auto systems = computer_->GetOSManagerImpl().GetOperatingSystemImpls();
  ASSERT_EQ(systems.size(), 1u);
  const WiseObject<Fdisk::OperatingSystemImpl> host = computer_->GetOSManagerImpl().GetActiveOperatingSystemImpl();
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->GetDescription().IsActive());
  EXPECT_EQ(host->GetName(), u"Undefined OS");
  EXPECT_EQ(host->GetDescription().GetKind(), 0u);
  EXPECT_FALSE(computer_->GetOnlineOSLocation().has_value());

  // The described machine serves no requests.
  Fdisk::GetVolumeByParams request(1, 2, u"x");
  EXPECT_EQ(computer_->Ioctl(&request).Code(), 0x100401u);
  // Only the local computer passes platform requests on.
  Fdisk::Platform::GetVolumeByParams platformRequest(1, 2, u"x");
  EXPECT_EQ(computer_->PlatformIoctl(platformRequest).Code(), 0x100401u);
}

TEST_F(ForeignComputerTest, ReloadReadsTheDescribedDisksAgainAndTheReadersChangesReachTheObservers) {
  AddImage("a.img");
  Open();
  ASSERT_EQ(computer_->GetDisks().size(), 1u);
  EXPECT_FALSE(computer_->GetDevices().empty());
  ASSERT_TRUE(FirstPartition(*computer_));
  const InternalID first = computer_->GetDisks().begin()->first;
  // Just the address is kept, not a reference, so the test does not itself keep the disk alive
  // across the reload.
  const Fdisk::DiskImpl* firstDisk = computer_->GetDisks().begin()->second.Lock().get();
  // Open() has already read the reader, so later checks compare with this count and not with zero.
  const int reads = reader_->reads;

  CountingObserver observer;
  computer_->Attach(&observer);
  AddImage("b.img", "label: dos\n4096,4096,7\n");
  reader_->ReportChange();
  // The count of 1 covers both calls above: adding a disk notifies nobody, and ReportChange()
  // notifies once.
  EXPECT_EQ(observer.count, 1);
  // The change is told, not read: the owner reloads.
  EXPECT_EQ(reader_->reads, reads);
  // Detached before the reload, so the pointer to the local observer is gone before the scope
  // ends.
  computer_->Detach(&observer);

  computer_->Reload();
  // One reload is one read of the reader, although two disks are now described.
  EXPECT_EQ(reader_->reads, reads + 1);
  const auto disks = computer_->GetDisks();
  ASSERT_EQ(disks.size(), 2u);
  // The disk known before keeps its id and its object, and the new one sorts behind it.
  EXPECT_EQ(disks.begin()->first, first);
  EXPECT_EQ(disks.begin()->second.Lock().get(), firstDisk);
}

TEST_F(ForeignComputerTest, TheStageOpensAComputerOverItsReaderAndReadsItAtOnce) {
  AddImage("a.img");
  const Fdisk::Stage::OpenResult opened = stage_->OpenForeignComputer(reader_);
  ASSERT_EQ(opened.error.Code(), 0u);
  ASSERT_TRUE(opened.handle.IsValid());
  const auto foreign = stage_->GetForeignComputers();
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign.begin()->first, opened.handle);

  const WiseObject<Fdisk::ComputerImpl> computer = Fdisk::FindStageComputer(*stage_, opened.handle).Lock();
  ASSERT_TRUE(computer);
  auto* real = dynamic_cast<Fdisk::ForeignComputerImplReal*>(computer.get());
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(computer->GetName(), u"remote host");
  EXPECT_TRUE(computer->IsAttached(stage_->Proxy()));
  // The computer's own platform computer, over the very reader.
  auto* platform = dynamic_cast<Fdisk::Platform::ForeignComputer*>(real->GetPlatformComputer());
  ASSERT_NE(platform, nullptr);
  // Comparing shared pointers compares addresses, so an equal but separate reader would fail here.
  EXPECT_EQ(platform->GetReader(), reader_);
  // Read already: the described disk and its partition are there.
  EXPECT_GE(reader_->reads, 1);
  EXPECT_EQ(computer->GetDisks().size(), 1u);
  EXPECT_TRUE(FirstPartition(*computer));
}

TEST_F(ForeignComputerTest, AReaderThatCannotBeReadLeavesTheStageAsBefore) {
  AddImage("a.img");
  ASSERT_EQ(stage_->OpenForeignComputer(reader_).error.Code(), 0u);
  // Taken after one successful open, so it includes that computer's registration. The failed open
  // must come back to this number, not to zero.
  const size_t observers = reader_->observers.size();
  // A description without the keys a disk needs fails the first reload.
  reader_->Add("bare", WiseObject<Fdisk::SimpleDisk>(), Bag());
  // The failure arrives in the result with an invalid handle; it is not thrown.
  const Fdisk::Stage::OpenResult failed = stage_->OpenForeignComputer(reader_);
  EXPECT_EQ(failed.error.Code(), 0x101C03u);
  EXPECT_FALSE(failed.handle.IsValid());
  EXPECT_EQ(stage_->GetForeignComputers().size(), 1u);
  // The dropped computer's platform let go of the reader.
  EXPECT_EQ(reader_->observers.size(), observers);
}

TEST_F(ForeignComputerTest, AVirtualCopyKeepsTheIdentityAndHasDisksAndDriversOfItsOwn) {
  AddImage("a.img");
  Open();
  Copy();
  auto* foreignCopy = dynamic_cast<Fdisk::ForeignComputerImplVirtual*>(copy_.get());
  ASSERT_NE(foreignCopy, nullptr);
  EXPECT_EQ(copy_->GetHandle(), computer_->GetHandle());
  EXPECT_EQ(copy_->GetId(), computer_->GetId());
  EXPECT_EQ(copy_->GetName(), u"remote host");
  // Handle and id are equal on both computers, so the stage and the object address are what tell
  // them apart.
  EXPECT_EQ(copy_->GetStage(), planning_.get());

  const auto disks = copy_->GetDisks();
  const auto sourceDisks = computer_->GetDisks();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks.begin()->first, sourceDisks.begin()->first);
  EXPECT_NE(disks.begin()->second.Lock().get(), sourceDisks.begin()->second.Lock().get());

  const WiseObject<Fdisk::PortionImpl> portion = FirstPartition(*copy_);
  const WiseObject<Fdisk::PortionImpl> source = FirstPartition(*computer_);
  ASSERT_TRUE(portion);
  ASSERT_TRUE(source);
  EXPECT_EQ(portion->GetId(), source->GetId());
  EXPECT_NE(portion.get(), source.get());

  // Every driver of the fresh copy reaches the copy, though it was cloned
  // before anything held the copy.
  Fdisk::PS::DirectorImpl& director = copy_->GetDirector();
  Fdisk::PS::Driver* mbr = director.GetDriver(portion->GetPsPortion().GetDriverId());
  EXPECT_EQ(mbr->GetComputer().Lock().get(), copy_.get());
  EXPECT_EQ(director.GetRawDriver()->GetComputer().Lock().get(), copy_.get());
  // Each driver is looked up through the portion of its own computer; equal addresses would mean
  // that a planned change alters the real layout.
  EXPECT_NE(mbr, computer_->GetDirector().GetDriver(source->GetPsPortion().GetDriverId()));

  // The systems keep their ids on the copy.
  EXPECT_EQ(copy_->GetOSManagerImpl().GetActiveOperatingSystemImpl()->GetId(),
            computer_->GetOSManagerImpl().GetActiveOperatingSystemImpl()->GetId());

  // A copy of the copy is another virtual foreign computer of the same id
  // that shares the volume creator.
  const WiseObject<Fdisk::ComputerImpl> further(copy_->CreateVirtual(*planning_).release());
  auto* furtherCopy = dynamic_cast<Fdisk::ForeignComputerImplVirtual*>(further.get());
  ASSERT_NE(furtherCopy, nullptr);
  EXPECT_EQ(further->GetId(), computer_->GetId());
  EXPECT_EQ(furtherCopy->GetVolumeCreator().get(), foreignCopy->GetVolumeCreator().get());
  EXPECT_EQ(further->GetDirector().GetRawDriver()->GetComputer().Lock().get(), further.get());
}

TEST_F(ForeignComputerTest, AVirtualCopyNeverReachesTheDescribedDisksAndTheRealComputerWrites) {
  const std::string path = AddImage("a.img");
  Open();
  Copy();
  // The reference form throws std::bad_cast on another type, which ends the test here.
  auto& foreignCopy = dynamic_cast<Fdisk::ForeignComputerImplVirtual&>(*copy_);
  const std::string before = Hash(path);
  // Hash and read count are taken after Open() and Copy(), so the checks below cover just what the
  // copy does from here on.
  const int reads = reader_->reads;

  const WiseObject<Fdisk::PortionImpl> portion = FirstPartition(*copy_);
  ASSERT_TRUE(portion);
  const Fdisk::ComputerImpl::ChangeResult changed = copy_->ChangePortion(TypeChange(*portion, 0x07));
  ASSERT_TRUE(changed.error.Empty()) << changed.error.Code();
  EXPECT_TRUE(foreignCopy.StoreLayout().Empty());
  EXPECT_TRUE(copy_->StoreChanges().Empty());
  Fdisk::PS::Driver* mbr = copy_->GetDirector().GetDriver(portion->GetPsPortion().GetDriverId());
  // Both store calls report success, yet the driver still counts as modified: on the copy the
  // change stays pending.
  EXPECT_TRUE(mbr->IsModified());

  // Neither a refresh nor a volume pass re-reads the reader or drops the
  // pending change.
  copy_->Refresh(nullptr);
  copy_->RefreshVolumes();
  foreignCopy.Reload();
  foreignCopy.ProcessLayout();
  EXPECT_EQ(reader_->reads, reads);
  // The driver is looked up again instead of using mbr, so the check does not rely on a pointer
  // obtained before the refreshes.
  EXPECT_TRUE(copy_->GetDirector().GetDriver(portion->GetPsPortion().GetDriverId())->IsModified());
  EXPECT_TRUE(copy_->CreatePortionVolume(*portion, Bag()).Empty());
  EXPECT_FALSE(portion->GetVolume().Lock());
  EXPECT_TRUE(foreignCopy.GetVolumes().empty());
  Fdisk::GetVolumeByParams request(1, 2, u"x");
  EXPECT_EQ(copy_->Ioctl(&request).Code(), 0x100401u);
  EXPECT_TRUE(foreignCopy.ReleaseVolume(Fdisk::WeakObject<Fdisk::Volume>()).Empty());
  EXPECT_EQ(Hash(path), before);
  EXPECT_NE(Dump(path).find("type=83"), std::string::npos);

  // The same change on the real computer reaches the image.
  const WiseObject<Fdisk::PortionImpl> real = FirstPartition(*computer_);
  ASSERT_TRUE(real);
  // ChangePortion() alone reaches the image here; no separate store call is needed as the type
  // goes from 83 to 7.
  const Fdisk::ComputerImpl::ChangeResult written = computer_->ChangePortion(TypeChange(*real, 0x07));
  ASSERT_TRUE(written.error.Empty()) << written.error.Code();
  EXPECT_NE(Hash(path), before);
  EXPECT_NE(Dump(path).find("type=7"), std::string::npos) << Dump(path);
}

// A planned create on the virtual copy formats through a planning holder:
// the described disk sees no write.
TEST_F(ForeignComputerTest, AVirtualCreateFormatsOnlyAPlan) {
  const std::string path = AddImage("a.img");
  Open();
  Copy();
  const std::string before = Hash(path);
  // Drops the requests made while loading, so the count below starts with the planned create.
  disks_.front()->ClearRequests();
  WiseObject<Fdisk::PortionImpl> free;
  for (const auto& entry : copy_->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    // The default partition ends before sector 2048 + 8192 = 10240, so this picks the free space
    // behind it. The new partition is asked for at 12288, inside that space.
    if (portion && portion->IsFree() && portion->HasLocation() && portion->GetExtents().begin()->GetBegin() == 10240)
      free = portion;
  }
  ASSERT_TRUE(free);
  Bag bag = ComputerTests::MbrCreateBag(*free, 12288, 4096);
  const Fdisk::ComputerImpl::ChangeResult created = copy_->CreatePortion(bag);
  ASSERT_TRUE(created.error.Empty()) << created.error.Code();
  ASSERT_TRUE(copy_->StoreChanges().Empty());
  const WiseObject<Fdisk::PortionImpl> made = copy_->FindPortion(created.portion).Lock();
  ASSERT_TRUE(made);
  {
    // The exclusive offline access is held just for the format; the inner scope gives it back
    // before the holder is examined.
    Fdisk::PortionImpl::ScopedLockGuard offline(made, Fdisk::PortionAccessType::kExclusiveOffline);
    made->GetFsHolder().Format(bag);
  }
  EXPECT_EQ(made->GetFsHolder().GetLevel(), 3) << "the plan";
  EXPECT_EQ(made->GetFsHolder().GetInfo().FSType, 0u);
  // Reads are allowed and not counted. The count also catches a write that puts back identical
  // bytes, which the hash cannot show.
  size_t writes = 0;
  for (const auto& request : disks_.front()->Requests())
    if (request.op == Fdisk::DiskOp::Write) ++writes;
  EXPECT_EQ(writes, 0u);
  EXPECT_EQ(Hash(path), before);
}

TEST_F(ForeignComputerTest, TheCopyTakesAMountPointSetOfItsOwn) {
  AddImage("a.img");
  Open();
  const Fdisk::MountPoint held(u"D:\\");
  // Allocated before Copy(), so the copy's set has to start with D:. E: is allocated on the copy
  // afterwards and must not show up on the source.
  computer_->GetMountPointManager()->Allocate(held);
  Copy();
  auto& foreignCopy = dynamic_cast<Fdisk::ForeignComputerImplVirtual&>(*copy_);
  const WiseObject<Fdisk::MountPointManager>& own = foreignCopy.GetMountPointManager();
  ASSERT_TRUE(own);
  EXPECT_NE(own.get(), computer_->GetMountPointManager().get());
  EXPECT_TRUE(own->IsAllocated(held));
  own->Allocate(Fdisk::MountPoint(u"E:\\"));
  EXPECT_FALSE(computer_->GetMountPointManager()->IsAllocated(Fdisk::MountPoint(u"E:\\")));
}

TEST_F(ForeignComputerTest, AComputerWithoutAReaderHasNoDisks) {
  // Reset before Open(), so the constructor and Reload() both work with a null reader. AddImage()
  // must not be called in this test, because it dereferences reader_.
  reader_.reset();
  Open();
  EXPECT_EQ(computer_->GetName(), u"");
  EXPECT_TRUE(computer_->GetDisks().empty());
  EXPECT_TRUE(computer_->GetPortions().empty());
}

}  // namespace
