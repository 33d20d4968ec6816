// The Linux computer over images served by the device-table stand-in: its
// disks and their properties, refreshes that keep disk objects, the
// snapshot-driver events and the dispatcher.
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/number.h"
#include "engine/core/property_keys.h"
#include "engine/platform/contiguous_disk.h"
#include "engine/platform/linux_computer.h"
#include "engine/platform/linux_disk.h"
#include "engine/platform/volume.h"
#include "hostlibs/meskiv/meskiv.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/fakes/fake_platform_disk.h"

namespace {

using Fdisk::WeakObject;
using Fdisk::WiseObject;
using Fdisk::Platform::Computer;
using Fdisk::Platform::DiskRange;
using Fdisk::Platform::ComputerDispatcher;
using Fdisk::Platform::LinuxComputer;
using PlatformTest::ImageTableTest;
namespace DiskKeys = Fdisk::DiskKeys;

const Fdisk::NamedVars::VarKey<uint32_t> kDeviceNumber("DeviceNumber");

class CountingObserver : public Computer::Observer {
 public:
  void OnDisksChanged() override {
    ++calls;
    if (onCall) onCall();
  }
  int calls = 0;
  std::function<void()> onCall;
};

// The first sector of the first partition that fdisk lists.
uint64_t FdiskStart(const std::string& image, const std::string& sectorSize) {
  const std::string listing = TestSupport::ToolOutput({PlatformTest::SbinTool("fdisk"), "-l", "-b", sectorSize, image});
  std::stringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, image.size(), image) != 0) continue;
    std::stringstream fields(line.substr(image.size() + 1));
    uint64_t start = 0;
    fields >> start;
    return start;
  }
  ADD_FAILURE() << "fdisk lists no partition of " << image;
  return 0;
}

class LinuxComputerTest : public ImageTableTest {
 protected:
  // The three images of the machine: DOS geometry 255/63, 4096-byte and
  // 2048-byte sectors.
  void MakeMachine() {
    dos_ = FdiskImage("dos.img", 64 << 20, {"-c=dos", "-H", "255", "-S", "63"}, "n\np\n1\n\n\nw\n");
    big_ = FdiskImage("big.img", 64 << 20, {"-b", "4096"}, "o\nn\np\n1\n\n\nw\n");
    cd_ = FdiskImage("cd.img", 64 << 20, {"-b", "2048"}, "o\nn\np\n1\n\n\nw\n");
    SetManifest({dos_ + " 512 model=First host=1 bus=2 target=3 type=2", big_ + " 4096 removable=1", cd_ + " 2048"});
  }
  std::vector<WiseObject<Fdisk::Platform::Disk>> Disks(Computer& computer) {
    std::vector<WiseObject<Fdisk::Platform::Disk>> disks;
    for (const WeakObject<Fdisk::Platform::Disk>& disk : computer.GetDisks()) disks.push_back(disk.Lock());
    return disks;
  }

  std::string dos_, big_, cd_;
};

TEST_F(LinuxComputerTest, ListsTheImagesWithTheirProperties) {
  MakeMachine();
  std::unique_ptr<LinuxComputer> computer = LinuxComputer::Create();
  PlatformTest::TraceCapture warnings(3);
  ASSERT_FALSE(computer->Refresh().Failed());
  const auto disks = Disks(*computer);
  ASSERT_EQ(disks.size(), 2u);
  ASSERT_EQ(warnings.GetLines().size(), 1u);
  const uint32_t cdOrder = (8u << 16) + 48;
  EXPECT_EQ(warnings.GetLines()[0], u"Cannot process 'Disk " + Common::DecimalText(cdOrder) +
                                        u"' because its sector size is unsupported (2048 bytes).");

  const auto& dos = disks[0]->GetProperties();
  EXPECT_EQ(dos.Get(DiskKeys::kSize), 131072u);
  EXPECT_EQ(dos.Get(DiskKeys::kSectorSize), 512u);
  EXPECT_EQ(dos.Get(DiskKeys::kDiskOrderNumber), 0x80010u);
  EXPECT_EQ(dos.Get(kDeviceNumber), 0x80010u);
  EXPECT_EQ(dos.Get(DiskKeys::kMajor), 8);
  EXPECT_EQ(dos.Get(DiskKeys::kMinor), 16);
  EXPECT_EQ(dos.Get(DiskKeys::kModel), "First");
  EXPECT_EQ(dos.Get(DiskKeys::kHDInterfaceHost), 1u);
  EXPECT_EQ(dos.Get(DiskKeys::kHDInterfaceBus), 2u);
  EXPECT_EQ(dos.Get(DiskKeys::kHDInterfaceTarget), 3u);
  EXPECT_EQ(dos.Get(DiskKeys::kHDInterfaceType), Fdisk::HDInterfaceType::Atapi);
  EXPECT_FALSE(dos.Get(DiskKeys::kDiskRemovableMedia));
  EXPECT_FALSE(dos.Has(DiskKeys::kBiosNumber));
  const Fdisk::AdvancedLocus locus = dos.Get(DiskKeys::kAdvancedLocus);
  EXPECT_EQ(locus, (Fdisk::AdvancedLocus{63, 254, 131071 / 255 / 63, 131071}));

  const auto& big = disks[1]->GetProperties();
  EXPECT_EQ(big.Get(DiskKeys::kSize), 16384u);
  EXPECT_EQ(big.Get(DiskKeys::kSectorSize), 4096u);
  EXPECT_EQ(big.Get(DiskKeys::kDiskOrderNumber), 0x80020u);
  EXPECT_TRUE(big.Get(DiskKeys::kDiskRemovableMedia));
  const Fdisk::AdvancedLocus bigLocus = big.Get(DiskKeys::kAdvancedLocus);
  EXPECT_EQ(bigLocus.lastSector, 16383u);

  std::vector<WiseObject<Fdisk::SimpleDisk>> devices;
  ASSERT_FALSE(computer->EnumerateDisks(devices).Failed());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]->GetSectorSize(), 4096u);
}

TEST_F(LinuxComputerTest, BytesThroughAPartitionWindowEqualTheImage) {
  MakeMachine();
  std::mt19937 random(7);
  std::vector<char> fill(1 << 20);
  for (char& c : fill) c = static_cast<char>(random());
  const uint64_t dosStart = FdiskStart(dos_, "512"), bigStart = FdiskStart(big_, "4096");
  PlatformTest::WriteAt(dos_, dosStart * 512, fill.data(), fill.size());
  PlatformTest::WriteAt(big_, bigStart * 4096, fill.data(), fill.size());
  std::unique_ptr<LinuxComputer> computer = LinuxComputer::Create();
  ASSERT_FALSE(computer->Refresh().Failed());
  const auto disks = Disks(*computer);
  ASSERT_EQ(disks.size(), 2u);
  struct Case {
    const Fdisk::Platform::Disk* disk;
    std::string image;
    uint64_t start;
    uint32_t sectorSize;
  } cases[] = {{disks[0].get(), dos_, dosStart, 512}, {disks[1].get(), big_, bigStart, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const uint64_t count = 64;
    Fdisk::ContiguousDisk window(const_cast<Fdisk::Platform::Disk*>(c.disk)->GetSimpleDisk(), c.start, 1024);
    std::string bytes(count * c.sectorSize, '\0');
    ASSERT_FALSE(window.IoOp(Fdisk::DiskOp::Read, 3, &bytes[0], count).Failed());
    const std::string dd = TestSupport::ToolOutput(
        {"dd", "if=" + c.image, "bs=" + std::to_string(c.sectorSize), "skip=" + std::to_string(c.start + 3),
         "count=" + std::to_string(count), "status=none"});
    EXPECT_TRUE(bytes == dd);
  }
}

TEST_F(LinuxComputerTest, ASecondRefreshKeepsTheDiskObjects) {
  MakeMachine();
  std::unique_ptr<LinuxComputer> computer = LinuxComputer::Create();
  ASSERT_FALSE(computer->Refresh().Failed());
  const auto before = Disks(*computer);
  ASSERT_EQ(before.size(), 2u);
  const Fdisk::InternalID firstId = before[0]->GetId();
  const WeakObject<Fdisk::SimpleDisk> firstDevice = before[0]->GetSimpleDisk();
  before[0]->GetProperties().Set(DiskKeys::kModel, std::string("changed since"));
  ASSERT_FALSE(computer->Refresh().Failed());
  const auto after = Disks(*computer);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].get(), before[0].get());
  EXPECT_EQ(after[1].get(), before[1].get());
  EXPECT_EQ(after[0]->GetId(), firstId);
  EXPECT_EQ(after[0]->GetSimpleDisk().Lock().get(), firstDevice.Lock().get());
  EXPECT_EQ(after[0]->GetProperties().Get(DiskKeys::kModel), "First");

  // A disk that is gone is released; one that is new is a new object.
  const std::string extra = dir_ / "extra.img";
  PlatformTest::MakeSparse(extra, 4 << 20);
  ASSERT_EQ(HallornRemoveImage(big_.c_str()), 1);
  ASSERT_NE(HallornAddImage((extra + " 512").c_str()), 0xFFFFFFFFu);
  EXPECT_TRUE(before[1]->IsRemoved());
  EXPECT_FALSE(before[0]->IsRemoved());
  const Common::Error reread = before[1]->RereadPartitionTable();
  EXPECT_EQ(reread.Code(), Fdisk::LinuxDiskCodes::kRereadNotFound);
  EXPECT_EQ(reread.Text(), u"Failed to find a disk for IOCTL OPBLKPG with Major 8 and Minor 32");
  EXPECT_FALSE(before[0]->RereadPartitionTable().Failed());
  const WeakObject<Fdisk::Platform::Disk> gone = before[1];
  ASSERT_FALSE(computer->Refresh().Failed());
  const auto third = Disks(*computer);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].get(), before[0].get());
  EXPECT_NE(third[1].get(), before[1].get());
  EXPECT_NE(third[1]->GetId(), before[1]->GetId());
}

TEST_F(LinuxComputerTest, AnOverlayDiskServesSectorZeroFromSectorOne) {
  const std::string overlay = dir_ / "overlay.img";
  PlatformTest::MakeSparse(overlay, 4 << 20);
  std::vector<uint8_t> sector0(512, 0);
  sector0[446 + 4] = 0x55;
  sector0[510] = 0x55;
  sector0[511] = 0xAA;
  PlatformTest::WriteAt(overlay, 0, sector0.data(), sector0.size());
  const char real[] = "the real table";
  PlatformTest::WriteAt(overlay, 512, real, sizeof real);
  SetManifest({overlay + " 512"});
  std::unique_ptr<LinuxComputer> computer = LinuxComputer::Create();
  ASSERT_FALSE(computer->Refresh().Failed());
  const auto disks = Disks(*computer);
  ASSERT_EQ(disks.size(), 1u);
  std::vector<char> read(512);
  ASSERT_FALSE(disks[0]->GetSimpleDisk().Lock()->IoOp(Fdisk::DiskOp::Read, 0, read.data(), 1).Failed());
  EXPECT_STREQ(read.data(), real);
}

TEST_F(LinuxComputerTest, EmptyOrUnreadableMachines) {
  std::unique_ptr<LinuxComputer> computer = LinuxComputer::Create();
  EXPECT_FALSE(computer->Refresh().Failed());
  EXPECT_TRUE(computer->GetDisks().empty());

  const std::string vanishing = dir_ / "vanishing.img";
  PlatformTest::MakeSparse(vanishing, 4 << 20);
  HallornReset();
  SetManifest({vanishing + " 512"});
  InitializeTable();
  ASSERT_EQ(unlink(vanishing.c_str()), 0);
  EXPECT_FALSE(computer->Refresh().Failed());
  EXPECT_TRUE(computer->GetDisks().empty());
}

TEST_F(LinuxComputerTest, AnswersOfTheLocalComputer) {
  std::unique_ptr<LinuxComputer> computer = LinuxComputer::Create();
  EXPECT_EQ(computer->GetName(), u"local_computer");
  InitializeTable();
  EXPECT_FALSE(computer->IsRebootRequired());
  HallornSetRebootRequired(1);
  EXPECT_TRUE(computer->IsRebootRequired());
  const Fdisk::Platform::OSDescription os = computer->GetCurrentOS();
  EXPECT_EQ(os.kind, 33u);
  EXPECT_EQ(os.name, u"Bootable media environment");
  EXPECT_FALSE(os.flag);
  EXPECT_EQ(os.reference, nullptr);
  EXPECT_TRUE(computer->HasMountPointManager());
  EXPECT_TRUE(computer->GetMountPointManager());
  EXPECT_TRUE(computer->CreateVirtualVolumeCreator());
  EXPECT_FALSE(computer->PrepareRescan().Failed());
  EXPECT_TRUE(computer->GetRescanSet().empty());
  EXPECT_EQ(computer->GetMountFlags(), std::make_pair(false, false));
  Fdisk::Platform::GetVolumeByParams request(1, 2, u"name");
  EXPECT_EQ(request.GetKind(), 7u);
  EXPECT_EQ(request.GetResult(), 0u);
  const Common::Error refused = computer->Ioctl(request);
  EXPECT_EQ(refused.Code(), 0x100401u);
  EXPECT_EQ(refused.Text(), u"The code is not implemented.");
}

void FireEvents(std::initializer_list<uint32_t> types) {
  std::vector<frostap_message> records(types.size() + 1);
  size_t i = 0;
  for (uint32_t type : types) records[i++].type = type;
  records.back().type = 0;
  MeskivFireFrostapEvents(records.data());
}

TEST_F(LinuxComputerTest, SnapshotEventsOfDiskTypesNotifyTheObservers) {
  std::unique_ptr<LinuxComputer> computer = LinuxComputer::Create();
  WiseObject<CountingObserver> observer(new CountingObserver());
  computer->AddObserver(WeakObject<Computer::Observer>(observer));
  computer->AddObserver(WeakObject<Computer::Observer>(observer));
  {
    WiseObject<CountingObserver> shortLived(new CountingObserver());
    computer->AddObserver(WeakObject<Computer::Observer>(shortLived));
  }
  struct Case {
    std::initializer_list<uint32_t> types;
    int notifications;
  } cases[] = {{{1}, 1}, {{3, 4}, 2}, {{2, 5}, 0}, {{0, 1}, 0}, {{2, 1, 5, 3}, 2}};
  for (const Case& c : cases) {
    observer->calls = 0;
    FireEvents(c.types);
    EXPECT_EQ(observer->calls, c.notifications);
  }
  // The refresh itself tells nobody.
  observer->calls = 0;
  ASSERT_FALSE(computer->Refresh().Failed());
  EXPECT_EQ(observer->calls, 0);

  // An observer may remove itself while it is told.
  observer->onCall = [&] { computer->RemoveObserver(WeakObject<Computer::Observer>(observer)); };
  FireEvents({1});
  FireEvents({1});
  EXPECT_EQ(observer->calls, 1);

  computer.reset();
  EXPECT_EQ(ComputerDispatcher::GetComputer(), nullptr);
  EXPECT_EQ(MeskivFrostapCallbackCount(), 0u);
}

TEST_F(LinuxComputerTest, OnlyTheRegisteringComputerClearsTheDispatcher) {
  std::unique_ptr<LinuxComputer> first = LinuxComputer::Create();
  std::unique_ptr<LinuxComputer> second = LinuxComputer::Create();
  EXPECT_EQ(ComputerDispatcher::GetComputer(), second.get());
  WiseObject<CountingObserver> observer(new CountingObserver());
  second->AddObserver(WeakObject<Computer::Observer>(observer));
  first.reset();
  EXPECT_EQ(ComputerDispatcher::GetComputer(), second.get());
  FireEvents({4});
  EXPECT_EQ(observer->calls, 1);
}

// A common computer whose build hands out the disks a test gives it.
class ScriptedComputer : public Fdisk::Platform::CommonComputer {
 public:
  std::vector<WiseObject<Fdisk::Platform::Disk>> next;
  Common::Error buildError;

 protected:
  Common::Error BuildDisks() override {
    GetDiskList().assign(next.begin(), next.end());
    return buildError;
  }
};

WiseObject<Fdisk::Platform::Disk> Disk(uint32_t order, uint32_t sectorSize, const std::string& model = "") {
  WiseObject<Fdisk::Platform::Disk> disk(
      new Fakes::FakePlatformDisk(WiseObject<Fdisk::SimpleDisk>(new Fdisk::SimpleDisk())));
  disk->GetProperties().Set(DiskKeys::kDiskOrderNumber, order);
  disk->GetProperties().Set(DiskKeys::kSectorSize, sectorSize);
  disk->GetProperties().Set(DiskKeys::kModel, model);
  return disk;
}

TEST(CommonComputerTest, ReconcilesByOrderNumberAndPassesTheBuildError) {
  ScriptedComputer computer;
  const auto a = Disk(1, 512, "a"), b = Disk(1, 512, "b"), c = Disk(2, 4096, "c");
  computer.next = {a, b, c};
  ASSERT_FALSE(computer.Refresh().Failed());
  // Two kept disks with one order number: the first in list order is taken.
  const auto d = Disk(1, 512, "d");
  computer.next = {d};
  computer.buildError = Common::Error(COMMON_LINE_TAG, 0x1234, u"build");
  EXPECT_EQ(computer.Refresh().Code(), 0x1234u);
  ASSERT_EQ(computer.GetDiskList().size(), 1u);
  EXPECT_EQ(computer.GetDiskList().front().get(), a.get());
  EXPECT_EQ(a->GetProperties().Get(DiskKeys::kModel), "d");
}

TEST(CommonComputerTest, MissingPropertiesFailTheRefresh) {
  ScriptedComputer computer;
  WiseObject<Fdisk::Platform::Disk> bare(
      new Fakes::FakePlatformDisk(WiseObject<Fdisk::SimpleDisk>(new Fdisk::SimpleDisk())));
  computer.next = {Disk(1, 512), bare};
  try {
    computer.Refresh();
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x101C03u);
  }
  // The unfiltered build stays.
  EXPECT_EQ(computer.GetDiskList().size(), 2u);
  bare->GetProperties().Set(Fdisk::NamedVars::VarKey<std::string>("SectorSize"), std::string("512"));
  try {
    computer.Refresh();
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x100802u);
  }
}

}  // namespace

namespace {

TEST(MissingDiskTest, StandsInWithoutData) {
  Fdisk::Platform::MissingDisk missing;
  EXPECT_FALSE(missing.IsPresent());
  EXPECT_FALSE(missing.IsRemoved());
  const Common::Error online = missing.SetOnline(true);
  EXPECT_EQ(online.Code(), 0x10C004u);
  EXPECT_EQ(online.Text(), u"Cannot make online missing disks.");
  EXPECT_TRUE(missing.GetProperties().Empty());
  WiseObject<Fdisk::SimpleDisk> device = missing.GetSimpleDisk().Lock();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetSectorSize(), 0u);
  EXPECT_EQ(device->GetMaxAbsSector(), 0u);
  std::vector<uint8_t> buffer(512, 0xEE);
  EXPECT_FALSE(device->IoOp(Fdisk::DiskOp::Read, 0, buffer.data(), 1).Failed());
  EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0xEE));
  Fdisk::Platform::MissingDisk other;
  EXPECT_NE(other.GetId(), missing.GetId());
}

TEST(DiskRangeTest, EqualityIgnoresTheSectorSizeWords) {
  const DiskRange a(3, 10, 5, 512), b(3, 10, 5, 4096);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(DiskRange(3, 10, 5) < DiskRange(3, 10, 6));
  EXPECT_TRUE(DiskRange(2, 99, 5) < DiskRange(3, 0, 1));
  EXPECT_EQ(a.GetSize(), 5u);
}

}  // namespace
