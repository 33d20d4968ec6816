// What clients and the file-system layer see of a device: the kinds told
// apart by the client visitor, the file-system holder and the I/O provider
// of the whole device, and the master's handlers reached from a disk device.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/master.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/io_provider.h"
#include "engine/model/device.h"
#include "engine/model/device_kinds.h"
#include "tests/engine/model/device_test_rig.h"
#include "tests/fakes/fake_layout_ids.h"
#include "tests/fakes/fake_platform_computer.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using Fdisk::IOAccessMode::ID;

using DeviceTests::DiskRig;
using DeviceTests::kMediaError;

// Lies inside the two-sector read that starts at sector 4, but is not its first sector, so a
// report of the start sector would be noticed.
constexpr uint64_t kBadSector = 5;

// Answers every question it is asked with `answer` and remembers it.
class ScriptedHost : public Fdisk::CallbacksBundle {
 public:
  // Expects biosNumber and answer to point to values. Returning true marks the question as
  // handled, with the reply left in answer.
  bool OnDeviceLockError(const Fdisk::Callback::DeviceLockErrorInfo& info) override {
    lockBios.push_back(*info.biosNumber);
    *info.answer = static_cast<int>(answer);
    return true;
  }
  // Declines the question: nothing is recorded and the answer is left as it was.
  bool OnVolumeLockError(const Fdisk::Callback::VolumeLockErrorInfo&) override { return false; }
  // The error may be null and is then recorded as code 0. The three lists grow together, so equal
  // positions describe the same question.
  bool OnDeviceIOError(const Fdisk::Callback::DeviceIOErrorInfo& info) override {
    ioBios.push_back(*info.biosNumber);
    ioSectors.push_back(info.sector);
    ioCodes.push_back(info.error != nullptr ? info.error->Code() : 0u);
    *info.answer = answer;
    return true;
  }
  // Can be changed between calls, as the handler reads it at the moment it is asked.
  uint32_t answer = 1;
  std::vector<int> lockBios;
  std::vector<int> ioBios;
  std::vector<uint64_t> ioSectors;
  std::vector<uint32_t> ioCodes;
};

// Returns 0 when nothing is thrown, so a nonzero expectation also proves that the call threw. An
// exception that is not a Common::Error passes through and fails the test.
uint32_t ThrownCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

// --- the client visitor -----------------------------------------------------------

// Names the kind it was shown, and whether it came through the const form.
class KindNamer : public Fdisk::Device::Visitor {
 public:
  void Visit(Fdisk::DiskDevice&) override { seen = "disk"; }
  void Visit(const Fdisk::DiskDevice&) override { seen = "const disk"; }
  void Visit(Fdisk::RaidDevice&) override { seen = "raid"; }
  void Visit(const Fdisk::RaidDevice&) override { seen = "const raid"; }
  void Visit(Fdisk::MissingDevice&) override { seen = "missing"; }
  void Visit(const Fdisk::MissingDevice&) override { seen = "const missing"; }
  std::string seen = "nothing";
};

// The factory takes the rig because disk devices are given a weak reference to its disk, so the
// caller must keep the rig for as long as it uses the device.
struct VisitCase {
  const char* name;
  std::function<WiseObject<Fdisk::DeviceImpl>(DiskRig&)> make;
  const char* kind;
};

// The expected kind differs from the case name in one entry: the archive device has no Visit
// overload of its own and must show itself as "disk".
std::vector<VisitCase> VisitCases() {
  return {
      {"disk",
       [](DiskRig& rig) {
         // Static, so that the host still exists after this lambda has returned the device built
         // with it.
         static ScriptedHost host;
         return WiseObject<Fdisk::DeviceImpl>(
             new Fdisk::DiskDeviceImpl(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk), host));
       },
       "disk"},
      {"raid",
       [](DiskRig&) {
         return WiseObject<Fdisk::DeviceImpl>(new Fdisk::RaidDeviceImpl(
             nullptr,
             std::unique_ptr<Fdisk::LocationImpl>(
                 new Fakes::FakeMdLocation({Fakes::Extent(Fdisk::ObjectHandle(), 0, 8)})),
             7));
       },
       "raid"},
      {"missing",
       [](DiskRig&) {
         return WiseObject<Fdisk::DeviceImpl>(new Fdisk::MissingDeviceImpl(nullptr, 0x10, 3, Common::Guid()));
       },
       "missing"},
      {"archive",
       [](DiskRig& rig) {
         return WiseObject<Fdisk::DeviceImpl>(
             new Fdisk::ArchiveFakeDeviceImpl(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk), "arc", 2));
       },
       "disk"},
  };
}

TEST(DeviceFaces, EachKindIsVisitedAsItsClientFaceInBothConstnesses) {
  for (const VisitCase& c : VisitCases()) {
    SCOPED_TRACE(c.name);
    // Declared before the device, so the device is destroyed first and its disk is there
    // throughout.
    DiskRig rig;
    const WiseObject<Fdisk::DeviceImpl> device = c.make(rig);
    Fdisk::Device& face = *device;
    KindNamer namer;
    face.Accept(namer);
    EXPECT_EQ(namer.seen, c.kind);
    // The same namer is used again, so this visit must overwrite the text of the first. For the
    // archive case seen goes from "disk" to "const disk".
    static_cast<const Fdisk::Device&>(face).Accept(namer);
    EXPECT_EQ(namer.seen, std::string("const ") + c.kind);
  }

  // A device of no kind visits nothing.
  Fdisk::DeviceImpl plain(nullptr);
  KindNamer namer;
  static_cast<Fdisk::Device&>(plain).Accept(namer);
  EXPECT_EQ(namer.seen, "nothing");
}

TEST(DeviceFaces, TheClientFacesAnswerWhatTheirKindKeeps) {
  DiskRig rig;
  rig.disk->GetProperties().Set(Fdisk::NamedVars::VarKey<int>("BIOS_NUMBER"), 0x80);
  ScriptedHost host;
  WiseObject<Fdisk::DiskDeviceImpl> disk(
      new Fdisk::DiskDeviceImpl(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk), host));
  Fdisk::DiskDevice& diskFace = *disk;
  // Compares addresses: the face must hand out the disk's own property set, not an equal copy.
  EXPECT_EQ(&diskFace.GetDiskProperties(), &rig.disk->GetProperties());
  EXPECT_FALSE(static_cast<Fdisk::Device&>(diskFace).HasPlatformMark());
  EXPECT_EQ(disk->IsSinglePartitionMedium(), rig.disk->IsSinglePartitionMedium());
  // Without its disk the device cannot answer.
  Fdisk::DiskDeviceImpl bare(nullptr);
  // Built without a disk, so there is nothing to pass the question on to, and the device throws
  // where a guessed false would hide the problem.
  EXPECT_EQ(ThrownCode([&] { bare.IsSinglePartitionMedium(); }), 0x10047Fu);

  // The backing record goes through the client face unchanged.
  Fdisk::Device::Backing backing;
  // Sets one flag and leaves valid at its default of false. Reading back true and false shows that
  // the two are kept as given and not merged.
  backing.enabled = true;
  static_cast<Fdisk::Device&>(diskFace).SetBacking(backing);
  EXPECT_TRUE(static_cast<Fdisk::Device&>(diskFace).GetBacking().enabled);
  EXPECT_FALSE(static_cast<Fdisk::Device&>(diskFace).GetBacking().valid);

  Fdisk::RaidDeviceImpl raid(
      nullptr,
      std::unique_ptr<Fdisk::LocationImpl>(new Fakes::FakeMdLocation({Fakes::Extent(Fdisk::ObjectHandle(), 0, 8)})),
      7);
  const Fdisk::RaidDevice& raidFace = raid;
  // An assertion that stops the test, because the next line dereferences the pointer.
  ASSERT_NE(raidFace.GetComplexLocation(), nullptr);
  EXPECT_EQ(raidFace.GetComplexLocation()->GetType(), 0x20u);

  Fdisk::MissingDeviceImpl missing(nullptr, 0x10, 3, Common::Guid());
  // The 0x10 passed as the second constructor argument comes back as the scheme type.
  EXPECT_EQ(static_cast<const Fdisk::MissingDevice&>(missing).GetSchemeType(), 0x10u);
  EXPECT_FALSE(missing.IsSinglePartitionMedium());
  EXPECT_FALSE(raid.IsSinglePartitionMedium());

  // Each kind answers a sector device through the client face too.
  EXPECT_TRUE(static_cast<const Fdisk::Device&>(missing).GetSimpleDisk(ID::Unlocked));
  EXPECT_FALSE(static_cast<const Fdisk::Device&>(missing).GetSimpleDisk(static_cast<ID>(2)));
}

TEST(DeviceFaces, ADiskDeviceIsOnlineWhenItsDiskIs) {
  DiskRig rig;
  ScriptedHost host;
  Fdisk::DiskDeviceImpl device(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk), host);
  // Its own property does not count; the disk's answer does.
  device.GetProperties().Set(Fdisk::NamedVars::VarKey<bool>("DiskOffline"), true);
  EXPECT_TRUE(device.IsOnline());
  EXPECT_EQ(device.IsOnline(), rig.disk->IsOnline());
}

// --- the file-system holder ---------------------------------------------------------

TEST(DeviceFaces, TheHolderIsKeptAndItsCopyGoesToTheVirtualDevice) {
  Fdisk::MissingDeviceImpl device(nullptr, 0x10, 3, Common::Guid());
  // A missing holder shows as an exception, not as an empty reference, so callers cannot test the
  // result for null.
  EXPECT_EQ(ThrownCode([&] { device.GetFileSystemHolder(); }), 0x10047Fu);
  // A copy of a device without a holder has none either.
  const WiseObject<Fdisk::DeviceImpl> bareCopy = device.CopyFor(nullptr);
  EXPECT_EQ(ThrownCode([&] { bareCopy->GetFileSystemHolder(); }), 0x10047Fu);

  WiseObject<Fdisk::FS::Holder> holder(new Fdisk::FS::Holder());
  // Three different values, so that a copy that mixed up begin, end and extra would fail the
  // checks below.
  holder->SetRange(63, 2048, 9);
  device.SetFileSystemHolder(holder);
  EXPECT_EQ(device.GetFileSystemHolder().get(), holder.get());

  const WiseObject<Fdisk::DeviceImpl> copy = device.CopyFor(nullptr);
  // The copy was made after the holder was set. Its holder must be another object with the same
  // range, so the checks cover both identity and content.
  const WiseObject<Fdisk::FS::Holder> copied = copy->GetFileSystemHolder();
  EXPECT_NE(copied.get(), holder.get()) << "the virtual device gets a holder of its own";
  EXPECT_EQ(copied->GetRange().begin, 63u);
  EXPECT_EQ(copied->GetRange().end, 2048u);
  EXPECT_EQ(copied->GetRange().extra, 9u);

  // A later holder replaces the first.
  WiseObject<Fdisk::FS::Holder> second(new Fdisk::FS::Holder());
  device.SetFileSystemHolder(second);
  EXPECT_EQ(device.GetFileSystemHolder().get(), second.get());
}

// --- the I/O provider of the whole device -------------------------------------------

TEST(DeviceFaces, TheProviderLocksForChangingModesAndReadsOnlyOtherwise) {
  DiskRig rig;
  ScriptedHost host;
  WiseObject<Fdisk::DiskDeviceImpl> device(
      new Fdisk::DiskDeviceImpl(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk), host));
  const WiseObject<Fdisk::FS::IOProvider> provider = device->CreateIOProvider();
  ASSERT_TRUE(provider);
  // The provider covers the whole device, so its data and its partition both start at 0, and there
  // is no file system to hint at.
  EXPECT_EQ(provider->GetDataOffset(), 0u);
  EXPECT_EQ(provider->GetPartitionStart(), 0u);
  EXPECT_EQ(provider->GetFileSystemHint(), 0u);

  struct ModeCase {
    uint32_t mode;
    bool locks;
  };
  // Modes 1 to 3 take the lock. Mode 0 and the values above 3 must give a read-only view without
  // locking, so an unknown mode cannot lead to writes.
  const ModeCase cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}, {0xFFFFFFFF, false}};
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.mode);
    // The platform's counters run on across the cases, so each case compares differences and not
    // totals.
    const int locksBefore = rig.platform->lockCalls;
    const int unlocksBefore = rig.platform->unlockCalls;
    // The cast keeps the low byte: mode 3 fills with 0x43, and mode 0xFFFFFFFF wraps round to
    // 0x3F.
    std::vector<uint8_t> buffer(512, static_cast<uint8_t>(0x40 + c.mode));
    {
      // The view lives in an inner block because releasing it is what gives the lock back. The
      // unlock count is therefore checked after the block ends.
      const WiseObject<Fdisk::SimpleDisk> sectors = provider->Open(c.mode);
      ASSERT_TRUE(sectors);
      EXPECT_EQ(rig.platform->lockCalls - locksBefore, c.locks ? 1 : 0);
      // Without the lock a write must fail with 0x100402, while the read that follows succeeds in
      // every listed mode.
      EXPECT_EQ(sectors->IoOp(DiskOp::Write, 2, buffer.data(), 1).Code(), c.locks ? 0u : 0x100402u);
      EXPECT_EQ(sectors->IoOp(DiskOp::Read, 1, buffer.data(), 1).Code(), 0u);
    }
    EXPECT_EQ(rig.platform->unlockCalls - unlocksBefore, c.locks ? 1 : 0);
  }
}

TEST(DeviceFaces, TheProviderOfAGoneDeviceAnswersAnOfflineViewOfItsSectors) {
  DiskRig rig;
  ScriptedHost host;
  // Declared outside the block, so it outlives the device. The provider does not keep the device
  // alive; the rig keeps the disk, so what is gone here is the device alone.
  WiseObject<Fdisk::FS::IOProvider> provider;
  {
    WiseObject<Fdisk::DiskDeviceImpl> device(
        new Fdisk::DiskDeviceImpl(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk), host));
    provider = device->CreateIOProvider();
  }
  // Includes 1 and 3, which take the lock while the device exists.
  for (uint32_t mode : {0u, 1u, 3u}) {
    SCOPED_TRACE(mode);
    // Open itself does not fail for a gone device. The error comes from the operations on the
    // view, so a caller has to check those results.
    const WiseObject<Fdisk::SimpleDisk> sectors = provider->Open(mode);
    ASSERT_TRUE(sectors);
    std::vector<uint8_t> buffer(512, 0x77);
    const Common::Error read = sectors->IoOp(DiskOp::Read, 1, buffer.data(), 1);
    EXPECT_EQ(read.Code(), 0x100403u);
    EXPECT_EQ(read.Text(), u"I/O object 'SimpleDisk' is offline.");
    EXPECT_EQ(sectors->IoOp(DiskOp::Write, 1, buffer.data(), 1).Code(), 0x100403u);
    EXPECT_EQ(buffer[0], 0x77);
  }
  // Even the changing modes must not reach the platform's lock once the device is gone.
  EXPECT_EQ(rig.platform->lockCalls, 0);
}

TEST(DeviceFaces, AProviderNeedsTheDevicesOwnStrongReference) {
  // Not held by an engine pointer: no self reference to hand the provider.
  Fdisk::MissingDeviceImpl loose(nullptr, 0x10, 3, Common::Guid());
  // Caught by hand instead of through ThrownCode because the exception type is checked as well as
  // its code.
  try {
    loose.CreateIOProvider();
    FAIL() << "made a provider without the device's self reference";
  } catch (const Fdisk::BadWeakPtr& error) {
    EXPECT_EQ(error.Code(), 0x100C01u);
  }

  // Kinds without sectors of their own hand the file-system layer an empty
  // device that takes no lock.
  WiseObject<Fdisk::MissingDeviceImpl> held(new Fdisk::MissingDeviceImpl(nullptr, 0x10, 3, Common::Guid()));
  // Mode 3 would lock a disk device. The provider is a temporary that ends with this statement, so
  // the view has to stand without it.
  const WiseObject<Fdisk::SimpleDisk> sectors = held->CreateIOProvider()->Open(3);
  ASSERT_TRUE(sectors);
  EXPECT_EQ(sectors->GetSectorSize(), 0u);
  EXPECT_EQ(sectors->GetMaxAbsSector(), 0u);
}

// --- the master's handlers ----------------------------------------------------------

class MasterHandlersTest : public ::testing::Test {
 protected:
  // Destroys a master left over from an earlier test first, so the handlers start from a new one.
  // The host is registered from the thread that runs the test, which matters because handlers are
  // looked up by thread.
  void SetUp() override {
    Fdisk::DestroyMaster();
    master = Fdisk::GetMaster();
    ASSERT_NE(master, nullptr);
    master->AddCallbacks(&host);
  }
  void TearDown() override {
    // The master is null if SetUp stopped early, and the instance may already be destroyed.
    // Otherwise the host must be removed first, since the master was given a plain pointer to it.
    if (master != nullptr && Fdisk::MasterImpl::Instance() != nullptr) master->RemoveCallbacks(&host);
    Fdisk::DestroyMaster();
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the fake platform is in
  // place whenever this fixture makes or destroys the master.
  Fakes::ScopedFakeLocalPlatform localPlatform;
  Fdisk::Master* master = nullptr;
  ScriptedHost host;
};

TEST_F(MasterHandlersTest, ALockFailureReachesTheHandlerTheThreadRegistered) {
  DiskRig rig;
  rig.disk->GetProperties().Set(Fdisk::NamedVars::VarKey<int>("BIOS_NUMBER"), 0x81);
  // No host is passed here, unlike in the tests above, so the device's questions go through the
  // master to the registered handler.
  WiseObject<Fdisk::DiskDeviceImpl> device(new Fdisk::DiskDeviceImpl(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk)));
  rig.platform->lockError = 0x120005;
  host.answer = 1;
  // With answer 1 the caller gets the platform's own lock error back, and the handler has seen
  // BIOS number 0x81.
  EXPECT_EQ(device->LockDevice().Code(), 0x120005u);
  EXPECT_EQ(host.lockBios, std::vector<int>{0x81});

  // The virtual copy asks with the BIOS number the disk has now.
  rig.disk->GetProperties().Set(Fdisk::NamedVars::VarKey<int>("BIOS_NUMBER"), 0x82);
  const WiseObject<Fdisk::DeviceImpl> copy = device->CopyFor(nullptr);
  {
    // The lock still fails, so the handler is asked a second time, yet a view is returned. The
    // failure does not turn into an empty reference.
    const WiseObject<Fdisk::SimpleDisk> locked = copy->GetSimpleDisk(ID::Locked);
    ASSERT_TRUE(locked);
  }
  EXPECT_EQ(host.lockBios, (std::vector<int>{0x81, 0x82}));

  // A handler of another thread is not asked: the answer stays 0.
  master->RemoveCallbacks(&host);
  const Common::Error unanswered = device->LockDevice();
  // An unanswered question gives a code of its own, not the platform's 0x120005. The list stays at
  // two entries, which shows that the host was not called.
  EXPECT_EQ(unanswered.Code(), 0x101801u);
  EXPECT_EQ(host.lockBios.size(), 2u);
}

TEST_F(MasterHandlersTest, AnIOErrorOfTheDiskReachesTheHandlerWithSectorAndBiosNumber) {
  DiskRig rig;
  rig.sectors->badSector = kBadSector;
  rig.disk->GetProperties().Set(Fdisk::NamedVars::VarKey<int>("BIOS_NUMBER"), 0x80);
  WiseObject<Fdisk::DiskDeviceImpl> device(new Fdisk::DiskDeviceImpl(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk)));
  const WiseObject<Fdisk::SimpleDisk> view = device->GetSimpleDisk(ID::Unlocked);
  std::vector<uint8_t> buffer(4 * 512, 0);

  host.answer = 0;  // fail
  // Reads sectors 4 and 5. Sector 4 is good and 5 is bad, so the handler must be told 5, not the
  // start of the request.
  EXPECT_EQ(view->IoOp(DiskOp::Read, 4, buffer.data(), 2).Code(), kMediaError);
  // Stops the test on an empty list, because calling back() on an empty vector is undefined.
  // Checking the last entry allows for more than one question during the read.
  ASSERT_FALSE(host.ioSectors.empty());
  EXPECT_EQ(host.ioSectors.back(), kBadSector);
  EXPECT_EQ(host.ioBios.back(), 0x80);
  EXPECT_EQ(host.ioCodes.back(), kMediaError);
}

// The fixture has a master in place, so 0x101C06 can be put down to the disk. A missing master
// gives 0x10047F, as the next test shows.
TEST_F(MasterHandlersTest, AGoneDiskFailsBeforeTheMasterIsAsked) {
  WeakObject<Fdisk::DiskImpl> gone;
  {
    DiskRig rig;
    // The weak reference is taken inside the block. The rig's end releases the disk, so gone has
    // expired by the time the constructor gets it.
    gone = WeakObject<Fdisk::DiskImpl>(rig.disk);
  }
  EXPECT_EQ(ThrownCode([&] { Fdisk::DiskDeviceImpl device(nullptr, gone); }), 0x101C06u);
}

// Uses no fixture, as SetUp would make a master. The disk itself is alive here, which leaves the
// missing master as the reason for the failure.
TEST(MasterHandlers, WithoutAMasterADiskDeviceCannotBeMade) {
  Fdisk::DestroyMaster();
  // Instance reports the current master without making one, whereas GetMaster would create it and
  // spoil the test.
  ASSERT_EQ(Fdisk::MasterImpl::Instance(), nullptr);
  DiskRig rig;
  EXPECT_EQ(ThrownCode([&] { Fdisk::DiskDeviceImpl device(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk)); }),
            0x10047Fu);
}

TEST(MasterHandlers, HandlersThatOutliveTheMasterLeaveTheQuestionUnanswered) {
  DiskRig rig;
  ScriptedHost host;
  // Declared outside the block so that the device, made while a master existed, is still there
  // after that master is destroyed.
  WiseObject<Fdisk::DiskDeviceImpl> device;
  {
    Fakes::ScopedFakeLocalPlatform localPlatform;
    Fdisk::DestroyMaster();
    Fdisk::Master* master = Fdisk::GetMaster();
    master->AddCallbacks(&host);
    device = WiseObject<Fdisk::DiskDeviceImpl>(new Fdisk::DiskDeviceImpl(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk)));
    master->RemoveCallbacks(&host);
    // The master goes while the fake platform is still in scope, the same order the fixture keeps.
    Fdisk::DestroyMaster();
  }
  // Set after the master is gone, so the question first arises when nobody is left to pass it on.
  rig.platform->lockError = 0x120005;
  const Common::Error failed = device->LockDevice();
  // The same code as when no handler is registered: a lost master counts as an unanswered question
  // and does not crash or throw.
  EXPECT_EQ(failed.Code(), 0x101801u);
  EXPECT_TRUE(host.lockBios.empty());
}

}  // namespace
