// What the Linux computer answers the computer model about volumes and the
// running system: every volume of this platform lives in the model, so the
// platform knows none, makes none and runs from none.
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "engine/platform/linux_computer.h"
#include "engine/platform/volume.h"

namespace {

using Fdisk::Platform::LinuxComputer;

TEST(PlatformVolumes, TheLinuxComputerKnowsNoVolumeAndRunsFromNone) {
  std::unique_ptr<LinuxComputer> computer = LinuxComputer::Create();

  EXPECT_FALSE(computer->RefreshVolumes().Failed());
  EXPECT_TRUE(computer->GetVolumes().empty());
  const std::set<Fdisk::Platform::DiskRange> extents{Fdisk::Platform::DiskRange(1, 2048, 8192, 512, 0)};
  EXPECT_FALSE(computer->CreateVolume(extents, Fdisk::NamedVars::VarContainer()));

  const Fdisk::Platform::OnlineOSInfo running = computer->GetOnlineOSInfo();
  EXPECT_EQ(running.kind, 33u);
  EXPECT_EQ(running.name, u"Bootable media environment");
  EXPECT_FALSE(running.present);
  EXPECT_FALSE(running.volume);
  EXPECT_TRUE(running.systemRoot.empty());
}

}  // namespace
