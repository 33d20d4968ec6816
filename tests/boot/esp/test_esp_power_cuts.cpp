// Power cuts (write-cache device) over the GRUB 2 activation on an ESP: at
// every cut the image's prefix reads old or new, the fallback copy is
// absent or the new image whole, and fsck.fat -n finds nothing on the ESP
// beyond lost clusters and a lagging second FAT.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "boot/grub/grub_layout.h"
#include "boot/activation/activator_uefi.h"
#include "boot/activation/uefi_activation.h"
#include "boot/grub/grub_uefi_loaders.h"
#include "boot/restore/uefi_boot_entry.h"
#include "mount/unixtree/memory_file.h"
#include "common/text.h"
#include "filecopy/posix/posix_dir.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/boot/esp/esp_images.h"
#include "tests/boot/fake_workspace.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/support/file_digest.h"
#include "tests/support/power_cut_harness.h"

namespace {

using boost::shared_ptr;
using EspTest::kEspSectors;
using EspTest::kEspStart;
using EspTest::kSecond;
using EspTest::kThird;

// A loader volume of this many sectors behind the three FAT16 ones takes
// the UEFI activator's loader folder (it needs 300 MB free).
constexpr uint64_t kLoaderStart = kThird + kEspSectors;
constexpr uint64_t kLoaderSectors = 680000;

TestBoot::PlanPointer EspPlan(bool loaderVolume = false) {
  TestBoot::FakeComputerPlan plan;
  TestBoot::FakeDiskPlan disk;
  disk.id = 1;
  disk.bios = 0x80;
  disk.scheme = 8;
  uint32_t number = 1;
  for (uint64_t start : {kEspStart, kSecond, kThird, kLoaderStart}) {
    if (start == kLoaderStart && !loaderVolume) break;
    TestBoot::FakePartitionPlan part;
    part.start = start;
    part.size = start == kLoaderStart ? kLoaderSectors : kEspSectors;
    part.number = number++;
    part.fsType = start == kLoaderStart ? qir::FsTypes::kFat32 : qir::FsTypes::kFat16;
    part.id = 10 + part.number;
    const std::vector<uint8_t> guid(16, static_cast<uint8_t>(part.number));
    part.partitionGuid = qir::Guid::FromBytes(guid.data());
    disk.partitions.push_back(part);
  }
  plan.disks.push_back(disk);
  return TestBoot::Share(plan);
}

shared_ptr<qir::disk_info> MakeEspDeviceDisk(Fdisk::SimpleDisk* device,
                                             const TestBoot::PlanPointer& plan = EspPlan());

class EspDevicePartition : public TestBoot::FakePartition {
 public:
  EspDevicePartition(Fdisk::SimpleDisk* device, const TestBoot::PlanPointer& plan, size_t at)
      : FakePartition(plan, 0, at), device_(device), plan_(plan) {}
  shared_ptr<qir::disk_info> get_disk() const override { return MakeEspDeviceDisk(device_, plan_); }
  rio_dir* mount() const override {
    return OpenFileSystemRoot(&OpenFileSystemHandler, device_, get_start(), get_size());
  }

 private:
  Fdisk::SimpleDisk* device_;
  TestBoot::PlanPointer plan_;
};

class EspDevicePartitions : public qir::partition_iterator {
 public:
  EspDevicePartitions(Fdisk::SimpleDisk* device, TestBoot::PlanPointer plan) : device_(device), plan_(plan) {}
  bool is_valid() const override { return at_ < plan_->disks[0].partitions.size(); }
  void next() override { ++at_; }
  shared_ptr<qir::partition_info> get() const override {
    return shared_ptr<qir::partition_info>(new EspDevicePartition(device_, plan_, at_));
  }

 private:
  Fdisk::SimpleDisk* device_;
  TestBoot::PlanPointer plan_;
  size_t at_ = 0;
};

class EspDeviceDisk : public TestBoot::FakeDisk {
 public:
  EspDeviceDisk(Fdisk::SimpleDisk* device, const TestBoot::PlanPointer& plan)
      : FakeDisk(plan, 0), device_(device), plan_(plan) {}
  uint64_t get_size() const override { return device_->GetMaxAbsSector() + 1; }
  shared_ptr<qir::partition_iterator> get_partitions() const override {
    return shared_ptr<qir::partition_iterator>(new EspDevicePartitions(device_, plan_));
  }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    return device_->IoOp(static_cast<Fdisk::DiskOp>(op), first, buffer, count);
  }

 private:
  Fdisk::SimpleDisk* device_;
  TestBoot::PlanPointer plan_;
};

shared_ptr<qir::disk_info> MakeEspDeviceDisk(Fdisk::SimpleDisk* device, const TestBoot::PlanPointer& plan) {
  return shared_ptr<qir::disk_info>(new EspDeviceDisk(device, plan));
}

// The computer whose one disk is the device.
class EspDeviceComputer : public TestBoot::FakeComputer {
 public:
  EspDeviceComputer(Fdisk::SimpleDisk* device, const TestBoot::PlanPointer& plan)
      : FakeComputer(plan), device_(device), plan_(plan) {}
  shared_ptr<qir::disk_iterator> get_disks_filtered(const shared_ptr<qir::disk_identifier>&) const override {
    return shared_ptr<qir::disk_iterator>(new OneDisk(MakeEspDeviceDisk(device_, plan_)));
  }

 private:
  class OneDisk : public qir::disk_iterator {
   public:
    explicit OneDisk(shared_ptr<qir::disk_info> disk) : disk_(std::move(disk)) {}
    bool is_valid() const override { return !done_; }
    void next() override { done_ = true; }
    shared_ptr<qir::disk_info> get() const override { return disk_; }

   private:
    shared_ptr<qir::disk_info> disk_;
    bool done_ = false;
  };
  Fdisk::SimpleDisk* device_;
  TestBoot::PlanPointer plan_;
};

class EspPowerCuts : public EspTest::EspImageTest {
 protected:
  void TearDown() override {
    qir::SetHewlettPackardQuery(nullptr);
    EspImageTest::TearDown();
  }
  // fsck.fat -n over the FAT volume at `start` (the ESP unless told).
  TestSupport::PowerCutReader FsckReader(const std::string& work, uint64_t start = kEspStart,
                                         uint64_t sectors = kEspSectors) {
    return {"fsck.fat -n at " + std::to_string(start), [work, start, sectors](const std::string& image) {
              const std::string cut = work + "/volume.img";
              TestSupport::RunProgram({"dd", "if=" + image, "of=" + cut, "bs=1M", "iflag=skip_bytes,count_bytes",
                                       "skip=" + std::to_string(start * 512), "count=" + std::to_string(sectors * 512),
                                       "conv=sparse", "status=none"});
              // Clusters a cut left allocated and the second FAT lagging
              // the first are what the driver's order leaves; anything else
              // is a fault.
              const std::string bad = FatTest::FsckAfterCut(cut);
              std::remove(cut.c_str());
              return TestSupport::PartitionSet{bad.empty() ? "clean" : bad};
            }};
  }
  // A write-cache edit over the first image, long segments sampled.
  TestSupport::PowerCutEdit CachedEdit(const std::string& name, uint32_t subsets, uint32_t seed) {
    TestSupport::PowerCutEdit edit;
    edit.name = name;
    edit.image = images[0];
    edit.writeCache = true;
    edit.pick = TestSupport::SampleLongSegments;
    edit.sampledSubsets = subsets;
    edit.subsetSeed = seed;
    return edit;
  }
};

// The file's bytes on the ESP of `image`; false when it is not there.
bool CopyOut(const std::string& work, const std::string& image, const std::string& path, std::string& bytes) {
  const std::string local = work + "/out.bin";
  std::remove(local.c_str());
  const TestSupport::RunResult r = TestSupport::RunProgram(
      {"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-n", "-i", image + "@@" + std::to_string(kEspStart * 512), "::/" + path,
       local});
  if (r.status != 0) return false;
  bytes = EspTest::ReadAll(local);
  return true;
}

TEST_F(EspPowerCuts, Grub2ActivationLeavesEveryEspFileOldOrNewAndTheVolumeClean) {
  MakeDisk("gpt",
           "start=2048, size=40960, type=" + std::string(EspTest::kEspType) + "\nstart=43008, size=40960, type=" +
               EspTest::kLinuxType + "\nstart=83968, size=40960, type=" + EspTest::kLinuxType + "\n",
           {kEspStart, kSecond, kThird}, "16", 128u << 20);
  const std::string grub = MakeGrubImage("x86_64-efi", "/boot/grub", "grubx64.efi");
  Mmd({"EFI", "EFI/debian", "boot", "boot/grub"});
  PutFile(grub, "EFI/debian/grubx64.efi");
  Put("boot/grub/grub.cfg", "");
  // The field's place in the image, from pefile's walk.
  const TestSupport::RunResult walked = TestSupport::RunProgram(
      {"/usr/bin/python3", "-c",
       "import pefile,struct,sys\npe=pefile.PE(sys.argv[1])\n"
       "m=[s for s in pe.sections if s.Name.rstrip(b'\\0')==b'mods'][0]\nd=m.get_data()\n"
       "f,e=struct.unpack_from('<QQ',d,8)\na=f\nwhile a+8<=e:\n k,z=struct.unpack_from('<II',d,a)\n"
       " if k==3: print(m.PointerToRawData+a+8,z-8); break\n a+=z\n",
       grub});
  ASSERT_EQ(walked.status, 0) << walked.err;
  std::istringstream words(walked.out);
  uint64_t fieldOffset = 0, fieldSize = 0;
  words >> fieldOffset >> fieldSize;
  ASSERT_GT(fieldSize, 0u);

  const std::string work = dir_ / "cut";
  std::filesystem::create_directories(work);
  auto copyOut = [work](const std::string& image, const std::string& path, std::string& bytes) {
    return CopyOut(work, image, path, bytes);
  };
  const TestSupport::PowerCutReader prefix{"the image's prefix", [=](const std::string& image) {
                                             std::string bytes;
                                             if (!copyOut(image, "EFI/debian/grubx64.efi", bytes))
                                               return TestSupport::PartitionSet{"no image"};
                                             if (bytes.size() < fieldOffset + fieldSize)
                                               return TestSupport::PartitionSet{"short image"};
                                             return TestSupport::PartitionSet{
                                                 "prefix " + std::string(bytes.c_str() + fieldOffset)};
                                           }};
  const TestSupport::PowerCutReader fallback{"EFI/Boot/bootx64.efi", [=](const std::string& image) {
                                               std::string bytes;
                                               if (!copyOut(image, "EFI/Boot/bootx64.efi", bytes))
                                                 return TestSupport::PartitionSet{"none"};
                                               std::string image2;
                                               if (!copyOut(image, "EFI/debian/grubx64.efi", image2))
                                                 return TestSupport::PartitionSet{"fallback without image"};
                                               return TestSupport::PartitionSet{
                                                   bytes == image2 ? "the image" : "another file"};
                                             }};
  const TestSupport::PowerCutReader fsck = FsckReader(work);
  TestSupport::PowerCutEdit edit = CachedEdit("GRUB 2 activation onto partition 3", 16, 143);
  edit.run = [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    const shared_ptr<qir::disk_info> disk = MakeEspDeviceDisk(device.get());
    const shared_ptr<Fdisk::SimpleDisk> held(device.get(), [](Fdisk::SimpleDisk*) {});
    try {
      const shared_ptr<qir::GrubActivator> activator = qir::Grub2::CreateGrub2UefiActivator(
          qir::CreateRegularGrubLayout(disk, held), disk->find_partition_by_start(kEspStart),
          u"EFI/debian/grubx64.efi");
      const Common::Error done = activator->Activate(disk->find_partition_by_start(kThird));
      return done.Code() == 0 ? "" : Common::ToUtf8(done.Text()) + " / " + Common::ToUtf8(done.Reason().Text());
    } catch (const Common::Error& e) {
      return Common::ToUtf8(e.Text());
    }
  };
  edit.verify = [=](const std::string& image) -> std::string {
    const TestSupport::PartitionSet now = prefix.read(image);
    return now.count("prefix (,3)/boot/grub") ? "" : "the prefix does not name partition 3: " + *now.begin();
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {prefix, fallback, fsck}, true);
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
  EXPECT_GT(report.writes, 1u) << report.Writes();
}

TEST_F(EspPowerCuts, DefaultPathInstallNeverLosesTheOldLoaderNorLeavesAPartialOne) {
  MakeDisk("gpt",
           "start=2048, size=40960, type=" + std::string(EspTest::kEspType) + "\nstart=43008, size=40960, type=" +
               EspTest::kLinuxType + "\nstart=83968, size=40960, type=" + EspTest::kLinuxType + "\n",
           {kEspStart}, "16", 128u << 20);
  const std::string old = std::string(150000, 'o') + "old default";
  const std::string fresh = std::string(120000, 'n') + "pelmora";
  Mmd({"EFI", "EFI/Boot"});
  Put("EFI/Boot/bootx64.efi", old);
  const std::string work = dir_ / "cut";
  std::filesystem::create_directories(work);
  qir::SetHewlettPackardQuery([] { return true; });
  // Wherever the old loader lies, it is whole.
  const TestSupport::PowerCutReader kept{"the old loader", [=](const std::string& image) {
                                           std::string bytes;
                                           for (const char* path : {"EFI/Boot/bootx64.efi", "EFI/Boot/boot1"})
                                             if (CopyOut(work, image, path, bytes) && bytes == old)
                                               return TestSupport::PartitionSet{"kept"};
                                           return TestSupport::PartitionSet{"lost"};
                                         }};
  // The default name holds the old loader or the new one whole; it may
  // be missing while the old one lies as boot1.
  const TestSupport::PowerCutReader named{"EFI/Boot/bootx64.efi", [=](const std::string& image) {
                                            std::string bytes;
                                            if (!CopyOut(work, image, "EFI/Boot/bootx64.efi", bytes) || bytes == old)
                                              return TestSupport::PartitionSet{"not yet the new one"};
                                            return TestSupport::PartitionSet{bytes == fresh ? "the new one"
                                                                                            : "a partial file"};
                                          }};
  const TestSupport::PowerCutReader config{"EFI/Boot/bootx64.xml", [=](const std::string& image) {
                                             std::string bytes;
                                             if (!CopyOut(work, image, "EFI/Boot/bootx64.xml", bytes))
                                               return TestSupport::PartitionSet{"none"};
                                             const std::string local = work + "/config.xml";
                                             EspTest::WriteAll(local, bytes);
                                             const bool whole =
                                                 TestSupport::RunProgram({"xmllint", "--noout", local}).status == 0 &&
                                                 bytes.find("FileNameSource=\"\\EFI\\Boot\\boot1\"") !=
                                                     std::string::npos;
                                             return TestSupport::PartitionSet{whole ? "whole" : "broken"};
                                           }};
  TestSupport::PowerCutEdit edit = CachedEdit("default-path install", 16, 106);
  edit.run = [fresh](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    const shared_ptr<qir::disk_info> disk = MakeEspDeviceDisk(device.get());
    std::unique_ptr<Common::MemoryFile> boot(CreateMemoryFile());
    uint32_t put = 0;
    boot->Write(fresh.data(), uint32_t(fresh.size()), put);
    const LoaderActivator::ConfigurationMaker maker = [](shared_ptr<Builder::UefiConfigurationFile>& out) {
      out.reset(new Builder::UefiConfigurationFile());
      out->main.reset(new Builder::ChainLoadAction());
      return Common::Error();
    };
    const Common::Error done =
        LoaderActivator::InstallUefiBootFile(disk->find_partition_by_start(kEspStart), *boot, u"", maker);
    return done.Code() == 0 ? "" : Common::ToUtf8(done.Text()) + " " + std::to_string(done.Reason().Code());
  };
  const TestSupport::PowerCutReport report =
      TestSupport::RunPowerCuts(edit, {kept, named, config, FsckReader(work)}, true);
  if (!report.problems.empty()) {
    std::string sectors;
    for (const std::string& sector : report.sectors) sectors += sector + " ";
    ADD_FAILURE() << report.Writes() << "; sectors " << sectors;
  }
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
  EXPECT_GT(report.writes, 1u) << report.Writes();
}

}  // namespace

// The whole UEFI activator on a Hewlett-Packard machine: the kernel into the
// loader volume's UefiBoot, then the boot file over the default loader. At
// every cut the kernel is absent or whole, the ESP's files old or new whole,
// and both volumes pass fsck.fat.
TEST_F(EspPowerCuts, TheUefiActivatorLeavesEveryFileOldOrNewWhole) {
  MakeDisk("gpt",
           "start=2048, size=40960, type=" + std::string(EspTest::kEspType) + "\nstart=43008, size=40960, type=" +
               EspTest::kLinuxType + "\nstart=83968, size=40960, type=" + EspTest::kLinuxType +
               "\nstart=124928, size=680000, type=" + EspTest::kLinuxType + "\n",
           {kEspStart}, "16", (kLoaderStart + kLoaderSectors + 2048) * 512);
  MakeFatAt(0, kLoaderStart, "32", kLoaderSectors);
  const std::string old = std::string(6000, 'o') + "old default";
  const std::string fresh = std::string(5000, 'n') + "pelmora";
  const std::string kernel = std::string(9000, 'k') + "kernel";
  Mmd({"EFI", "EFI/Boot"});
  Put("EFI/Boot/bootx64.efi", old);
  const std::string work = dir_ / "cut";
  const std::string files = dir_ / "files";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(files);
  EspTest::WriteAll(files + "/pelmora.efi", fresh);
  EspTest::WriteAll(files + "/kernel.bin", kernel);
  qir::SetHewlettPackardQuery([] { return true; });
  const auto reader = [=](const char* name, const std::string& path, uint64_t start,
                          const std::vector<std::string>& wholes) {
    return TestSupport::PowerCutReader{name, [=](const std::string& image) {
                                         const std::string local = work + "/out.bin";
                                         std::remove(local.c_str());
                                         const TestSupport::RunResult r = TestSupport::RunProgram(
                                             {"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-n", "-i",
                                              image + "@@" + std::to_string(start * 512), "::/" + path, local});
                                         if (r.status != 0) return TestSupport::PartitionSet{"absent"};
                                         const std::string bytes = EspTest::ReadAll(local);
                                         for (const std::string& whole : wholes)
                                           if (bytes == whole) return TestSupport::PartitionSet{"whole"};
                                         return TestSupport::PartitionSet{"a partial file"};
                                       }};
  };

  TestSupport::PowerCutEdit edit = CachedEdit("UEFI activation", 2, 107);
  edit.run = [files](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    const TestBoot::PlanPointer plan = EspPlan(true);
    const shared_ptr<qir::computer_info> computer(new EspDeviceComputer(device.get(), plan));
    TestBoot::FakeWorkspace workspace({});
    posix_dir folder(files);
    const shared_ptr<qir::disk_info> disk = MakeEspDeviceDisk(device.get(), plan);
    const shared_ptr<qir::partition_info> loader = disk->find_partition_by_start(kLoaderStart);
    std::unique_ptr<rio_dir> root(loader->mount());
    LoaderActivator::ActivatorUefi activator;
    activator.SetTargetVolume(loader, root.get());
    activator.SetBootFile(&folder, u"pelmora.efi", 0);
    activator.SetKernel(&folder, u"kernel.bin", std::string(), 0);
    const Common::Error done = activator.Proceed(workspace, computer, 0);
    return done.Code() == 0 ? "" : Common::ToUtf8(done.Text()) + " " + std::to_string(done.Reason().Code());
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(
      edit,
      {reader("UefiBoot/kernel64.dat", "UefiBoot/kernel64.dat", kLoaderStart, {kernel}),
       reader("EFI/Boot/bootx64.efi", "EFI/Boot/bootx64.efi", kEspStart, {old, fresh}),
       reader("EFI/Boot/boot1", "EFI/Boot/boot1", kEspStart, {old}), FsckReader(work), FsckReader(work, kLoaderStart, kLoaderSectors)},
      true);
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
  EXPECT_GT(report.writes, 1u) << report.Writes();
}
