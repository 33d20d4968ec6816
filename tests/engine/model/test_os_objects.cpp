// What the operating-system objects answer of the disks they see online and
// of their mount points, on the real and the virtual stage; and the opener of
// the running system's registry, which this platform refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <typeinfo>
#include <memory>
#include <string>
#include <vector>

#include "boot/os/os_objects.h"
#include "common/text.h"
#include "engine/core/base/handle_registry.h"
#include "engine/model/disk.h"
#include "engine/model/mount_point_storage.h"
#include "engine/model/portion.h"
#include "engine/schemes/ps_os_restrictions.h"
#include "engine/platform/win_registry_online.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_layout_ids.h"
#include "tests/fakes/fake_mount_points.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::OperatingSystemImpl;
using Fdisk::WiseObject;

constexpr uint32_t kWindows7 = 20;
constexpr uint32_t kLinux = 33;
constexpr uint32_t kMedia = 51;

// A disk whose own change of state is scripted.
class ScriptedDisk : public Fdisk::DiskImpl {
 public:
  using DiskImpl::DiskImpl;
  Common::Error SetOnline(bool online) override {
    asked.push_back(online);
    return refusal == 0 ? Common::Error() : Common::Error(COMMON_LINE_TAG, refusal, u"Cannot make online missing disks.");
  }
  std::vector<bool> asked;
  uint32_t refusal = 0;
};

class OsObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = StageTests::MakeTestStage();
    computer_ = WiseObject<Fakes::FakeComputer>(new Fakes::FakeComputer(stage_.get()));
    disk_ = WiseObject<ScriptedDisk>(new ScriptedDisk(computer_.get()));
    other_ = WiseObject<ScriptedDisk>(new ScriptedDisk(computer_.get()));
  }
  void TearDown() override { Fdisk::Detail::SetMountPointReaderMaker(nullptr); }

  static Fdisk::OperatingSystemDescription Described(uint32_t kind) {
    return Fdisk::OperatingSystemDescription(u"system", {Fdisk::InternalID(), u"\\windows"}, Fdisk::InternalID(), kind,
                                             {}, false);
  }
  WiseObject<OperatingSystemImpl> Offline(uint32_t kind) {
    return WiseObject<OperatingSystemImpl>(new Fdisk::OperatingSystemOfflineOsReal(computer_.get(), Described(kind)));
  }
  WiseObject<OperatingSystemImpl> Active(uint32_t kind) {
    return WiseObject<OperatingSystemImpl>(new Fdisk::OperatingSystemActiveOsReal(computer_.get(), Described(kind)));
  }
  // Both forms of the question must agree.
  bool Online(OperatingSystemImpl& system, const Fdisk::DiskImpl& disk) {
    const bool byDisk = system.IsDiskOnline(disk);
    EXPECT_EQ(system.IsDiskOnline(disk.GetHandle()), byDisk);
    return byDisk;
  }

  WiseObject<StageTests::TestStage> stage_;
  WiseObject<Fakes::FakeComputer> computer_;
  WiseObject<ScriptedDisk> disk_;
  WiseObject<ScriptedDisk> other_;
};

TEST_F(OsObjectsTest, TheRealStageRecordsTheFlagThenAsksTheDiskAndAnswersTheDisksError) {
  struct Case {
    const char* what;
    std::function<WiseObject<OperatingSystemImpl>()> make;
    uint32_t refusal;
    bool onlineAfterFalse;  // what the system answers after SetDiskOnline(false)
  };
  const std::vector<Case> cases{
      {"an offline Windows", [&] { return Offline(kWindows7); }, 0, false},
      {"the running Windows", [&] { return Active(kWindows7); }, 0, false},
      {"a refusing disk keeps the flag", [&] { return Offline(kWindows7); }, 0x10C004, false},
      {"a system of another kind records nothing", [&] { return Offline(kLinux); }, 0, true},
      {"the bootable media see every disk", [&] { return Active(kMedia); }, 0, true},
      {"a Windows flagged as bootable media, whatever it recorded",
       [&] {
         const WiseObject<OperatingSystemImpl> system = Active(kWindows7);
         system->SetBootableMediaEnvironment(true);
         return system;
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk_->asked.clear();
    disk_->refusal = c.refusal;
    const WiseObject<OperatingSystemImpl> system = c.make();
    EXPECT_TRUE(Online(*system, *disk_)) << "never passed: online";
    EXPECT_EQ(system->SetDiskOnline(*disk_, false).Code(), c.refusal);
    EXPECT_EQ(disk_->asked, std::vector<bool>{false}) << "the disk is always asked";
    EXPECT_EQ(Online(*system, *disk_), c.onlineAfterFalse);
    EXPECT_EQ(system->GetDisksOnline().count(disk_->GetId()), Fdisk::IsWindowsOsKind(system->GetKind()) ? 1u : 0u);
    EXPECT_TRUE(Online(*system, *other_));
    ASSERT_TRUE(system->SetDiskOnline(*disk_, true).Code() == c.refusal);
    EXPECT_TRUE(Online(*system, *disk_));
  }
}

TEST_F(OsObjectsTest, AVirtualCopyRecordsOnlyAndNeverTouchesTheDisk) {
  for (const WiseObject<OperatingSystemImpl>& real : {Offline(kWindows7), Active(kWindows7)}) {
    ASSERT_TRUE(real->SetDiskOnline(*other_, false).Empty());
    const WiseObject<OperatingSystemImpl> copy = real->CreateVirtual(computer_.get());
    const bool offlineKind = dynamic_cast<Fdisk::OperatingSystemOfflineOs*>(real.get()) != nullptr;
    EXPECT_EQ(dynamic_cast<Fdisk::OperatingSystemOfflineOsVirtual*>(copy.get()) != nullptr, offlineKind);
    EXPECT_EQ(dynamic_cast<Fdisk::OperatingSystemActiveOsVirtual*>(copy.get()) != nullptr, !offlineKind);
    EXPECT_EQ(copy->GetId(), real->GetId());
    EXPECT_FALSE(Online(*copy, *other_)) << "the copy keeps what the source recorded";
    disk_->asked.clear();
    disk_->refusal = 0x10C004;
    EXPECT_TRUE(copy->SetDiskOnline(*disk_, false).Empty());
    EXPECT_TRUE(disk_->asked.empty());
    EXPECT_FALSE(Online(*copy, *disk_));
    EXPECT_TRUE(Online(*real, *disk_)) << "the source is not changed";
    // A copy of the copy stays virtual.
    const WiseObject<OperatingSystemImpl> further = copy->CreateVirtual(computer_.get());
    EXPECT_EQ(typeid(*further), typeid(*copy));
  }
}

TEST_F(OsObjectsTest, AHandleOfNoObjectIsOnline) {
  const WiseObject<OperatingSystemImpl> system = Offline(kWindows7);
  EXPECT_TRUE(system->IsDiskOnline(Fdisk::ObjectHandle()));
  EXPECT_TRUE(system->IsDiskOnline(Fdisk::Registry::ToObjectHandle(Fdisk::NewInternalID())));
}

// A Windows system's reader, scripted by the test.
struct ScriptedReader : Fdisk::MountPointReader {
  WiseObject<Fdisk::MountPointStorage> Read() override {
    ++reads;
    if (fail) Fdisk::Error::Throw(COMMON_LINE_TAG, 0x100C07, u"scripted reader failure");
    return yields;
  }
  static int reads;
  static bool fail;
  static WiseObject<Fdisk::MountPointStorage> yields;
};
int ScriptedReader::reads = 0;
bool ScriptedReader::fail = false;
WiseObject<Fdisk::MountPointStorage> ScriptedReader::yields;

// A storage told apart from the Null one.
class PlainStorage : public Fdisk::MountPointStorage {
 public:
  Fdisk::MountPointStorage* Clone() const override { return new PlainStorage(); }
};

std::unique_ptr<Fdisk::MountPointReader> MakeScripted(OperatingSystemImpl&) {
  return std::unique_ptr<Fdisk::MountPointReader>(new ScriptedReader());
}

TEST_F(OsObjectsTest, ReadingMountPointsInstallsWhatAWindowsSystemsReaderYields) {
  const WiseObject<Fdisk::MountPointStorage> before(new PlainStorage());
  // With no reader installed, no system has one: nothing changes.
  Fdisk::Detail::SetMountPointReaderMaker(nullptr);
  const WiseObject<OperatingSystemImpl> windows = Offline(kWindows7);
  windows->SetMountPointStorage(before);
  windows->ReadMountPoints();
  EXPECT_EQ(windows->GetMountPointStorage().get(), before.get());

  Fdisk::Detail::SetMountPointReaderMaker(&MakeScripted);
  ScriptedReader::reads = 0;
  const WiseObject<OperatingSystemImpl> linux = Offline(kLinux);
  linux->SetMountPointStorage(before);
  linux->ReadMountPoints();
  EXPECT_EQ(ScriptedReader::reads, 0) << "another kind has no reader";
  EXPECT_EQ(linux->GetMountPointStorage().get(), before.get());

  // A reader that yields nothing leaves a storage without mount points.
  ScriptedReader::yields.reset();
  windows->ReadMountPoints();
  EXPECT_EQ(ScriptedReader::reads, 1);
  EXPECT_NE(dynamic_cast<Fdisk::MountPointStorage::Null*>(windows->GetMountPointStorage().get()), nullptr);
  const WiseObject<Fdisk::MountPointStorage> read(new PlainStorage());
  ScriptedReader::yields = read;
  windows->ReadMountPoints();
  EXPECT_EQ(windows->GetMountPointStorage().get(), read.get());
  // A failing reader's error goes on and the storage stays.
  ScriptedReader::fail = true;
  EXPECT_EQ(TestSupport::CodeOf([&] { windows->ReadMountPoints(); }), 0x100C07u);
  ScriptedReader::fail = false;
  EXPECT_EQ(windows->GetMountPointStorage().get(), read.get());

  // A virtual system keeps a clone of what it has.
  const WiseObject<OperatingSystemImpl> copy = windows->CreateVirtual(computer_.get());
  ScriptedReader::yields.reset();
  const int reads = ScriptedReader::reads;
  copy->ReadMountPoints();
  EXPECT_EQ(ScriptedReader::reads, reads);
  EXPECT_NE(copy->GetMountPointStorage().get(), read.get());
  EXPECT_NE(dynamic_cast<PlainStorage*>(copy->GetMountPointStorage().get()), nullptr);
}

TEST_F(OsObjectsTest, AnOfflineSystemChecksEveryMountPointRecordsTheSetAndWritesTheDifference) {
  Fakes::LayoutBuilder layout(*computer_);
  const WiseObject<Fdisk::DiskImpl> disk = layout.Disk();
  const WiseObject<Fdisk::PortionImpl> plain =
      layout.Portion(new Fakes::FakeMbrLocation(Fakes::Extents{Fakes::Extent(disk->GetHandle(), 2048, 4096)}));
  const WiseObject<Fdisk::PortionImpl> dynamic = layout.Portion(
      new Fakes::FakeLdmLocation(Fakes::Extents{Fakes::Extent(disk->GetHandle(), 8192, 4096)}, Common::Guid()));
  layout.Group(new Fakes::FakeLdmGroup(Common::Guid()), layout.DevicesOf({disk->GetId()}), Fakes::PortionsOf(dynamic));

  // Without a writer of its records (only Windows has one) a system cannot
  // take mount points.
  const WiseObject<OperatingSystemImpl> bare = Offline(kLinux);
  EXPECT_EQ(TestSupport::CodeOf([&] { bare->SetMountPoints(*plain, Fakes::Points({u"E:\\"})); }), 0x100C07u);

  std::vector<std::string> log;
  const WiseObject<Fakes::SetterSystem<Fdisk::OperatingSystemOfflineOsReal>> real(
      new Fakes::SetterSystem<Fdisk::OperatingSystemOfflineOsReal>(&log, computer_.get(), Described(kWindows7)));
  const WiseObject<Fakes::MapStorage> storage(new Fakes::MapStorage());
  storage->points[plain->GetId()] = Fakes::Points({u"D:\\", u"F:\\"});
  real->SetMountPointStorage(storage);
  real->SetMountPoints(*plain, Fakes::Points({u"E:\\", u"F:\\"}));
  EXPECT_EQ(log, (std::vector<std::string>{"remove D:\\", "add E:\\"}));
  EXPECT_EQ(real->GetMountPoints(*plain), Fakes::Points({u"E:\\", u"F:\\"}));

  // One point the writer cannot hold refuses the whole set before any change.
  log.clear();
  EXPECT_EQ(TestSupport::CodeOf([&] { real->SetMountPoints(*plain, Fakes::Points({u"G:\\", u"G:\\Data"})); }),
            0x100404u);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(real->GetMountPoints(*plain), Fakes::Points({u"E:\\", u"F:\\"}));

  // A volume of a dynamic-disk group lies beyond the system's view: its
  // records are written, the model keeps nothing.
  real->SetMountPoints(*dynamic, Fakes::Points({u"H:\\"}));
  EXPECT_EQ(log, (std::vector<std::string>{"add H:\\"}));
  EXPECT_EQ(storage->points.count(dynamic->GetId()), 0u);
  EXPECT_TRUE(real->GetMountPoints(*dynamic).empty());

  // The virtual stage only records.
  log.clear();
  const WiseObject<Fakes::SetterSystem<Fdisk::OperatingSystemOfflineOsVirtual>> planned(
      new Fakes::SetterSystem<Fdisk::OperatingSystemOfflineOsVirtual>(&log, *real, computer_.get()));
  planned->SetMountPointStorage(storage);
  planned->SetMountPoints(*plain, Fakes::Points({u"C:\\"}));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(storage->points[plain->GetId()], Fakes::Points({u"C:\\"}));
}

TEST_F(OsObjectsTest, OnlyAWindowsSystemRestrictsLayouts) {
  const WiseObject<Fdisk::OperatingSystemRestrictions> linux = Offline(kLinux)->GetRestrictions();
  EXPECT_NE(dynamic_cast<const Fdisk::NoneOperatingSystemRestrictions*>(linux.get()), nullptr);
  const WiseObject<Fdisk::OperatingSystemRestrictions> windows = Offline(kWindows7)->GetRestrictions();
  const auto* judged = dynamic_cast<const Fdisk::WindowsOperatingSystemRestrictions*>(windows.get());
  ASSERT_NE(judged, nullptr);
  // Until the registry layer reads the version, it names no scheme.
  EXPECT_EQ(judged->GetVersion().hasCapabilities, 0u);
  EXPECT_FALSE(judged->AreSchemeKindsSupported({1}));
}

TEST(OnlineRegistry, EveryKeyOfTheRunningSystemIsRefused) {
  for (const std::u16string& path : {std::u16string(u"SYSTEM\\MountedDevices"), std::u16string(), std::u16string(u"\\")}) {
    SCOPED_TRACE(Common::ToUtf8(path));
    try {
      Fdisk::WinRegistry::OpenOnlineKey(0x80000002, path, 0);
      ADD_FAILURE() << "returned";
    } catch (const Fdisk::Error& error) {
      EXPECT_EQ(error.Code(), 0x100C07u);
      EXPECT_EQ(error.Text(), u"The operation is not supported.");
    }
  }
}

}  // namespace

namespace {

// The mount-point view of a system over plain partitions and the volumes of
// two dynamic groups: which volumes it sees, which letters it counts as
// used, which portion a point names, and the lookups by handle and id.
TEST_F(OsObjectsTest, TheMountPointViewFollowsThePrimaryGroupAndTheLargerIdWins) {
  Fakes::LayoutBuilder layout(*computer_);
  const WiseObject<Fdisk::DiskImpl> disk = layout.Disk();
  const auto plain = [&](uint64_t start) {
    return layout.Portion(new Fakes::FakeMbrLocation(Fakes::Extents{Fakes::Extent(disk->GetHandle(), start, 2048)}));
  };
  const auto dynamic = [&](uint64_t start) {
    return layout.Portion(
        new Fakes::FakeLdmLocation(Fakes::Extents{Fakes::Extent(disk->GetHandle(), start, 2048)}, Common::Guid()));
  };
  const WiseObject<Fdisk::PortionImpl> first = plain(2048), second = plain(4096);
  const WiseObject<Fdisk::PortionImpl> own = dynamic(8192), foreign = dynamic(12288);
  const WiseObject<Fdisk::PortionGroupImpl> ownGroup =
      layout.Group(new Fakes::FakeLdmGroup(Common::Guid()), layout.DevicesOf({disk->GetId()}), Fakes::PortionsOf(own));
  const WiseObject<Fdisk::PortionGroupImpl> foreignGroup = layout.Group(
      new Fakes::FakeLdmGroup(Common::Guid()), layout.DevicesOf({disk->GetId()}), Fakes::PortionsOf(foreign));
  ASSERT_LT(first->GetId().GetNumber(), second->GetId().GetNumber());

  const WiseObject<Fakes::MapStorage> storage(new Fakes::MapStorage());
  storage->points[first->GetId()] = Fakes::Points({u"C:\\"});
  storage->points[second->GetId()] = Fakes::Points({u"C:\\", u"E:\\"});
  storage->points[own->GetId()] = Fakes::Points({u"F:\\"});
  storage->points[foreign->GetId()] = Fakes::Points({u"G:\\"});

  const auto letters = [](std::initializer_list<char> taken) {
    std::set<Fdisk::MountPoint> free;
    for (char letter = 'C'; letter <= 'Z'; ++letter)
      if (std::find(taken.begin(), taken.end(), letter) == taken.end()) free.insert(Fdisk::MountPoint(letter));
    return free;
  };
  struct Case {
    const char* what;
    bool storage;
    bool primary;
    std::set<Fdisk::MountPoint> used;
    std::set<Fdisk::MountPoint> free;
  };
  const Case cases[] = {
      {"the Null storage", false, false, {}, letters({})},
      {"no primary group: every dynamic volume is outside", true, false, Fakes::Points({u"C:\\", u"E:\\"}),
       letters({'C', 'E'})},
      {"the own group's volume is seen, the foreign one's letter stays free", true, true,
       Fakes::Points({u"C:\\", u"E:\\", u"F:\\"}), letters({'C', 'E', 'F'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WiseObject<OperatingSystemImpl> system(new OperatingSystemImpl(computer_.get(), Described(kWindows7)));
    if (c.storage) system->SetMountPointStorage(storage);
    if (c.primary) ASSERT_FALSE(system->SetPrimaryDynamicGroup(*ownGroup).Failed());
    EXPECT_EQ(system->GetUsedMountPoints(), c.used);
    EXPECT_EQ(system->GetFreeLetters(), c.free);
    EXPECT_EQ(system->GetFreeLetters().size(), 24u - c.used.size());
    EXPECT_TRUE(system->GetMountPoints(*foreign).empty());
    std::set<Fdisk::MountPoint> mapped;
    for (const auto& entry : system->GetMountPointMap()) mapped.insert(entry.first);
    EXPECT_EQ(mapped, c.used);
    if (!c.storage) {
      EXPECT_TRUE(system->GetMountPointsOf(first->GetHandle()).empty());
      continue;
    }
    // Two portions on C: the larger id is named.
    EXPECT_EQ(system->GetMountPointMap().at(Fdisk::MountPoint('C')).Lock().get(), second.get());
    EXPECT_EQ(system->GetMountPointsOf(second->GetHandle()), Fakes::Points({u"C:\\", u"E:\\"}));
    EXPECT_EQ(system->GetMountPointsOf(own->GetHandle()).empty(), !c.primary);
  }

  const WiseObject<OperatingSystemImpl> system(new OperatingSystemImpl(computer_.get(), Described(kWindows7)));
  // A handle of no portion.
  EXPECT_EQ(TestSupport::CodeOf([&] { system->GetMountPointsOf(disk->GetHandle()); }), 0x101C09u);
  EXPECT_EQ(TestSupport::CodeOf([&] { system->GetMountPointsOf(Fdisk::ObjectHandle()); }), 0x101C09u);
  // System portion id 0 names no portion; a device the record lacks is online.
  EXPECT_FALSE(system->GetSystemPortion());
  EXPECT_FALSE(system->GetBootPortion());
  EXPECT_TRUE(system->IsDiskOnline(*disk));
  // Removing forgets in the storage, except for a volume outside.
  system->SetMountPointStorage(storage);
  system->RemoveMountPoints(*foreign);
  EXPECT_EQ(storage->points.count(foreign->GetId()), 1u);
  system->RemoveMountPoints(*first);
  EXPECT_EQ(storage->points.count(first->GetId()), 0u);
  (void)foreignGroup;
}

TEST(MountPointStorageNull, KnowsNothingClearsTheReservedSetAndClonesItself) {
  const Fdisk::MountPointStorage::Null storage;
  EXPECT_FALSE(storage.IsSupported(Fdisk::MountPoint('C')));
  EXPECT_FALSE(storage.IsSupported(Fdisk::MountPoint(u"C:\\Data\\")));
  std::set<Fdisk::MountPoint> reserved = Fakes::Points({u"D:\\"});
  storage.GetReservedMountPoints(reserved);
  EXPECT_TRUE(reserved.empty());
  const std::unique_ptr<Fdisk::MountPointStorage> clone(storage.Clone());
  EXPECT_NE(dynamic_cast<Fdisk::MountPointStorage::Null*>(clone.get()), nullptr);
  EXPECT_NE(clone.get(), &storage);
}

}  // namespace
