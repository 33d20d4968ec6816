// Power cuts through the convert operation on a real stage, to a dynamic
// disk and back, over a device that caches every write until a flush: at
// every cut, and every subset of the writes between two flushes, sfdisk
// reads the old table or the new one, whatever group ldmtool reads holds
// the new volumes, and both FATs lie clean where they were. The operation
// answers only once its writes are behind a barrier.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "boot/os/os_objects.h"
#include "boot/osobjects/offline_os_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/device.h"
#include "engine/platform/disk_properties.h"
#include "engine/model/portion.h"
#include "engine/operations/disk_operations.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_drivers_factory.h"
#include "resizer/framework/processor_factory.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/boot/ntfs_still_clock.h"
#include "tests/boot/osobjects/windows_volume.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/data-moving/copy_disk_real_rig.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/fakes/fake_online_os.h"
#include "tests/support/cut_volume_check.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;

const bool kRegistered = (resizer::RegisterProcessors(), true);
constexpr uint64_t kImageSectors = 65536;
constexpr uint64_t kVolumes[] = {2048, 16384};
constexpr uint64_t kVolume = 8192;

// The partitions sfdisk lists, every field of them.
TestSupport::PowerCutReader Table() { return {"sfdisk", TestSupport::SfdiskJsonPartitions}; }

// The volumes of the group ldmtool reads, at their absolute places; nothing
// when it reads no group or refuses the one there.
TestSupport::PowerCutReader Group() {
  return {"ldmtool", [](const std::string& image) {
            TestSupport::PartitionSet seen;
            const auto json = [](const std::string& text, boost::property_tree::ptree& tree) {
              std::istringstream in(text);
              try {
                boost::property_tree::read_json(in, tree);
                return true;
              } catch (const boost::property_tree::json_parser_error&) {
                return false;
              }
            };
            const auto show = [&](const std::vector<std::string>& what, boost::property_tree::ptree& tree) {
              std::vector<std::string> argv = {"ldmtool", "-d", image, "show"};
              argv.insert(argv.end(), what.begin(), what.end());
              const TestSupport::RunResult run = TestSupport::RunProgram(argv, std::string());
              return run.status == 0 && json(run.out, tree);
            };
            const TestSupport::RunResult scan = TestSupport::RunProgram({"ldmtool", "-d", image, "scan"}, std::string());
            boost::property_tree::ptree groups;
            if (scan.status != 0 || !json(scan.out, groups)) return seen;
            for (const auto& g : groups) {
              const std::string guid = g.second.get_value<std::string>();
              boost::property_tree::ptree dg;
              if (!show({"diskgroup", guid}, dg)) continue;
              uint64_t dataStart = 0;
              for (const auto& d : dg.get_child("disks", {})) {
                boost::property_tree::ptree disk;
                if (show({"disk", guid, d.second.get_value<std::string>()}, disk))
                  dataStart = disk.get<uint64_t>("data-start", 0);
              }
              for (const auto& v : dg.get_child("volumes", {})) {
                boost::property_tree::ptree volume;
                if (!show({"volume", guid, v.second.get_value<std::string>()}, volume)) continue;
                for (const auto& p : volume.get_child("partitions", {})) {
                  boost::property_tree::ptree part;
                  if (show({"partition", guid, p.second.get_value<std::string>()}, part))
                    seen.insert("volume start=" + std::to_string(dataStart + part.get<uint64_t>("start", 0)) +
                                " size=" + part.get("size", ""));
                }
              }
            }
            return seen;
          }};
}

// The volumes' own sectors: a conversion that keeps the volumes where they
// are never writes inside them, so each must hold the bytes of the clean
// FAT it held before (fsck.fat checks those once, before and after).
std::string VolumeBytes(const std::string& image, uint64_t at) {
  std::ifstream in(image, std::ios::binary);
  std::string bytes(kVolume * 512, '\0');
  in.seekg(static_cast<std::streamoff>(at * 512));
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

TestSupport::PowerCutReader Volumes(const std::vector<std::string>& clean) {
  return {"the FATs' sectors", [clean](const std::string& image) {
            TestSupport::PartitionSet seen;
            for (size_t i = 0; i < clean.size(); ++i)
              seen.insert("FAT at " + std::to_string(kVolumes[i]) +
                          (VolumeBytes(image, kVolumes[i]) == clean[i] ? " as made" : " changed"));
            return seen;
          }};
}

// The real director, but no master holds the test's stage: every
// dynamic-disk driver it makes finds the computer whose disks it locks
// through the test.
class FinderDirector : public Fdisk::PS::DirectorImpl {
 public:
  FinderDirector(Fdisk::ComputerImpl* computer, const Bag& properties, uint32_t mode, uint32_t mask)
      : DirectorImpl(computer, properties, mode, mask, Makers(computer)) {}

 private:
  static Fdisk::PS::DriversFactory::DriverMakers Makers(Fdisk::ComputerImpl* computer) {
    Fdisk::PS::DriversFactory::DriverMakers makers = Fdisk::PS::DriversFactory::StandardDriverMakers();
    const Fdisk::PS::DriversFactory::DriverMaker plain = makers.at(Fdisk::PS::Type::kLdm);
    makers[Fdisk::PS::Type::kLdm] = [plain, computer](uint32_t mode) {
      std::unique_ptr<Fdisk::PS::Driver> driver = plain(mode);
      if (auto* ldm = dynamic_cast<Fdisk::PS::LdmDriver*>(driver.get()))
        ldm->SetComputerFinder([computer] { return computer->WiseFromThis(); });
      return driver;
    };
    return makers;
  }
};

class ConvertPowerCuts : public ComputerTests::DirectedFixture {
 protected:
  // The model over `device` in front of the image at `path`, on the real
  // stage.
  void Over(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device) {
    images.clear();
    // The planning copies are the engine's own virtual computers.
    directed = new CopyDiskReal::CopiedComputer(operations.get());
    computer = WiseObject<Fakes::LayoutComputer>(directed);
    directed->realHolders = true;
    ComputerTests::ImageDisk image;
    image.path = path;
    image.sectors = device;
    image.platform = WiseObject<Fakes::FakePlatformDisk>(new Fakes::FakePlatformDisk(device));
    image.disk = WiseObject<Fdisk::DiskImpl>(
        new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(image.platform), computer.get()));
    // The geometry a platform disk reports, which the dynamic-disk
    // database is laid out by.
    const uint64_t last = device->GetMaxAbsSector();
    (void)image.disk->GetProperties().Set(Fdisk::DiskKeys::kAdvancedLocus,
                                          Fdisk::AdvancedLocus{63, 254, last / (255 * 63), last});
    // And its sector size, which a system's mount points are keyed by.
    (void)image.disk->GetProperties().Set(Fdisk::DiskKeys::kSectorSize, device->GetSectorSize());
    computer->disks.emplace(image.disk->GetId(), image.disk);
    images.push_back(image);
    directed->UseDirector<FinderDirector>();
    computer->GetDirector().Process(true);
    Locked([&] { computer->RefreshContents(nullptr); });
    // The running system the conversion is made under; its loader lies
    // elsewhere.
    const WiseObject<Fakes::RecordingActiveOs> system(new Fakes::RecordingActiveOs(computer.get()));
    computer->GetOSManagerImpl().AddOperatingSystem(system);
    computer->GetOSManagerImpl().SetDesignatedOperatingSystem(system);
    operations->local = computer;
    stage->local = computer;
  }
  // The convert operation's real Execute over `device`; "" or its failure.
  std::string Convert(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device, Fdisk::PS::Type to) {
    Over(path, device);
    return ConvertModel(to);
  }
  // The same over the model Over made.
  std::string ConvertModel(Fdisk::PS::Type to) {
    Bag bag;
    Fdisk::SetComputerVars(bag, *computer);
    (void)bag.Set(Fdisk::EngineKeys::DeviceHandle, images.front().disk->GetHandle());
    (void)bag.Set(Fdisk::EngineKeys::PSType, to);
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    const std::unique_ptr<Fdisk::Operations::Convert> convert = operations->MakeConvert(bag, nullptr);
    if (!convert) return "no convert operation";
    const Common::Error done = convert->Execute();
    return done.Failed() ? Fdisk::Log::ErrorToString(done) : "";
  }

  WiseObject<StageTests::RealOperationStage> operations{new StageTests::RealOperationStage};
};

// Each direction is a test of its own: they run side by side.
class ConvertPowerCutsWays : public ConvertPowerCuts, public ::testing::WithParamInterface<Fdisk::PS::Type> {};

TEST_P(ConvertPowerCutsWays, EveryCutLeavesTheOldOrTheNewLayout) {
  const Fdisk::PS::Type to = GetParam();
  const std::string path = dir / "disk.img";
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, kImageSectors * 512);
  ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path},
                                    "label: dos\nstart=2048, size=8192, type=c, bootable\nstart=16384, size=8192, type=c\n")
                .status,
            0);
  for (uint64_t at : kVolumes)
    ASSERT_EQ(TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.fat"), "-F", "12", "-S", "512", "-s", "4", "--offset",
                                       std::to_string(at), "-h", std::to_string(at), path, std::to_string(kVolume / 2)})
                  .status,
              0);
  const std::string scratch = dir / "cut.img";
  std::vector<std::string> clean;
  for (uint64_t at : kVolumes) {
    ASSERT_EQ("", TestSupport::CheckCutVolume(path, at, kVolume, scratch, {"fsck.fat", "-n"}));
    clean.push_back(VolumeBytes(path, at));
  }
  if (to == Fdisk::PS::kMbr) {
    // Back to MBR starts from the dynamic disk an uncut run leaves.
    const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512)));
    ASSERT_EQ("", Convert(path, file, Fdisk::PS::kLdm));
  }
  TestSupport::PowerCutEdit edit;
  edit.name = to == Fdisk::PS::kLdm ? "to LDM" : "to MBR";
  edit.image = path;
  edit.writeCache = true;
  edit.verify = [&](const std::string& image) {
    const TestSupport::RunResult dump = TestSupport::RunProgram({"sfdisk", "--dump", image}, "");
    if (dump.status != 0 || !dump.err.empty()) return dump.err;
    const TestSupport::RunResult scan = TestSupport::RunProgram({"ldmtool", "-d", image, "scan"}, std::string());
    if (scan.status != 0) return scan.err;
    // The uncut run's group holds both volumes; back on MBR there is none.
    const size_t volumes = Group().read(image).size();
    if (volumes != (to == Fdisk::PS::kLdm ? 2u : 0u)) return "ldmtool reads " + std::to_string(volumes) + " volumes";
    for (uint64_t at : kVolumes) {
      const std::string checked = TestSupport::CheckCutVolume(image, at, kVolume, scratch, {"fsck.fat", "-n"});
      if (!checked.empty()) return checked;
    }
    return std::string();
  };
  edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) { return Convert(path, device, to); };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {Table(), Group(), Volumes(clean)}, true);
  std::cout << "[convert cuts] " << edit.name << ": " << report.Writes() << "\n";
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 0u);
}

INSTANTIATE_TEST_SUITE_P(ToAndFromADynamicDisk, ConvertPowerCutsWays, ::testing::Values(Fdisk::PS::kLdm, Fdisk::PS::kMbr),
                         [](const ::testing::TestParamInfo<Fdisk::PS::Type>& info) {
                           return info.param == Fdisk::PS::kLdm ? "ToLdm" : "BackToMbr";
                         });

// An offline XP whose loader is on the disk's first partition and whose
// SYSTEM hive is on the NTFS of its second: the conversion to a dynamic
// disk writes the table and the hive (the group under dmio, dmboot
// started), the one back the table and dmboot stopped. At every cut sfdisk
// reads the old table or the new one, and the hive, read out of the
// partition by ntfscat and hivexml, holds each value old or new.
constexpr uint64_t kLoaderStart = 2048, kLoaderSectors = 8192;
constexpr uint64_t kHiveStart = 16384, kHiveSectors = 16384;

// The system's registry is opened over a mount of the device the run is
// given, at the partition's place.
class CutSystem : public Fdisk::OperatingSystemOfflineOsReal {
 public:
  CutSystem(Fdisk::ComputerImpl* computer, const Fdisk::OperatingSystemDescription& description,
            const WiseObject<Fdisk::SimpleDisk>& device)
      : OperatingSystemOfflineOsReal(computer, description), device_(device) {}

 protected:
  std::unique_ptr<Fdisk::RegistryChange> OpenRegistry() override {
    root_ = WiseObject<rio_dir>(
        OpenFileSystemRoot(&OpenFileSystemHandler, device_.get(), kHiveStart, kHiveSectors));
    if (!root_) return nullptr;
    return Fdisk::OpenRegistryChange(root_, u"\\WINDOWS");
  }

 private:
  WiseObject<Fdisk::SimpleDisk> device_;
  WiseObject<rio_dir> root_;
};

TestSupport::PowerCutReader HiveValues(const TestSupport::TempDir& dir) {
  const std::string volume = dir / "cut-volume", hive = dir / "cut-SYSTEM";
  return {"ntfscat and hivexml", [volume, hive](const std::string& image) {
            const std::string copied = TestSupport::CutOutRange(image, kHiveStart * 512, kHiveSectors * 512, volume);
            if (!copied.empty()) return TestSupport::PartitionSet{"not cut out: " + copied};
            std::string why;
            if (!WindowsVolume::HiveOut(volume, hive, &why)) return TestSupport::PartitionSet{"ntfscat: " + why};
            return HiveTest::HivexmlView(hive);
          }};
}

TEST_F(ConvertPowerCuts, EveryCutLeavesTheTableAndEachHiveValueOldOrNew) {
  ntfs::InstallNTFSDriver();
  const NtfsTest::StillClock clock;
  const std::string path = dir / "disk.img";
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, kImageSectors * 512);
  ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path},
                                    "label: dos\nstart=2048, size=8192, type=c, bootable\nstart=16384, size=16384, "
                                    "type=7\n")
                .status,
            0);
  ASSERT_EQ(TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.fat"), "-F", "12", "-S", "512", "-s", "4", "--offset",
                                     std::to_string(kLoaderStart), "-h", std::to_string(kLoaderStart), path,
                                     std::to_string(kLoaderSectors / 2)})
                .status,
            0);
  const std::string volume = dir / "windows.part";
  const std::string skipped = WindowsVolume::Make(dir, volume, kHiveSectors, kHiveStart);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_EQ(TestSupport::RunProgram({"dd", "if=" + volume, "of=" + path, "bs=512", "seek=" + std::to_string(kHiveStart),
                                     "conv=notrunc,sparse", "status=none"})
                .status,
            0);
  std::remove(volume.c_str());

  // The conversion over `device` with the XP in the model.
  const auto convertTo = [&](const WiseObject<Fdisk::SimpleDisk>& device, Fdisk::PS::Type to) -> std::string {
    Over(path, device);
    // On a dynamic disk the systems lie on its volumes, over the table's
    // entries.
    const auto at = [&](uint64_t start) {
      WiseObject<Fdisk::PortionImpl> found = PortionAt(images.front(), start);
      for (const auto& entry : computer->GetPortions()) {
        const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
        if (!portion || portion->IsFree() || portion->GetSchemeType() != Fdisk::PS::kLdm) continue;
        const std::set<Fdisk::Platform::DiskRange> extents = portion->GetExtents();
        if (extents.size() == 1 && extents.begin()->GetBegin() == start) found = portion;
      }
      return found;
    };
    const WiseObject<Fdisk::PortionImpl> loader = at(kLoaderStart);
    const WiseObject<Fdisk::PortionImpl> root = at(kHiveStart);
    if (!loader || !root) return "the partitions are not in the model";
    const WiseObject<CutSystem> xp(new CutSystem(
        computer.get(),
        Fdisk::OperatingSystemDescription(u"Windows XP", {root->GetId(), u"\\WINDOWS"}, loader->GetId(), 20, {}, false),
        device));
    computer->GetOSManagerImpl().AddOperatingSystem(xp);
    return ConvertModel(to);
  };
  const TestSupport::TempDir* folder = &dir;
  for (const Fdisk::PS::Type to : {Fdisk::PS::kLdm, Fdisk::PS::kMbr}) {
    const bool dynamic = to == Fdisk::PS::kLdm;
    SCOPED_TRACE(dynamic ? "to LDM" : "back to MBR");
    TestSupport::PowerCutEdit edit;
    edit.name = dynamic ? "XP's disk to LDM" : "XP's disk back to MBR";
    edit.image = path;
    edit.writeCache = true;
    edit.verify = [&, folder, dynamic](const std::string& image) -> std::string {
      const size_t volumes = Group().read(image).size();
      if (volumes != (dynamic ? 2u : 0u)) return "ldmtool reads " + std::to_string(volumes) + " volumes";
      const std::string hive = *folder / "final-SYSTEM", part = *folder / "final-volume";
      const std::string copied = TestSupport::CutOutRange(image, kHiveStart * 512, kHiveSectors * 512, part);
      if (!copied.empty()) return "not cut out: " + copied;
      std::string why;
      if (!WindowsVolume::HiveOut(part, hive, &why)) return "ntfscat: " + why;
      const TestSupport::RunResult start =
          TestSupport::RunProgram({"hivexget", hive, "\\ControlSet001\\Services\\dmboot", "Start"});
      if (start.out != (dynamic ? "0\n" : "4\n")) return "dmboot Start " + start.out;
      return std::string();
    };
    edit.run = [&, to](const WiseObject<Fdisk::SimpleDisk>& device) { return convertTo(device, to); };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {Table(), HiveValues(dir)}, true);
    std::cout << "[convert cuts] " << edit.name << ": " << report.Writes() << "\n";
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
    if (!dynamic) break;
    // Back to MBR starts from the dynamic disk an uncut run leaves.
    const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512)));
    ASSERT_EQ("", convertTo(file, Fdisk::PS::kLdm));
  }
}

}  // namespace
