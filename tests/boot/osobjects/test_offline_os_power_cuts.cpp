// Power cuts under an installed Windows system's registry changes: its
// boot driver switched, its primary dynamic group recorded, and both as a
// conversion of its disk to a dynamic one and back makes them. Its NTFS
// volume is on a device whose cache holds every write until a flush, cut
// at every write. After each cut ntfscat must still find the SYSTEM hive
// and hivexml read every key and value of it as before or after the change;
// the change answers success only once its writes are behind a flush.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/os/os_objects.h"
#include "boot/osobjects/offline_os_registry.h"
#include "engine/model/group_types.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/core/base/log.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/boot/ntfs_still_clock.h"
#include "tests/boot/osobjects/volume_hive_cuts.h"
#include "tests/boot/osobjects/windows_volume.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::WiseObject;

constexpr uint64_t kSectors = 16384;
constexpr uint32_t kXp = 20;
constexpr uint32_t kSeven = 23;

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
    // A group of no portion of the fake computer: the system is outside it.
    Fdisk::LdmGroupImpl::GroupInfo info;
    const uint8_t bytes[16] = {0x5a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0};
    info.guid = Common::Guid::FromBytes(bytes);
    info.name = "CutsDg0";
    group_ = Fdisk::PortionGroupImpl::Make(computer_.get(), {}, {},
                                           std::unique_ptr<Fdisk::PortionGroupImpl::TypeImpl>(new Fdisk::LdmGroupImpl(info)));
    computer_->AddPortionGroup(group_);
    volume_ = dir_ / "volume.img";
    skipped_ = WindowsVolume::Make(dir_, volume_, kSectors, 2048);
  }
  void TearDown() override {
    group_.reset();
    portion_.reset();
    computer_.reset();
  }

  // The change runs on a system of the fake computer over a fresh mount of
  // the device; "" or the failure.
  TestSupport::PowerCutEdit Edit(const std::string& name, std::function<void(VolumeSystem&)> change,
                                 uint32_t kind = kXp) {
    TestSupport::PowerCutEdit edit;
    edit.name = name;
    edit.image = volume_;
    edit.writeCache = true;
    edit.run = [this, change, kind](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      const WiseObject<VolumeSystem> system(new VolumeSystem(
          computer_.get(), Fdisk::OperatingSystemDescription(u"Windows XP", {portion_->GetId(), u"\\WINDOWS"},
                                                             portion_->GetId(), kind, {}, false)));
      return VolumeHiveCuts::RunOnMount<VolumeSystem>(*system, device, kSectors, change);
    };
    return edit;
  }

  // Held for every run: counted writes must not depend on the clock.
  const NtfsTest::StillClock clock_;
  TestSupport::TempDir dir_{"corvane-offline-os-cuts"};
  WiseObject<StageTests::TestStage> stage_;
  WiseObject<Fakes::FakeComputer> computer_;
  WiseObject<Fdisk::PortionImpl> portion_;
  WiseObject<Fdisk::PortionGroupImpl> group_;
  std::string volume_;
  std::string skipped_;
};

TEST_F(OfflineOsPowerCuts, EveryCutLeavesTheHiveAsItWasOrWithTheBootDriverOn) {
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  TestSupport::PowerCutEdit edit = Edit("boot driver on", [](VolumeSystem& s) { s.EnableDynamicBoot(); });
  edit.verify = [this](const std::string& image) -> std::string {
    std::string why;
    const HiveTest::View view = VolumeHiveCuts::FinalView(dir_, image, &why);
    if (!why.empty()) return "ntfscat: " + why;
    return view.count("V ControlSet001\\Services\\dmboot|Start|int32|0") == 1 ? "" : HiveTest::Join(view);
  };
  VolumeHiveCuts::ExpectOldOrNewAtEveryCut(edit, dir_);
}

const char kDmioGroup[] = "ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group";
const char kDmbootOn[] = "V ControlSet001\\Services\\dmboot|Start|int32|0";
const char kDmbootOff[] = "V ControlSet001\\Services\\dmboot|Start|int32|4";
const char kPackId[] = "V ControlSet001\\Services\\volmgrx|PrimaryPackId|string|{3322115a-5544-7766-8899-aabbccddeef0}";

// The registry writes of configure-os --primary-group (XP under dmio, 7
// under volmgrx) and of a conversion of the system's disk to a dynamic
// disk (group and boot driver, XP) and back (both undone). The dynamic
// state the way back starts from is the uncut conversion's.
TEST_F(OfflineOsPowerCuts, EveryCutLeavesEachValueOfTheHiveOldOrNew) {
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  struct Row {
    const char* name;
    uint32_t kind;
    bool fromDynamic;
    std::function<void(VolumeSystem&, Fdisk::PortionGroupImpl&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const auto primary = [](VolumeSystem& s, Fdisk::PortionGroupImpl& group) {
    const Common::Error set = s.SetPrimaryDynamicGroup(group);
    if (set.Failed()) throw set;
  };
  // The conversion records the group first, then starts the boot driver.
  const auto toDynamic = [primary](VolumeSystem& s, Fdisk::PortionGroupImpl& group) {
    primary(s, group);
    s.EnableDynamicBoot();
  };
  const std::string dmioName = std::string("V ") + kDmioGroup + "|Name|string|CutsDg0";
  const std::string dmioId = std::string("V ") + kDmioGroup + "|ID|string|3322115a-5544-7766-8899-aabbccddeef0";
  const Row rows[] = {
      {"primary group on XP", kXp, false,
       primary,
       {dmioName, dmioId, kDmbootOff}, {}},
      {"primary group on 7", kSeven, false,
       primary,
       {kPackId, kDmbootOff}, {}},
      {"XP's disk to dynamic", kXp, false, toDynamic, {dmioName, dmioId, kDmbootOn}, {kDmbootOff}},
      {"XP's disk back from dynamic", kXp, true,
       [](VolumeSystem& s, Fdisk::PortionGroupImpl&) {
         const Common::Error cleared = s.ClearPrimaryDynamicGroup();
         if (cleared.Failed()) throw cleared;
         s.DisableDynamicBoot();
       },
       {kDmbootOff}, {std::string("K ") + kDmioGroup, dmioName, kDmbootOn}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string image = volume_;
    if (row.fromDynamic) {
      const TestSupport::PowerCutEdit prepare =
          Edit("to dynamic", [&](VolumeSystem& s) { toDynamic(s, *group_); }, row.kind);
      ASSERT_EQ(prepare.run(Fdisk::WiseObject<Fdisk::SimpleDisk>(
          new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)))),
                "");
    }
    TestSupport::PowerCutEdit edit =
        Edit(row.name, [this, &row](VolumeSystem& s) { row.change(s, *group_); }, row.kind);
    edit.verify = VolumeHiveCuts::HoldsLines(dir_, row.present, row.absent);
    VolumeHiveCuts::ExpectOldOrNewAtEveryCut(edit, dir_);
  }
}

}  // namespace
