// Power cuts under the letter changes set-letter has an installed Windows
// system write into its registry: a letter given to a partition that had
// none, one taken away, and one passed from the volume that held it to a
// partition. The partitions lie on sfdisk-made MBR and GPT disks; the system's
// NTFS volume is on a device whose cache holds every write until a flush,
// cut at every write. After each cut ntfscat must still find the SYSTEM
// hive and hivexml read each MountedDevices value (and every other key
// and value) as before or after the change; the change answers success
// only once its writes are behind a flush.
#include <gtest/gtest.h>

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
#include "tests/boot/osobjects/letter_disks.h"
#include "tests/boot/osobjects/mounted_devices.h"
#include "tests/boot/osobjects/volume_hive_cuts.h"
#include "tests/boot/osobjects/windows_volume.h"

namespace {

using Fdisk::MountPoint;
using Fdisk::WiseObject;
using MountedDevicesTest::DmioRecord;
using MountedDevicesTest::Letter;
using MountedDevicesTest::Record;

constexpr uint64_t kVolumeSectors = 16384;
constexpr uint32_t kXp = 20;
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

class SetLetterPowerCuts : public MountedDevicesTest::LetterDisks {
 protected:
  // The hive gives the first MBR partition C:, a dynamic volume of no disk
  // here D:, the first GPT partition E:, and the second partition of each
  // disk no letter.
  void SetUp() override {
    MountedDevicesTest::LetterDisks::SetUp();
    ntfs::InstallNTFSDriver();
    ASSERT_TRUE(Mbr(2048) && Mbr(8192) && Gpt(2048) && Gpt(8192));
    volume_ = dir_ / "volume.img";
    const std::string hive = std::string(WindowsVolume::SystemHiveText()) + "\n[\\MountedDevices]\n" +
                             MountedDevicesTest::RegValue(Letter('C'), SignatureOf(2048)) +
                             MountedDevicesTest::RegValue(Letter('D'), DmioRecord(kElsewhereVolume)) +
                             MountedDevicesTest::RegValue(Letter('E'), DmioRecord(MountedDevicesTest::kGptFirst));
    skipped_ = WindowsVolume::Make(dir_, volume_, kVolumeSectors, 2048, hive);
  }

  static Record SignatureOf(uint64_t start) {
    return MountedDevicesTest::SignatureRecord(MountedDevicesTest::kMbrSignature, start * 512);
  }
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
          local_.get(), Fdisk::OperatingSystemDescription(u"Windows XP", {Mbr(2048)->GetId(), u"\\WINDOWS"},
                                                          Mbr(2048)->GetId(), kXp, {}, false)));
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
  std::string volume_;
  std::string skipped_;
};

// Each change is one value written or deleted; the rows cover a new value,
// deleted ones of either size, and values whose data is rewritten at the
// same size, at a smaller one and at a larger one (a GPT partition's or a
// dynamic volume's record is twice an MBR partition's).
TEST_F(SetLetterPowerCuts, EveryCutLeavesEachLetterValueOldOrNew) {
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  struct Row {
    const char* name;
    std::function<void(Fdisk::MountPointSetter&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string mbrC = ValueLine('C', SignatureOf(2048));
  const std::string elsewhereD = ValueLine('D', DmioRecord(kElsewhereVolume));
  const std::string gptE = ValueLine('E', DmioRecord(MountedDevicesTest::kGptFirst));
  const auto give = [this](bool gpt, uint64_t start, char letter) {
    return [this, gpt, start, letter](Fdisk::MountPointSetter& s) {
      s.AddMountPoint(*(gpt ? Gpt(start) : Mbr(start)), MountPoint(letter));
    };
  };
  const auto take = [this](bool gpt, uint64_t start, char letter) {
    return [this, gpt, start, letter](Fdisk::MountPointSetter& s) {
      s.RemoveMountPoint(*(gpt ? Gpt(start) : Mbr(start)), MountPoint(letter));
    };
  };
  const Row rows[] = {
      {"give the second MBR partition F:", give(false, 8192, 'F'),
       {ValueLine('F', SignatureOf(8192)), mbrC, elsewhereD, gptE}, {}},
      {"take C: from the first MBR partition", take(false, 2048, 'C'), {elsewhereD, gptE}, {mbrC}},
      {"take E: from the first GPT partition", take(true, 2048, 'E'), {mbrC, elsewhereD}, {gptE}},
      {"move C: to the second MBR partition", give(false, 8192, 'C'),
       {ValueLine('C', SignatureOf(8192)), elsewhereD, gptE}, {mbrC}},
      {"move D: from the dynamic volume to the second MBR partition", give(false, 8192, 'D'),
       {ValueLine('D', SignatureOf(8192)), mbrC, gptE}, {elsewhereD}},
      {"move C: to the second GPT partition", give(true, 8192, 'C'),
       {ValueLine('C', DmioRecord(MountedDevicesTest::kGptSecond)), elsewhereD, gptE}, {mbrC}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSupport::PowerCutEdit edit = Edit(row.name, row.change);
    edit.verify = VolumeHiveCuts::HoldsLines(dir_, row.present, row.absent);
    VolumeHiveCuts::ExpectOldOrNewAtEveryCut(edit, dir_);
  }
}

}  // namespace
