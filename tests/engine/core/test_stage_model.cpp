// The pieces of the computer model the stages stand on: archives split into
// their computers, and virtual copies that keep every id and handle.
#include <gtest/gtest.h>

#include <vector>

#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/model/layout.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/fakes/fake_computer.h"

namespace {

using Fakes::ArchiveBag;
using Fakes::FakeBackupImageReader;
using Fakes::FakeComputer;
using Fdisk::WiseObject;
using StageTests::FdiskErrorCode;
using StageTests::MakeTestStage;

// One input and its expected split: kinds lists the record kinds in reading order, and computers
// lists, for each resulting computer, the indexes of its records.
struct SplitCase {
  std::vector<uint32_t> kinds;
  std::vector<std::vector<uint32_t>> computers;
};

// Kind 1 opens a new computer, and the records after it belong to that computer until the next 1.
// Records before the first 1 form a computer of their own: {2, 4, 1, 2, 4} gives {0, 1} and {2, 3,
// 4}. With no 1 at all, as in {3, 9, 2}, everything is one computer.
TEST(ArchiveModel, EveryComputerHeaderStartsAComputer) {
  const std::vector<SplitCase> cases{
      {{1, 2, 4, 1, 2, 4}, {{0, 1, 2}, {3, 4, 5}}},
      {{2, 4, 1, 2, 4}, {{0, 1}, {2, 3, 4}}},
      {{1}, {{0}}},
      {{3, 9, 2}, {{0, 1, 2}}},
      {{1, 1, 1}, {{0}, {1}, {2}}},
  };
  auto stage = MakeTestStage();
  for (const auto& c : cases) {
    // The archive keeps a pointer to its reader, so the reader is declared first and destroyed
    // last.
    FakeBackupImageReader reader;
    reader.kinds = c.kinds;
    Fdisk::ArchiveImpl archive(*stage, ArchiveBag(&reader));
    std::vector<std::vector<uint32_t>> found;
    // The comparison depends on order, so the map has to list the computers in the order of their
    // records.
    for (const auto& entry : archive.GetComputers()) found.push_back(entry.second.Lock()->GetRecords());
    EXPECT_EQ(found, c.computers);
    EXPECT_EQ(archive.GetReader(), &reader);
  }
}

// The identity is the computers' GUID texts joined in order without a separator: sixteen bytes
// 0x11 followed by sixteen bytes 0xAB. Opening an archive twice is recognised by equal contents in
// this way.
TEST(ArchiveModel, TheIdentityIsTheComputersGuidTexts) {
  auto stage = MakeTestStage();
  FakeBackupImageReader reader({0x11, 0xAB});
  // The record gets a name of its own, yet the computer's name below is still its GUID text.
  reader.names[0] = u"first";
  Fdisk::ArchiveImpl archive(*stage, ArchiveBag(&reader));
  EXPECT_EQ(archive.GetIdentityText(),
            "11111111-1111-1111-1111-111111111111ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB");
  auto first = archive.GetComputers().begin()->second.Lock();
  EXPECT_EQ(first->GetName(), u"11111111-1111-1111-1111-111111111111");

  // Records before any header: a computer without a GUID.
  FakeBackupImageReader headless;
  headless.kinds = {2, 4};
  Fdisk::ArchiveImpl nameless(*stage, ArchiveBag(&headless));
  EXPECT_EQ(nameless.GetIdentityText(), "00000000-0000-0000-0000-000000000000");

  // An archive with a reader refuses both calls with 0x100401; the virtual archive in the next
  // test answers them with empty text and 0.
  EXPECT_EQ(FdiskErrorCode([&] { archive.GetText(); }), 0x100401u);
  EXPECT_EQ(FdiskErrorCode([&] { archive.GetNumber(); }), 0x100401u);
}

// A virtual archive belongs to another stage and has no reader, but ids, handles and identity text
// equal those of the source, so an object can be matched across the two stages.
TEST(ArchiveModel, AVirtualArchiveKeepsTheIdentityOfItsSource) {
  auto stage = MakeTestStage();
  auto target = MakeTestStage(1);
  FakeBackupImageReader reader({0x11, 0x22});
  Fdisk::ArchiveImpl archive(*stage, ArchiveBag(&reader));
  Fdisk::ArchiveImplVirtual copy(archive, *target);
  EXPECT_EQ(copy.GetId(), archive.GetId());
  EXPECT_EQ(copy.GetHandle(), archive.GetHandle());
  EXPECT_EQ(copy.GetIdentityText(), archive.GetIdentityText());
  EXPECT_EQ(copy.GetReader(), nullptr);
  EXPECT_EQ(copy.GetStage(), target.get());
  EXPECT_TRUE(copy.GetText().empty());
  EXPECT_EQ(copy.GetNumber(), 0u);
  auto sourceComputers = archive.GetComputers();
  auto copyComputers = copy.GetComputers();
  ASSERT_EQ(copyComputers.size(), 2u);
  // The copies are paired with their models by id. Each has to be a new object with the same id
  // and handle, and has to report the target as its stage.
  for (const auto& entry : copyComputers) {
    auto computer = entry.second.Lock();
    auto model = sourceComputers.at(entry.first).Lock();
    EXPECT_NE(computer.get(), model.get());
    EXPECT_EQ(computer->GetId(), entry.first);
    EXPECT_EQ(computer->GetHandle(), model->GetHandle());
    EXPECT_EQ(computer->GetStage(), target.get());
  }
}

// The source gets one object of each kind, so every list of the copy can be checked with begin().
// Each check asks for the same handle or id.
TEST(ComputerModel, AVirtualCopyKeepsTheLayoutIdentities) {
  auto stage = MakeTestStage();
  auto target = MakeTestStage(1);
  WiseObject<FakeComputer> source(new FakeComputer(stage.get()));
  WiseObject<Fdisk::DiskImpl> disk(new Fdisk::DiskImpl(source.get()));
  WiseObject<Fdisk::DeviceImpl> device(new Fdisk::DeviceImpl(source.get()));
  WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(source.get(), true));
  WiseObject<Fdisk::PortionGroupImpl> group(new Fdisk::PortionGroupImpl(source.get()));
  WiseObject<Fdisk::OperatingSystemImpl> system(new Fdisk::OperatingSystemImpl(source.get()));
  // This property is what makes the device offline; the copy's IsOnline() shows below that
  // properties are carried over.
  device->GetProperties().Set(Fdisk::NamedVars::VarKey<bool>("DiskOffline"), true);
  source->AddDisk(disk);
  source->AddDevice(device);
  source->AddPortion(portion);
  source->AddPortionGroup(group);
  source->GetOSManagerImpl().AddOperatingSystem(system);
  // The designated system is one of the added ones. The copy has to designate its own counterpart,
  // not point back into the source.
  source->GetOSManagerImpl().SetDesignatedOperatingSystem(system);
  source->SetRebootRequired(true);
  // The driver is created with pending group changes, and key 5 serves to find it again in the
  // copy's director.
  Fdisk::GetDirector(*source).AddDriver(5, std::unique_ptr<Fdisk::PS::Driver>(new Fakes::FakeGroupDriver(true)));

  // release() gives up the ownership held by the returned pointer, and the WiseObject takes it
  // over.
  WiseObject<Fdisk::ComputerImpl> copy(source->CreateVirtual(*target).release());
  EXPECT_EQ(copy->GetId(), source->GetId());
  EXPECT_EQ(copy->GetHandle(), source->GetHandle());
  EXPECT_EQ(copy->GetStage(), target.get());
  // The copy starts without the source's need of a restart.
  EXPECT_FALSE(copy->IsRebootRequired());
  EXPECT_TRUE(Fdisk::GetDirector(*copy).GetDriver(5)->HasGroupChanges());
  // The pending changes are carried over, but in a separate driver object, so the two computers do
  // not share driver state.
  EXPECT_NE(Fdisk::GetDirector(*copy).GetDriver(5), Fdisk::GetDirector(*source).GetDriver(5));

  auto disks = copy->EnumerateDisks();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks.begin()->first, disk->GetHandle());
  EXPECT_NE(disks.begin()->second.Lock().get(), static_cast<Fdisk::Disk*>(disk.get()));
  auto devices = copy->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  // GetDevices is keyed by id and EnumerateDevices by handle; both keys have to match the source.
  auto deviceCopy = devices.at(device->GetId()).Lock();
  EXPECT_EQ(deviceCopy->GetComputer(), copy.get());
  EXPECT_FALSE(deviceCopy->IsOnline());
  EXPECT_EQ(copy->EnumerateDevices().begin()->first, device->GetHandle());
  auto portions = copy->GetPortions();
  ASSERT_EQ(portions.size(), 1u);
  EXPECT_TRUE(portions.begin()->second.Lock()->IsFree());
  EXPECT_EQ(copy->EnumeratePortions().begin()->first, portion->GetHandle());
  EXPECT_EQ(copy->EnumeratePortionGroups().begin()->first, group->GetHandle());
  auto designated = copy->GetOSManagerImpl().GetDesignatedOperatingSystem();
  ASSERT_TRUE(designated);
  EXPECT_NE(designated.get(), system.get());
  EXPECT_EQ(designated->GetHandle(), system->GetHandle());
  EXPECT_EQ(copy->GetOSManager().GetOperatingSystems().size(), 1u);

  // Changing the copy's layout leaves the source's alone.
  copy->ClearLayout();
  // The copy holds its own containers: it ends with no device while the source still has its one.
  EXPECT_TRUE(copy->GetDevices().empty());
  EXPECT_EQ(source->GetDevices().size(), 1u);
}

// A device counts as online unless the property says otherwise: absent or false both mean online.
// A value of the wrong type is not converted, so an int 1 gives error 0x100802 rather than
// "offline".
TEST(ComputerModel, DeviceOnlineFlag) {
  Fdisk::DeviceImpl device(nullptr);
  EXPECT_TRUE(device.IsOnline());
  device.GetProperties().Set(Fdisk::NamedVars::VarKey<bool>("DiskOffline"), false);
  EXPECT_TRUE(device.IsOnline());
  device.GetProperties().Set(Fdisk::NamedVars::VarKey<int>("DiskOffline"), 1);
  EXPECT_EQ(FdiskErrorCode([&] { device.IsOnline(); }), 0x100802u);
}

// Both accessors check for the missing manager and throw 0x10047F instead of handing out a
// reference to nothing. The cast makes the second call go through the public Computer interface.
TEST(ComputerModel, AComputerWithoutAManagerIsAnInternalError) {
  FakeComputer computer(nullptr);
  computer.SetOSManager(nullptr);
  EXPECT_EQ(FdiskErrorCode([&] { computer.GetOSManagerImpl(); }), 0x10047Fu);
  EXPECT_EQ(FdiskErrorCode([&] { static_cast<Fdisk::Computer&>(computer).GetOSManager(); }), 0x10047Fu);
}

}  // namespace
