// The running system as the engine sees it: x86 Linux, never Windows.
#include <gtest/gtest.h>

#include "engine/platform/system_info.h"

namespace {

using Fdisk::WindowsOSDetector;

// Counts the visits a system makes into a visitor that serves only Windows.
class WindowsOnly : public Fdisk::SysInfo::PlatformOSVisitor {
 public:
  void VisitWindowsX86(const Fdisk::SysInfo::PlatformOS&) override { ++visits; }
  void VisitWindowsA64(const Fdisk::SysInfo::PlatformOS&) override { ++visits; }
  int visits = 0;
};

TEST(SystemInfoTest, TheMachineIsX86LinuxAndNeverWindows) {
  const WindowsOSDetector& detector = WindowsOSDetector::Instance();
  EXPECT_FALSE(detector.IsWindows());
  EXPECT_EQ(detector.GetX86WindowsOS(), nullptr);
  EXPECT_EQ(detector.GetA64WindowsOS(), nullptr);
  const std::pair<uint32_t, uint32_t> thresholds[] = {{6, 5}, {3, 5}, {7, 7}, {4, 5}, {0, 0}};
  for (const auto& t : thresholds) EXPECT_FALSE(detector.IsWindowsAtLeast(t.first, t.second));

  const std::unique_ptr<Fdisk::SysInfo::Platform> platform = Fdisk::SysInfo::CreatePlatform();
  const std::unique_ptr<Fdisk::SysInfo::PlatformOS> os = platform->CreateOS();
  ASSERT_TRUE(os);
  WindowsOnly visitor;
  os->Accept(visitor);
  EXPECT_EQ(visitor.visits, 0);
  // What a Windows system would report of itself: nothing here.
  EXPECT_EQ(Fdisk::SysInfo::QueryOSVersion(*os), 0u);
  EXPECT_EQ(Fdisk::SysInfo::QueryOSEdition(*os), 0u);
  EXPECT_FALSE(Fdisk::SysInfo::QueryOSVariant(*os));
  EXPECT_FALSE(Fdisk::SysInfo::QueryOSOverride(*os));
}

}  // namespace
