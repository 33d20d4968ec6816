#pragma once
// An NTFS volume holding an installation's SYSTEM hive under
// /WINDOWS/system32/config, made by mkntfs and filled through ntfs-3g;
// and the hive read back out of it with ntfscat.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "tests/boot/registry/hive_test_support.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/support/process.h"

namespace WindowsVolume {

constexpr char kHivePath[] = "/WINDOWS/system32/config/SYSTEM";

// A hive with one control set whose dmboot driver is off and which names
// no primary dynamic group.
inline const char* SystemHiveText() {
  return "[\\Select]\n\"Current\"=dword:00000001\n\n[\\ControlSet001]\n\n[\\ControlSet001\\Services]\n\n"
         "[\\ControlSet001\\Services\\dmboot]\n\"Start\"=dword:00000004\n\n"
         "[\\ControlSet001\\Services\\volmgrx]\n";
}

// `volume` becomes an NTFS of `sectors` 512-byte sectors (its boot sector
// naming `start` as its place on the disk) holding the hive of `hiveText`
// (a whole .reg body). "" when made; otherwise why it could not be, for
// the caller to skip with.
inline std::string Make(const TestSupport::TempDir& dir, const std::string& volume, uint64_t sectors, uint64_t start,
                        const std::string& hiveText = SystemHiveText()) {
  PlatformTest::MakeSparse(volume, sectors * 512);
  const TestSupport::RunResult formatted = TestSupport::RunProgram(
      {PlatformTest::SbinTool("mkntfs"), "-F", "-Q", "-q", "-s", "512", "-p", std::to_string(start), volume});
  EXPECT_EQ(formatted.status, 0) << formatted.err;
  const std::string hive = dir / "SYSTEM";
  HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
  HiveTest::Merge(hive, hiveText, dir);
  const std::string point = dir / "mnt";
  ::mkdir(point.c_str(), 0755);
  NtfsTestSupport::Mount mount(volume, point);
  if (!mount.Mounted()) return "ntfs-3g cannot mount here (FUSE): " + mount.Why();
  EXPECT_EQ(TestSupport::RunProgram({"mkdir", "-p", point + "/WINDOWS/system32/config"}).status, 0);
  EXPECT_EQ(TestSupport::RunProgram({"cp", hive, point + kHivePath}).status, 0);
  EXPECT_TRUE(mount.Unmount());
  return "";
}

// The hive as ntfscat reads it out of the volume, written to `out`; false
// when ntfscat cannot.
inline bool HiveOut(const std::string& volume, const std::string& out, std::string* why = nullptr) {
  const TestSupport::RunResult cat = TestSupport::RunProgram({"ntfscat", volume, kHivePath});
  if (cat.status != 0) {
    if (why != nullptr) *why = cat.err;
    return false;
  }
  HiveTest::WriteFile(out, HiveTest::Bytes(cat.out.begin(), cat.out.end()));
  return true;
}

}  // namespace WindowsVolume
