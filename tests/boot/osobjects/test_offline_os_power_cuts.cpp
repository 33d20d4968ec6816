// Power cuts under an installed Windows XP's switch of its boot driver: its
// NTFS volume on a device whose cache holds every write until a flush, cut
// at every write. After each cut ntfscat must still find the SYSTEM hive
// and hivexml read every key and value of it as before or after the change;
// the change answers success only once its writes are behind a flush.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "boot/os/os_objects.h"
#include "boot/osobjects/offline_os_registry.h"
#include "engine/model/portion.h"
#include "engine/core/base/log.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/boot/osobjects/windows_volume.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/support/power_cut_harness.h"

namespace {

using Fdisk::WiseObject;

constexpr uint64_t kSectors = 16384;

// The system writes through a mount of the device the harness hands over.
class VolumeSystem : public Fdisk::OperatingSystemOfflineOsReal {
 public:
  using OperatingSystemOfflineOsReal::OperatingSystemOfflineOsReal;
  WiseObject<rio_dir> root;

 protected:
  std::unique_ptr<Fdisk::RegistryChange> OpenRegistry() override {
    return Fdisk::OpenRegistryChange(root, u"\\WINDOWS");
  }
};

class OfflineOsPowerCuts : public ::testing::Test {
 protected:
  void SetUp() override {
    ntfs::InstallNTFSDriver();
    stage_ = StageTests::MakeTestStage();
    computer_ = WiseObject<Fakes::FakeComputer>(new Fakes::FakeComputer(stage_.get()));
    portion_ = WiseObject<Fdisk::PortionImpl>(new Fdisk::PortionImpl(computer_.get(), false));
    computer_->AddPortion(portion_);
    volume_ = dir_ / "volume.img";
    skipped_ = WindowsVolume::Make(dir_, volume_, kSectors, 2048);
  }
  void TearDown() override {
    portion_.reset();
    computer_.reset();
  }

  // Every key and value of the hive ntfscat finds on the volume.
  TestSupport::PowerCutReader HiveReader() {
    return {"ntfscat and hivexml", [this](const std::string& image) {
              const std::string hive = dir_ / "cut-SYSTEM";
              std::string why;
              if (!WindowsVolume::HiveOut(image, hive, &why)) return TestSupport::PartitionSet{"ntfscat: " + why};
              return HiveTest::HivexmlView(hive);
            }};
  }
  // The change runs on a system of the fake computer over a fresh mount of
  // the device; "" or the failure.
  TestSupport::PowerCutEdit Edit(const std::string& name, std::function<void(VolumeSystem&)> change) {
    TestSupport::PowerCutEdit edit;
    edit.name = name;
    edit.image = volume_;
    edit.writeCache = true;
    edit.run = [this, change](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      const WiseObject<VolumeSystem> system(new VolumeSystem(
          computer_.get(), Fdisk::OperatingSystemDescription(u"Windows XP", {portion_->GetId(), u"\\WINDOWS"},
                                                             portion_->GetId(), 20, {}, false)));
      system->root = WiseObject<rio_dir>(OpenFileSystemRoot(&OpenFileSystemHandler, device.get(), 0, kSectors));
      if (!system->root) return "the volume does not mount";
      std::string failed;
      try {
        change(*system);
      } catch (const Common::Error& e) {
        failed = Fdisk::Log::ErrorToString(e);
      }
      system->root.reset();
      return failed;
    };
    return edit;
  }

  TestSupport::TempDir dir_{"corvane-offline-os-cuts"};
  WiseObject<StageTests::TestStage> stage_;
  WiseObject<Fakes::FakeComputer> computer_;
  WiseObject<Fdisk::PortionImpl> portion_;
  std::string volume_;
  std::string skipped_;
};

TEST_F(OfflineOsPowerCuts, EveryCutLeavesTheHiveAsItWasOrWithTheBootDriverOn) {
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  TestSupport::PowerCutEdit edit = Edit("boot driver on", [](VolumeSystem& s) { s.EnableDynamicBoot(); });
  edit.verify = [this](const std::string& image) -> std::string {
    const std::string hive = dir_ / "final-SYSTEM";
    std::string why;
    if (!WindowsVolume::HiveOut(image, hive, &why)) return "ntfscat: " + why;
    const HiveTest::View view = HiveTest::HivexmlView(hive);
    return view.count("V ControlSet001\\Services\\dmboot|Start|int32|0") == 1 ? "" : HiveTest::Join(view);
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {HiveReader()}, true);
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
  EXPECT_GT(report.writes, 0u) << report.Writes();
}

}  // namespace
