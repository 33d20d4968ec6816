/*
 * Checks a computer object on its own, built over a test stage and filled by hand with portions,
 * devices, disks and groups. The tests cover its first state, virtual copies, lookups by id and by
 * handle, the order of its teardown, requests it does not answer, and its lock. Failures are
 * mostly checked through FdiskErrorCode, which runs a callable and gives the code of the error it
 * raised, or 0 when there was none. Many results rest on ids rising as objects are made and on
 * weak references expiring with their last owner, so the order of declarations and the inner
 * scopes matter.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/property_keys.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/fakes/fake_volume.h"
#include "tests/fakes/listed_portions.h"

namespace {

using Fdisk::InternalID;
using Fdisk::ObjectHandle;
using Fdisk::PortionImpl;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using StageTests::FdiskErrorCode;

using ComputerWithGonePortion = Fakes::ListingWithGonePortion;

class ComputerObjectTest : public ::testing::Test {
 protected:
  // The computers take this stage as a raw pointer. As a fixture member it outlives the computers
  // that the test bodies create as locals.
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
};

TEST_F(ComputerObjectTest, FreshComputerState) {
  Fakes::FakeComputer computer(stage.get());
  const Fdisk::NamedVars::VarContainer& bag = computer.GetProperties();
  // The key is built here from its name and value type; it has to match the entry the computer
  // wrote under the same name.
  const Fdisk::NamedVars::VarKey<InternalID> stageKey("StageID");
  ASSERT_TRUE(bag.Has(stageKey));
  EXPECT_EQ(bag.Get(stageKey), stage->GetId());
  ASSERT_TRUE(bag.Has(Fdisk::ObjectKeys::kComputerID));
  EXPECT_EQ(bag.Get(Fdisk::ObjectKeys::kComputerID), computer.GetId());
  EXPECT_TRUE(computer.GetDevices().empty());
  EXPECT_TRUE(computer.GetPortions().empty());
  EXPECT_TRUE(computer.GetPortionGroups().empty());
  EXPECT_TRUE(computer.GetDisks().empty());
  EXPECT_FALSE(computer.IsRebootRequired());
  EXPECT_EQ(computer.GetComputerName(), computer.GetName());
  // Without a manager the getter returns a reference to nothing, so it must raise an error. The
  // code tells this case from a computer that does not support the request, which gives 0x100401
  // further down.
  computer.SetOSManager(nullptr);
  EXPECT_EQ(FdiskErrorCode([&] { computer.GetOSManager(); }), 0x10047Fu);
}

TEST_F(ComputerObjectTest, VirtualCopyNamesItsOwnStage) {
  Fakes::FakeComputer computer(stage.get());
  WiseObject<StageTests::TestStage> other = StageTests::MakeTestStage();
  std::unique_ptr<Fdisk::ComputerImpl> copy = computer.CreateVirtual(*other);
  const Fdisk::NamedVars::VarKey<InternalID> stageKey("StageID");
  // The stage entry is the one that must change: had the bag been copied unaltered, it would still
  // name the source's stage. The computer id stays, so that the copy can be matched with its
  // source.
  EXPECT_EQ(copy->GetProperties().Get(stageKey), other->GetId());
  EXPECT_EQ(copy->GetProperties().Get(Fdisk::ObjectKeys::kComputerID), computer.GetId());
  EXPECT_EQ(copy->GetId(), computer.GetId());
}

// A kind that binds no volumes of its own: the copy's portions keep their
// source's live volumes, and a portion without one (or whose volume has
// gone) stays unbound.
TEST_F(ComputerObjectTest, AVirtualCopysPortionsKeepTheirSourcesLiveVolumesAndNoOther) {
  const WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(stage.get()));
  const WiseObject<Fdisk::SimpleDisk> device(new Fakes::FakeSimpleDisk());
  const WiseObject<Fdisk::Volume> live(new Fakes::ScriptedVolume(WeakObject<Fdisk::SimpleDisk>(device)));
  // One portion for each case: 0 gets a live volume, 1 never gets one, and 2 gets a volume that is
  // gone before the copy is made.
  std::vector<WiseObject<PortionImpl>> portions;
  for (int i = 0; i < 3; ++i) {
    portions.emplace_back(new PortionImpl(computer.get()));
    computer->AddPortion(portions.back());
  }
  portions[0]->SetVolume(WeakObject<Fdisk::Volume>(live));
  {
    // The portion takes only a weak reference, so the volume dies with this scope and leaves
    // portion 2 with an expired one.
    const WiseObject<Fdisk::Volume> gone(new Fakes::ScriptedVolume(WeakObject<Fdisk::SimpleDisk>(device)));
    portions[2]->SetVolume(WeakObject<Fdisk::Volume>(gone));
  }
  WiseObject<StageTests::TestStage> other = StageTests::MakeTestStage();
  const WiseObject<Fdisk::ComputerImpl> copy(computer->CreateVirtual(*other).release());
  // Indexed like portions. The first entry is the source's own volume object, so a clone of it
  // would fail the comparison.
  const Fdisk::Volume* const expected[] = {live.get(), nullptr, nullptr};
  for (size_t i = 0; i < portions.size(); ++i) {
    // The copies keep their source's ids, which makes the id the way to pair them, while the
    // objects themselves must differ.
    const WiseObject<PortionImpl> copied = copy->FindPortionById(portions[i]->GetId()).Lock();
    ASSERT_TRUE(copied);
    EXPECT_NE(copied.get(), portions[i].get());
    EXPECT_EQ(copied->GetVolume().Lock().get(), expected[i]) << "portion " << i;
    // GetVolume().Lock() gives null for an expired reference and for none at all. HasVolume is
    // checked as well, so that portion 2 has to agree with portion 1, which never had a volume.
    EXPECT_EQ(copied->HasVolume(), expected[i] != nullptr) << "portion " << i;
  }
}

TEST_F(ComputerObjectTest, RebootFlagIsSafeAcrossThreads) {
  Fakes::FakeComputer computer(stage.get());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Threads 0 and 2 write the flag while 1 and 3 read it. The values read are not checked, as
      // either is right while writers run.
      for (int i = 0; i < 20000; ++i) {
        if (t % 2 == 0)
          computer.SetRebootRequired(i % 2 == 0);
        else
          (void)computer.IsRebootRequired();
      }
    });
  // All threads must have ended before the checks below, or a late writer could change the flag
  // between a set and its read.
  for (std::thread& thread : threads) thread.join();
  computer.SetRebootRequired(true);
  EXPECT_TRUE(computer.IsRebootRequired());
  computer.SetRebootRequired(false);
  EXPECT_FALSE(computer.IsRebootRequired());
}

TEST_F(ComputerObjectTest, LookupsByIdAndHandle) {
  Fakes::FakeComputer computer(stage.get());
  WiseObject<PortionImpl> first(new PortionImpl(&computer));
  WiseObject<PortionImpl> second(new PortionImpl(&computer));
  WiseObject<Fdisk::DeviceImpl> device(new Fdisk::DeviceImpl(&computer));
  WiseObject<Fdisk::DiskImpl> disk(new Fdisk::DiskImpl(&computer));
  WiseObject<Fdisk::PortionGroupImpl> group(new Fdisk::PortionGroupImpl(&computer));
  computer.AddPortion(first);
  computer.AddPortion(second);
  computer.AddDevice(device);
  computer.AddDisk(disk);
  computer.AddPortionGroup(group);

  // Of the two portions the second is looked up by id and the first by handle, so an answer that
  // merely takes the first entry fails on the id lookup.
  EXPECT_EQ(computer.FindPortionById(second->GetId()).Lock().get(), second.get());
  EXPECT_EQ(computer.FindDeviceById(device->GetId()).Lock().get(), device.get());
  EXPECT_EQ(computer.FindDiskById(disk->GetId()).Lock().get(), disk.get());
  EXPECT_EQ(computer.FindPortionGroupById(group->GetId()).Lock().get(), group.get());
  EXPECT_EQ(computer.FindPortion(first->GetHandle()).Lock().get(), first.get());
  EXPECT_EQ(computer.FindDevice(device->GetHandle()).Lock().get(), device.get());
  EXPECT_EQ(computer.FindDisk(disk->GetHandle()).Lock().get(), disk.get());
  EXPECT_EQ(computer.FindPortionGroup(group->GetHandle()).Lock().get(), group.get());

  // Absent keys answer empty references, never an error.
  const InternalID absent = Fdisk::NewInternalID();
  // It has a valid handle but was never added to the computer, so the lookup must search the table
  // and find no match.
  PortionImpl stranger(nullptr);
  // The inner checks compare Block() with null because that tells a reference that never had an
  // object from one whose object has gone; expired() is true for both. The outer check for 0
  // proves that none of the lookups raised an error.
  EXPECT_EQ(FdiskErrorCode([&] {
              EXPECT_EQ(computer.FindPortionById(absent).Block(), nullptr);
              EXPECT_EQ(computer.FindDeviceById(absent).Block(), nullptr);
              EXPECT_EQ(computer.FindDiskById(absent).Block(), nullptr);
              EXPECT_EQ(computer.FindPortionGroupById(absent).Block(), nullptr);
              EXPECT_EQ(computer.FindPortion(stranger.GetHandle()).Block(), nullptr);
              EXPECT_EQ(computer.FindDevice(ObjectHandle()).Block(), nullptr);
            }),
            0u);
}

TEST_F(ComputerObjectTest, HandleLookupStopsAtAGoneEntry) {
  WiseObject<ComputerWithGonePortion> computer(new ComputerWithGonePortion(stage.get()));
  // The gone entry sorts before the live one, which would match.
  computer->goneId = Fdisk::NewInternalID();
  WiseObject<PortionImpl> live(new PortionImpl(computer.get()));
  computer->AddPortion(live);
  // The id is drawn before the live portion is made, so it is the lower one. If this order did not
  // hold, the search could reach the live entry first and the next check would prove nothing.
  ASSERT_LT(computer->goneId, live->GetId());
  // A search by handle has to look into each entry in turn, and it raises an error at one it
  // cannot lock instead of passing over it to the match behind.
  EXPECT_EQ(FdiskErrorCode([&] { computer->FindPortion(live->GetHandle()); }), 0x101C01u);
  // By id the gone entry is an expired reference, not an error.
  EXPECT_TRUE(computer->FindPortionById(computer->goneId).expired());
  EXPECT_EQ(computer->FindPortionById(live->GetId()).Lock().get(), live.get());
}

TEST_F(ComputerObjectTest, LookupsThroughTheComputerReference) {
  WeakObject<Fdisk::ComputerImpl> weak;
  InternalID id;
  {
    // The computer and the portion are owned only inside this scope. Past its end weak is expired,
    // while id keeps its value for the calls below.
    WiseObject<Fdisk::ComputerImpl> computer(new Fakes::FakeComputer(stage.get()));
    WiseObject<PortionImpl> portion(new PortionImpl(computer.get()));
    computer->AddPortion(portion);
    id = portion->GetId();
    weak = computer;
    EXPECT_EQ(Fdisk::FindPortionById(weak, id).Lock().get(), portion.get());
    EXPECT_EQ(Fdisk::FindPortion(weak, portion->GetHandle()).Lock().get(), portion.get());
  }
  // A gone computer is an error for all eight lookups, whatever key they get; this differs from an
  // absent key on a live computer, which answers an empty reference.
  const uint32_t kGone = 0x101C05;
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::FindPortionById(weak, id); }), kGone);
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::FindDeviceById(weak, id); }), kGone);
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::FindPortionGroupById(weak, id); }), kGone);
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::FindDiskById(weak, id); }), kGone);
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::FindPortion(weak, ObjectHandle()); }), kGone);
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::FindDevice(weak, ObjectHandle()); }), kGone);
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::FindPortionGroup(weak, ObjectHandle()); }), kGone);
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::FindDisk(weak, ObjectHandle()); }), kGone);
}

}  // namespace

namespace {

using Log = std::vector<std::string>;

// Records its own destruction and, at that moment, asks the computer for its manager. The computer
// reference must still be usable then, which holds when the computer's own teardown destroys the
// manager.
class LoggedManager : public Fdisk::OSManagerImpl {
 public:
  LoggedManager(Log& log, Fdisk::ComputerImpl& computer) : log_(log), computer_(computer) {}
  // The expected answer is error 0x10047F, logged as "systems". If the computer still handed out
  // the manager being destroyed, the other text would be logged and the comparison of the whole
  // log would fail.
  ~LoggedManager() override {
    // While the manager goes the computer already has none.
    log_.push_back(StageTests::FdiskErrorCode([&] { computer_.GetOSManagerImpl(); }) == 0x10047Fu
                       ? "systems"
                       : "systems while installed");
  }

 private:
  Log& log_;
  Fdisk::ComputerImpl& computer_;
};

// Adds a log entry to the destruction of any model object whose constructor takes the computer.
// The entry is written before Base's destructor runs, so it marks the start of the object's end.
// The log and the name are not owned and must outlive the object.
template <class Base>
class Logged : public Base {
 public:
  Logged(Log& log, const char* name, Fdisk::ComputerImpl* computer) : Base(computer), log_(log), name_(name) {}
  ~Logged() override { log_.push_back(name_); }

 private:
  Log& log_;
  const char* name_;
};

// Overrides just enough of the interface to be created. GetOSManager and GetComputerName are left
// to the base class, whose default answers are what the test wants to see.
class BareComputer : public Fdisk::Computer {
 public:
  std::u16string GetName() const override { return u"bare"; }
  PortionGroupHandleMap EnumeratePortionGroups() const override { return {}; }
  Fdisk::ObjectHandle GetHandle() const override { return Fdisk::ObjectHandle(); }
  Fdisk::PersistentID GetPersistentID() const override { return Fdisk::PersistentID(); }
  const Fdisk::NamedVars::VarContainer& GetProperties() const override { return bag; }
  Fdisk::NamedVars::VarContainer& GetProperties() override { return bag; }
  Fdisk::NamedVars::VarContainer bag;
};

TEST(ComputerTeardownTest, SystemsFirstThenGroupsPortionsDevices) {
  // Declared ahead of the inner scope because the destructors that run at its end still write to
  // it.
  Log log;
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  {
    Fakes::FakeComputer computer(stage.get());
    computer.SetOSManager(std::unique_ptr<Fdisk::OSManagerImpl>(new LoggedManager(log, computer)));
    // The objects are passed as temporaries, which leaves the computer as their owner. A reference
    // kept by the test would delay the destructor past the teardown and change the log.
    computer.AddDevice(WiseObject<Fdisk::DeviceImpl>(new Logged<Fdisk::DeviceImpl>(log, "device", &computer)));
    computer.AddPortion(WiseObject<PortionImpl>(new Logged<PortionImpl>(log, "portion", &computer)));
    computer.AddPortionGroup(
        WiseObject<Fdisk::PortionGroupImpl>(new Logged<Fdisk::PortionGroupImpl>(log, "group", &computer)));
  }
  EXPECT_EQ(log, (Log{"systems", "group", "portion", "device"}));
}

TEST(ComputerRequestsTest, UnansweredRequestsAreNotImplemented) {
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  Fakes::FakeComputer computer(stage.get());
  Fdisk::ComputerIoctlBase request;
  // Ioctl reports through its return value: the inner check sees the code 0x100401, the outer one
  // that no error was raised. The getters below have no error to return and raise the same code
  // instead.
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { EXPECT_EQ(computer.Ioctl(&request).Code(), 0x100401u); }), 0u);
  BareComputer bare;
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { bare.GetOSManager(); }), 0x100401u);
  // The cast selects the const overload, which a call on the non-const object would never reach.
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { static_cast<const BareComputer&>(bare).GetOSManager(); }), 0x100401u);
  EXPECT_EQ(bare.GetComputerName(), u"bare");
}

}  // namespace

namespace {

TEST(ComputerLockTest, ExclusiveHolderKeepsOtherThreadsOutButNotItsOwn) {
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  Fakes::FakeComputer computer(stage.get());
  WiseObject<PortionImpl> portion(new PortionImpl(&computer));

  // The lock is tied to the thread that took it, and the returned holder is what must be given
  // back to release it.
  Fdisk::ComputerImpl::LockHolder* holder = computer.LockExclusive();
  // The holder's thread may read and change the tables again.
  computer.AddPortion(portion);
  EXPECT_EQ(computer.FindPortionById(portion->GetId()).Lock().get(), portion.get());
  // Shared locking inside one's own exclusive lock must not wait, or the thread would block on
  // itself. The nested holder is released first, and the reader below shows that the exclusive
  // lock survives this.
  Fdisk::ComputerImpl::LockHolder* nested = computer.LockShared();
  Fdisk::ComputerImpl::UnlockShared(nested);

  std::atomic<bool> read(false);
  std::thread reader([&] {
    (void)computer.GetPortions();
    // Set only once GetPortions has returned, so false means that the reader has not got past the
    // lock.
    read = true;
  });
  // Gives the reader time to start and reach the lock. While the lock holds, no delay however long
  // can make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(read.load());
  // Has to come before the join: the reader waits for this lock, and joining first would hang both
  // threads.
  Fdisk::ComputerImpl::UnlockExclusive(holder);
  reader.join();
  EXPECT_TRUE(read.load());
}

}  // namespace
