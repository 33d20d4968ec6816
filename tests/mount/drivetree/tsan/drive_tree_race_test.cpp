// Device events while the drive tree is walked, built with ThreadSanitizer
// together with the manager, its drive handlers and the tree's
// directories: removable disks come and go (each event refreshes the
// drives and tells the root's watcher) while another thread lists every
// drive, as drive-ls -R does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fsdrivers/fat/fat_driver.h"
#include "hostlibs/hallorn/hallorn.h"
#include "tests/mount/drivetree/walk_race.h"
#include "tests/support/process.h"

namespace DriveTreeRace {

TEST(DriveTreeRace, EventsWhileTheTreeIsWalked) {
  InstallFATDriver();
  DeviceTable::InitCode code;
  DeviceTable::Initialize(code);
  ASSERT_NE(DeviceTable::instance(), nullptr);
  TestSupport::TempDir dir("corvane-drive-race");
  LinuxMountManager::SetFloppyCandidates({dir / "none0"}, {dir / "none1"});
  std::vector<std::string> sticks;
  for (int i = 0; i < 3; ++i) {
    const std::string image = dir / ("stick" + std::to_string(i));
    ASSERT_EQ(TestSupport::RunProgram({"mkfs.fat", "-C", image, "2048"}).status, 0);
    sticks.push_back(image + " 512 removable=1 flags2=2");
    ASSERT_NE(HallornAddImage(sticks.back().c_str()), 0xFFFFFFFFu);
  }
  {
    LinuxMountManager manager;
    manager.BuildDrives();
    EXPECT_EQ(WalkRace::NoticesWhileWalked(manager, sticks, 12), 12);
  }
  for (const std::string& line : sticks) HallornRemoveImage(line.substr(0, line.find(' ')).c_str());
  LinuxMountManager::SetFloppyCandidates({}, {});
}

}  // namespace DriveTreeRace
