#pragma once
// Power cuts under a registry change of a Windows system whose SYSTEM hive
// lies on an NTFS volume (see windows_volume.h): the change runs over a
// fresh mount of the device the harness hands over, and the readers are
// ntfscat and hivexml.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/boot/osobjects/windows_volume.h"
#include "tests/support/power_cut_harness.h"

namespace VolumeHiveCuts {

// Every key and value of the hive ntfscat finds on the volume.
inline TestSupport::PowerCutReader HiveReader(const TestSupport::TempDir& dir) {
  const std::string hive = dir / "cut-SYSTEM";
  return {"ntfscat and hivexml", [hive](const std::string& image) {
            std::string why;
            if (!WindowsVolume::HiveOut(image, hive, &why)) return TestSupport::PartitionSet{"ntfscat: " + why};
            return HiveTest::HivexmlView(hive);
          }};
}

// The hive as hivexml reads it off the image; "ntfscat: why" when it is
// not found.
inline HiveTest::View FinalView(const TestSupport::TempDir& dir, const std::string& image, std::string* why) {
  const std::string hive = dir / "final-SYSTEM";
  if (!WindowsVolume::HiveOut(image, hive, why)) return {};
  return HiveTest::HivexmlView(hive);
}

// A check of the image after the uncut run: the hive holds every line of
// `present` and none of `absent`.
inline std::function<std::string(const std::string&)> HoldsLines(const TestSupport::TempDir& dir,
                                                                  std::vector<std::string> present,
                                                                  std::vector<std::string> absent) {
  const TestSupport::TempDir* folder = &dir;
  return [folder, present, absent](const std::string& image) -> std::string {
    std::string why;
    const HiveTest::View view = FinalView(*folder, image, &why);
    if (!why.empty()) return "ntfscat: " + why;
    for (const std::string& line : present)
      if (view.count(line) == 0) return "no " + line + " in:\n" + HiveTest::Join(view);
    for (const std::string& line : absent)
      if (view.count(line) != 0) return "still " + line + " in:\n" + HiveTest::Join(view);
    return "";
  };
}

// The system's root becomes a mount of the device's `sectors` for the
// change and is let go after it; "" or the failure.
template <class System>
std::string RunOnMount(System& system, const Fdisk::WiseObject<Fdisk::SimpleDisk>& device, uint64_t sectors,
                       const std::function<void(System&)>& change) {
  system.root = Fdisk::WiseObject<rio_dir>(OpenFileSystemRoot(&OpenFileSystemHandler, device.get(), 0, sectors));
  if (!system.root) return "the volume does not mount";
  std::string failed;
  try {
    change(system);
  } catch (const Common::Error& e) {
    failed = Fdisk::Log::ErrorToString(e);
  }
  system.root.reset();
  return failed;
}

// Cut at every write: each reader sees old or new, and success waits for
// the flush.
inline void ExpectOldOrNewAtEveryCut(const TestSupport::PowerCutEdit& edit, const TestSupport::TempDir& dir) {
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {HiveReader(dir)}, true);
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
  EXPECT_GT(report.writes, 0u) << report.Writes();
}

}  // namespace VolumeHiveCuts
