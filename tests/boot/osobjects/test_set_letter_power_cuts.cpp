// Power cuts under the letter changes set-letter has an installed Windows
// system write into its registry: a letter given to a partition that had
// none, one taken away, and one passed from the volume that held it to a
// partition. The partitions lie on an sfdisk-made MBR disk; the system's
// NTFS volume is on a device whose cache holds every write until a flush,
// cut at every write. After each cut ntfscat must still find the SYSTEM
// hive and hivexml read each MountedDevices value (and every other key
// and value) as before or after the change; the change answers success
// only once its writes are behind a flush.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/os/os_objects.h"
#include "boot/osobjects/offline_os_registry.h"
#include "component/mount_point.h"
#include "engine/model/mount_point_storage.h"
#include "engine/model/portion.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/boot/ntfs_still_clock.h"
#include "tests/boot/osobjects/mounted_devices.h"
#include "tests/boot/osobjects/volume_hive_cuts.h"
#include "tests/boot/osobjects/windows_volume.h"
#include "tests/engine/operations/resize_image_rig.h"

namespace {

using Fdisk::MountPoint;
using Fdisk::WiseObject;
using MountedDevicesTest::Letter;
using MountedDevicesTest::Record;

constexpr uint64_t kVolumeSectors = 16384;
constexpr uint32_t kXp = 20;
constexpr uint32_t kLetterSignature = 0x5e7c0de1;
constexpr char kElsewhereVolume[] = "6A7B8C9D-0E1F-4243-8495-A6B7C8D9EAFB";

// The system writes its registry through a mount of the device the
// harness hands over.
class LetterSystem : public Fdisk::OperatingSystemOfflineOsReal {
 public:
  using OperatingSystemOfflineOsReal::OperatingSystemOfflineOsReal;
  WiseObject<rio_dir> root;

 protected:
  std::unique_ptr<Fdisk::RegistryChange> OpenRegistry() override {
    return Fdisk::OpenRegistryChange(root, u"\\WINDOWS");
  }
};

class SetLetterPowerCuts : public ResizeTesting::ResizeImageTest {
 protected:
  // One MBR disk of three partitions; the hive gives the first C:, a
  // dynamic volume of no disk here D:, and the other two no letter.
  void SetUp() override {
    ResizeTesting::ResizeImageTest::SetUp();
    ntfs::InstallNTFSDriver();
    char label[16];
    std::snprintf(label, sizeof label, "0x%08x", kLetterSignature);
    OpenImages("dos", {std::string("label-id: ") + label + "\n2048,4096,7\n8192,4096,7\n14336,4096,7\n"}, 16u << 20);
    Open();
    first_ = PortionAt(*local_, 2048);
    second_ = PortionAt(*local_, 8192);
    third_ = PortionAt(*local_, 14336);
    ASSERT_TRUE(first_ && second_ && third_);
    volume_ = dir_ / "volume.img";
    const std::string hive =
        std::string(WindowsVolume::SystemHiveText()) + "\n[\\MountedDevices]\n" +
        MountedDevicesTest::RegValue(Letter('C'), SignatureOf(2048)) +
        MountedDevicesTest::RegValue(Letter('D'), MountedDevicesTest::DmioRecord(kElsewhereVolume));
    skipped_ = WindowsVolume::Make(dir_, volume_, kVolumeSectors, 2048, hive);
  }
  void TearDown() override {
    first_.reset();
    second_.reset();
    third_.reset();
    ResizeTesting::ResizeImageTest::TearDown();
  }

  static Record SignatureOf(uint64_t start) { return MountedDevicesTest::SignatureRecord(kLetterSignature, start * 512); }
  // The line hivexml's view holds for the letter's value.
  static std::string ValueLine(char letter, const Record& record) {
    return "V MountedDevices|" + Letter(letter) + "|binary|" + HiveTest::Base64(record.data(), record.size());
  }

  // The letter change of set-letter, as the system's setter makes it, over
  // a fresh mount of the device; "" or the failure.
  TestSupport::PowerCutEdit Edit(const std::string& name,
                                 std::function<void(Fdisk::MountPointSetter&)> change) {
    TestSupport::PowerCutEdit edit;
    edit.name = name;
    edit.image = volume_;
    edit.writeCache = true;
    edit.run = [this, change](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      const WiseObject<LetterSystem> system(new LetterSystem(
          local_.get(), Fdisk::OperatingSystemDescription(u"Windows XP", {first_->GetId(), u"\\WINDOWS"},
                                                          first_->GetId(), kXp, {}, false)));
      return VolumeHiveCuts::RunOnMount<LetterSystem>(*system, device, kVolumeSectors, [change](LetterSystem& s) {
        const std::unique_ptr<Fdisk::MountPointSetter> setter = s.CreateMountPointSetter();
        ASSERT_TRUE(setter) << "the system has no letter setter";
        change(*setter);
      });
    };
    return edit;
  }

  // Held for every run: counted writes must not depend on the clock.
  const NtfsTest::StillClock clock_;
  WiseObject<Fdisk::PortionImpl> first_;
  WiseObject<Fdisk::PortionImpl> second_;
  WiseObject<Fdisk::PortionImpl> third_;
  std::string volume_;
  std::string skipped_;
};

// Each change is one value written or deleted; the rows cover a new value,
// a deleted one, and a value whose data is rewritten at the same size and
// at a smaller one (a dynamic volume's record is twice a partition's).
TEST_F(SetLetterPowerCuts, EveryCutLeavesEachLetterValueOldOrNew) {
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  struct Row {
    const char* name;
    std::function<void(Fdisk::MountPointSetter&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string firstC = ValueLine('C', SignatureOf(2048));
  const std::string elsewhereD = ValueLine('D', MountedDevicesTest::DmioRecord(kElsewhereVolume));
  const Row rows[] = {
      {"give the third partition F:",
       [this](Fdisk::MountPointSetter& s) { s.AddMountPoint(*third_, MountPoint('F')); },
       {ValueLine('F', SignatureOf(14336)), firstC, elsewhereD}, {}},
      {"take C: from the first partition",
       [this](Fdisk::MountPointSetter& s) { s.RemoveMountPoint(*first_, MountPoint('C')); },
       {elsewhereD}, {firstC}},
      {"move C: to the third partition",
       [this](Fdisk::MountPointSetter& s) { s.AddMountPoint(*third_, MountPoint('C')); },
       {ValueLine('C', SignatureOf(14336)), elsewhereD}, {firstC}},
      {"move D: from the dynamic volume to the second partition",
       [this](Fdisk::MountPointSetter& s) { s.AddMountPoint(*second_, MountPoint('D')); },
       {ValueLine('D', SignatureOf(8192)), firstC}, {elsewhereD}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSupport::PowerCutEdit edit = Edit(row.name, row.change);
    edit.verify = VolumeHiveCuts::HoldsLines(dir_, row.present, row.absent);
    VolumeHiveCuts::ExpectOldOrNewAtEveryCut(edit, dir_);
  }
}

}  // namespace
