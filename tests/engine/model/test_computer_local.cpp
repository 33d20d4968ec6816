// The local computer over images served by the device-table stand-in: its
// host system, refreshes that keep the other disks, and what reaches the
// images from the real computer and from its virtual copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boot/os/os_objects.h"
#include "engine/core/base/log.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/master.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/disk.h"
#include "engine/model/portion.h"
#include "engine/platform/linux_computer.h"
#include "engine/platform/simple_disk.h"
#include "hostlibs/hallorn/hallorn.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/fakes/fake_ps_drivers.h"
#include "tests/support/process.h"

namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;
namespace DiskKeys = Fdisk::DiskKeys;

// Marks one sector of its computer's first disk when a change is stored.
class MarkingDriver : public Fakes::StubPsDriver {
 public:
  MarkingDriver() = default;
  MarkingDriver(const MarkingDriver& other) : IdObject(other), PropertyObjectImpl(other), StubPsDriver(other),
                                              pending_(other.pending_) {}
  std::unique_ptr<Fdisk::PS::Driver> Clone() const override {
    return std::unique_ptr<Fdisk::PS::Driver>(new MarkingDriver(*this));
  }
  Common::Error Change(Fdisk::PS::DirectorImpl&, Fdisk::NamedVars::VarContainer&) override {
    pending_ = true;
    return Common::Error();
  }
  Common::Error Store() override {
    if (!pending_) return Common::Error();
    pending_ = false;
    const WiseObject<Fdisk::ComputerImpl> computer = GetComputer().Lock();
    if (!computer) return NotImplemented();
    const auto disks = computer->GetDisks();
    if (disks.empty()) return NotImplemented();
    const WiseObject<Fdisk::SimpleDisk> sectors = disks.begin()->second.Lock()->GetSimpleDisk().Lock();
    std::vector<uint8_t> mark(512, 0xA5);
    return sectors->IoOp(Fdisk::DiskOp::Write, 100, mark.data(), 1);
  }

 private:
  bool pending_ = false;
};

constexpr uint32_t kMarkingDriverId = 0x7001;

class LocalComputerImages : public PlatformTest::LocalComputerTest<Fdisk::LocalComputerImpl> {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    first_ = Image("first.img");
    second_ = Image("second.img");
    SetManifest({first_ + " 512", second_ + " 512"});
    // The machine's own factory: the Linux computer over the stand-in's
    // images.
    OpenLocalComputer();
  }

  std::string Image(const std::string& name) {
    return FdiskImage(name, 16 << 20, {"-c=dos"}, "o\nn\np\n1\n\n\nw\n");
  }
  // The NT serial sfdisk reads from the image.
  static uint32_t DiskIdOf(const std::string& path) {
    return static_cast<uint32_t>(std::stoul(TestSupport::ToolOutput({"sfdisk", "--disk-id", path}), nullptr, 16));
  }
  static std::string Sha256(const std::string& path) {
    return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
  }
  std::vector<InternalID> DiskIds() const {
    std::vector<InternalID> ids;
    for (const auto& entry : local_->GetDisks()) ids.push_back(entry.first);
    return ids;
  }

  std::string first_, second_;
};

TEST_F(LocalComputerImages, LoadsWithTheBootableMediaHostSystem) {
  EXPECT_NE(dynamic_cast<Fdisk::Platform::LinuxComputer*>(local_->GetPlatformComputer()), nullptr);
  EXPECT_EQ(local_->GetName(), u"local_computer");
  EXPECT_EQ(local_->GetDisks().size(), 2u);
  EXPECT_TRUE(local_->GetDirector().IsProcessed());

  const auto systems = local_->GetOSManagerImpl().GetOperatingSystemImpls();
  ASSERT_EQ(systems.size(), 1u);
  const WiseObject<Fdisk::OperatingSystemImpl> host = local_->GetOSManagerImpl().GetActiveOperatingSystemImpl();
  ASSERT_TRUE(host);
  EXPECT_EQ(systems.begin()->second.Lock().get(), host.get());
  EXPECT_NE(dynamic_cast<Fdisk::OperatingSystemActiveOsReal*>(host.get()), nullptr);
  EXPECT_TRUE(host->GetDescription().IsActive());
  EXPECT_EQ(host->GetDescription().GetKind(), 33u);
  EXPECT_EQ(host->GetName(), u"Bootable media environment");
  EXPECT_FALSE(host->GetDescription().GetSystem().partition.IsValid());
  // The bootable-media environment runs from no volume of the disks.
  EXPECT_FALSE(local_->GetOnlineOSLocation().has_value());
}

TEST_F(LocalComputerImages, RefreshKeepsTheOtherDisksAndTheirOwnSignatureVariables) {
  const std::vector<InternalID> before = DiskIds();
  ASSERT_EQ(before.size(), 2u);
  const WiseObject<Fdisk::DiskImpl> kept = local_->FindDiskById(before[0]).Lock();
  ASSERT_TRUE(kept);
  // The disk's own word on these outlasts what the platform reads again;
  // the signature pass then records what the disk carries.
  ASSERT_FALSE(kept->GetProperties().Set(DiskKeys::kSignature, std::string("305419896")).Failed());
  ASSERT_FALSE(kept->GetProperties().Set(DiskKeys::kNTSerial, Fdisk::ULong32(77)).Failed());
  ASSERT_FALSE(kept->GetProperties().Set(DiskKeys::kDoNotFixSignature, true).Failed());
  const std::string carried = std::to_string(DiskIdOf(first_));
  const InternalID hostId = local_->GetOSManagerImpl().GetActiveOperatingSystemImpl()->GetId();

  ASSERT_EQ(HallornRemoveImage(second_.c_str()), 1);
  local_->Refresh(nullptr);
  EXPECT_EQ(DiskIds(), std::vector<InternalID>{before[0]});
  EXPECT_TRUE(local_->FindDiskById(before[1]).expired());

  const std::string third = Image("third.img");
  ASSERT_NE(HallornAddImage((third + " 512").c_str()), 0xFFFFFFFFu);
  local_->Refresh(nullptr);
  const std::vector<InternalID> after = DiskIds();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(local_->FindDiskById(before[0]).Lock().get(), kept.get());
  EXPECT_NE(after[1], before[1]);
  EXPECT_TRUE(kept->GetProperties().Get(DiskKeys::kDoNotFixSignature));
  EXPECT_EQ(kept->GetProperties().Get(DiskKeys::kSignature), carried);
  EXPECT_EQ(std::to_string(static_cast<uint32_t>(kept->GetProperties().Get(DiskKeys::kNTSerial))), carried);
  // The host system keeps its identity across the re-read.
  EXPECT_EQ(local_->GetOSManagerImpl().GetActiveOperatingSystemImpl()->GetId(), hostId);
  EXPECT_EQ(local_->GetOSManagerImpl().GetOperatingSystemImpls().size(), 1u);
}

// Every probe, the raw location and the table loads read the same table
// sectors; a refresh asks the disk for each of them at most twice, and a
// later refresh reads the disk again.
TEST_F(LocalComputerImages, ARefreshReadsEachTableSectorOfADiskAtMostTwice) {
  const std::string chained = dir_ / "chained.img";
  PlatformTest::MakeSparse(chained, 32 << 20);
  TestSupport::ToolOutput({"sfdisk", "-q", chained},
                          std::string("label: dos\nsize=4096, type=83\ntype=5\nsize=4096, type=83\n"
                                      "size=4096, type=7\nsize=4096, type=83\n"));
  // The table sectors as sfdisk placed them: the MBR and one EBR per logical.
  std::vector<uint64_t> tables{0};
  const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", chained});
  for (size_t at = dump.find("start="); at != std::string::npos; at = dump.find("start=", at + 1)) {
    const uint64_t start = std::stoull(dump.substr(at + 6));
    if (start > 2048 + 4096) tables.push_back(start - 2048);
  }
  ASSERT_EQ(tables.size(), 4u) << dump;
  ASSERT_NE(HallornAddImage((chained + " 512").c_str()), 0xFFFFFFFFu);
  for (int pass = 0; pass < 2; ++pass) {
    HallornRecordReads(1);
    local_->Refresh(nullptr);
    HallornRecordReads(0);
    for (const uint64_t sector : tables) {
      const uint64_t reads = HallornReadsOfSector(chained.c_str(), sector);
      EXPECT_GE(reads, 1u) << "pass " << pass << ", sector " << sector;
      EXPECT_LE(reads, 2u) << "pass " << pass << ", sector " << sector;
    }
  }
}

TEST_F(LocalComputerImages, ARefreshGivesACloneASignatureOfItsOwnAndLeavesItsOriginal) {
  const uint32_t original = DiskIdOf(first_);
  ASSERT_NE(DiskIdOf(second_), original);
  const TestSupport::RunResult cloned =
      TestSupport::RunProgram({"dd", "if=" + first_, "of=" + second_, "bs=1M", "conv=notrunc", "status=none"}, "");
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  ASSERT_EQ(DiskIdOf(second_), original);

  local_->Refresh(nullptr);
  ASSERT_EQ(local_->StoreLayout().Code(), 0u);
  // The disk that recorded this signature before keeps it; the clone,
  // which recorded another, is the one renewed.
  EXPECT_EQ(DiskIdOf(first_), original);
  const uint32_t renewed = DiskIdOf(second_);
  EXPECT_NE(renewed, original);
  EXPECT_NE(renewed, 0u);
  std::vector<std::string> recorded;
  for (const auto& entry : local_->GetDisks())
    recorded.push_back(entry.second.Lock()->GetProperties().Get(DiskKeys::kSignature));
  EXPECT_EQ(recorded, (std::vector<std::string>{std::to_string(original), std::to_string(renewed)}));
}

TEST_F(LocalComputerImages, AVirtualCopyWritesNothingAndTheRealComputerWritesItsChange) {
  std::unique_ptr<Fdisk::PS::Driver> driver(new MarkingDriver());
  driver->SetComputer(local_->GetWeakSelf());
  local_->GetDirector().AddDriver(kMarkingDriverId, std::move(driver));
  const std::string firstBefore = Sha256(first_);
  const std::string secondBefore = Sha256(second_);

  WiseObject<Fdisk::StageImpl> planning = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
  ASSERT_TRUE(planning);
  ASSERT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
  const WiseObject<Fdisk::ComputerImpl> copy = planning->GetLocalComputerImpl().Lock();
  auto* virtualCopy = dynamic_cast<Fdisk::ComputerImplVirtual*>(copy.get());
  ASSERT_NE(virtualCopy, nullptr);
  EXPECT_EQ(copy->GetId(), local_->GetId());
  EXPECT_EQ(copy->GetName(), local_->GetName());
  EXPECT_EQ(copy->GetDisks().size(), 2u);
  EXPECT_NE(copy->GetDisks().begin()->second.Lock().get(), local_->GetDisks().begin()->second.Lock().get());
  Fdisk::NamedVars::VarContainer change;
  Fdisk::PS::DirectorImpl& copied = copy->GetDirector();
  // The copy's drivers were cloned before the stage held the copy; they
  // reach the copy all the same.
  EXPECT_EQ(copied.GetDriver(kMarkingDriverId)->GetComputer().Lock().get(), copy.get());
  EXPECT_EQ(copied.GetRawDriver()->GetComputer().Lock().get(), copy.get());
  ASSERT_EQ(copied.GetDriver(kMarkingDriverId)->Change(copied, change).Code(), 0u);
  EXPECT_EQ(virtualCopy->StoreLayout().Code(), 0u);
  EXPECT_EQ(Sha256(first_), firstBefore);
  EXPECT_EQ(Sha256(second_), secondBefore);

  Fdisk::PS::DirectorImpl& director = local_->GetDirector();
  ASSERT_EQ(director.GetDriver(kMarkingDriverId)->Change(director, change).Code(), 0u);
  EXPECT_EQ(local_->StoreLayout().Code(), 0u);
  EXPECT_NE(Sha256(first_), firstBefore);
  EXPECT_EQ(Sha256(second_), secondBefore);
  EXPECT_EQ(PlatformTest::ReadAll(first_).substr(100 * 512, 512), std::string(512, '\xA5'));
}

// The partition of `image` (the one its table holds) as the computer's
// model has it.
WiseObject<Fdisk::PortionImpl> PartitionOf(const Fdisk::ComputerImpl& computer, const std::string& image) {
  struct stat st {};
  if (stat(image.c_str(), &st) != 0) return WiseObject<Fdisk::PortionImpl>();
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
    const WiseObject<Fdisk::SimpleDisk> sectors = portion->GetSimpleDisk().Lock();
    if (!sectors) continue;
    const Fdisk::SectorOrigin origin = sectors->GetOrigin();
    if (origin.kind == Fdisk::SectorOrigin::Kind::kFile && origin.first == static_cast<uint64_t>(st.st_dev) &&
        origin.second == static_cast<uint64_t>(st.st_ino))
      return portion;
  }
  return WiseObject<Fdisk::PortionImpl>();
}

// Waits (bounded) until the device table can stamp the image: its last
// change lies a time step behind.
bool WaitForStamp(const std::string& image) {
  struct stat st {};
  if (stat(image.c_str(), &st) != 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (DeviceTable::instance()->SourceStamp(st.st_dev, st.st_ino) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A volume's identification outlasts a refresh while its image file stays
// as it was, and is read anew once another program has written a file
// system of another kind over it.
TEST_F(LocalComputerImages, ARefreshKeepsAVolumesIdentificationUntilAnotherProgramRewritesIt) {
  constexpr uint64_t kStart = 2048;
  constexpr uint64_t kVolumeBytes = 48ull << 20;
  const std::string image = dir_ / "volume.img";
  const std::string bare = dir_ / "bare.img";
  PlatformTest::MakeSparse(image, kStart * 512 + kVolumeBytes);
  TestSupport::ToolOutput({"sfdisk", "-q", image}, "label: dos\nstart=2048, type=83\n");
  // Writes a fresh volume of one kind into the partition, as another
  // program would, and answers what blkid finds there.
  const auto writeVolume = [&](const std::vector<std::string>& mkfs) {
    PlatformTest::MakeSparse(bare, kVolumeBytes);
    std::vector<std::string> argv = mkfs;
    argv.push_back(bare);
    TestSupport::ToolOutput(argv);
    TestSupport::ToolOutput({"dd", "if=" + bare, "of=" + image, "bs=1M", "seek=1", "conv=sparse,notrunc", "status=none"});
    return TestSupport::ToolOutput({"blkid", "-p", "-o", "value", "-s", "TYPE", "-O", std::to_string(kStart * 512), image});
  };
  ASSERT_EQ(writeVolume({"mkfs.ext4", "-q", "-F"}), "ext4\n");
  ASSERT_NE(HallornAddImage((image + " 512").c_str()), 0xFFFFFFFFu);
  ASSERT_TRUE(WaitForStamp(image));
  local_->Refresh(nullptr);
  WiseObject<Fdisk::PortionImpl> partition = PartitionOf(*local_, image);
  ASSERT_TRUE(partition);
  ASSERT_TRUE(partition->GetFileSystemImpl(1));
  EXPECT_EQ(partition->GetFileSystemImpl(1)->GetType(), Fdisk::FsTypes::kExt4);

  // The ext4 superblock: 1024 bytes into the volume.
  const uint64_t superblock = kStart + 2;
  HallornRecordReads(1);
  local_->Refresh(nullptr);
  partition = PartitionOf(*local_, image);
  ASSERT_TRUE(partition);
  EXPECT_EQ(partition->GetFileSystemImpl(1)->GetType(), Fdisk::FsTypes::kExt4);
  HallornRecordReads(0);
  EXPECT_EQ(HallornReadsOfSector(image.c_str(), superblock), 0u) << "an unchanged image is not identified again";

  ASSERT_EQ(writeVolume({"mkfs.fat", "-F", "32", "-S", "512"}), "vfat\n");
  HallornRecordReads(1);
  local_->Refresh(nullptr);
  partition = PartitionOf(*local_, image);
  ASSERT_TRUE(partition);
  ASSERT_TRUE(partition->GetFileSystemImpl(1));
  EXPECT_EQ(partition->GetFileSystemImpl(1)->GetType(), Fdisk::FsTypes::kFat32);
  HallornRecordReads(0);
  EXPECT_GE(HallornReadsOfSector(image.c_str(), kStart), 1u) << "the rewritten volume is read again";
}

}  // namespace
