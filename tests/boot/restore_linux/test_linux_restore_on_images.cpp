// The Linux restore flow over a restored disk: the loader that was active
// found through the old naming, re-activated, its configuration and the
// fstab of the root it boots rewritten in one call (GRUB legacy, GRUB 2;
// nothing at all without an active loader), equal UUIDs warned about (swap
// never), a second call writing nothing, a restored GRUB 2 booting under
// SeaBIOS, and a restored partition that cannot mount failing the call with
// its whole chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot/restore_linux/linux_restore.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/boot/restore_linux/restored_disk.h"
#include "tests/support/file_digest.h"
#include "tests/support/qemu_boot.h"

using namespace RestoreAnywhere;

namespace RestoreLinuxTest {
namespace {

class LinuxRestoreOnImages : public RestoredDiskTest {
 protected:
  void MakeSystem(bool newUuids, const std::string& fstab =
                                      "/dev/sda2 / ext4 defaults 1 1\nUUID=@BOOT_UUID@ /boot ext2 defaults 1 2\n",
                  LoaderKind loader = LoaderKind::kGrubLegacy, const std::string& cfgHead = "") {
    std::map<std::string, std::string> bootFiles = {
        // The GRUB legacy root in the current-disk form, GRUB 2's naming
        // the source disk; the files each re-activation installs from.
        {"grub/stage2", GrubCheck::MakeStage(40, true, 0, "/grub/menu.lst")},
        {"grub/menu.lst", "title L\n  root (,0)\n  kernel /vmlinuz ro root=/dev/sda2 resume=/dev/sda3\n"},
        {"grub/grub.cfg",
         cfgHead + "menuentry 'L' {\n  set root=(hd0,msdos1)\n  linux /vmlinuz ro root=/dev/sda2 resume=/dev/sda3\n}\n"}};
    std::string core;
    if (loader == LoaderKind::kGrub2) {
      std::string why;
      core = Grub2Test::MakeCore(dir_.Path(), "(hd0,msdos1)/grub", why);
      // A configuration of its own runs on the modules GRUB loads from its
      // folder (the core must stay small enough for the first track).
      // Its lists tell normal mode which module holds each command.
      if (!cfgHead.empty()) {
        for (const std::string& module : ModuleClosure({"normal", "serial", "echo", "configfile", "halt"}))
          bootFiles.emplace("grub/i386-pc/" + module + ".mod",
                            GrubCheck::ReadFile(Grub2Test::ModuleFolder() + "/" + module + ".mod"));
        for (const auto& entry : std::filesystem::directory_iterator(Grub2Test::ModuleFolder()))
          if (entry.path().extension() == ".lst")
            bootFiles.emplace("grub/i386-pc/" + entry.path().filename().string(), GrubCheck::ReadFile(entry.path()));
      }
      if (core.empty()) GTEST_SKIP() << why;
      bootFiles.emplace("grub/i386-pc/core.img", core);
    }
    MakeDisks(newUuids, bootFiles, {{"etc/fstab", fstab}});
    if (HasFailure()) return;
    const std::string why = InstallLoader(loader, core);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // `modules` and every module they need, as moddep.lst gives them.
  static std::vector<std::string> ModuleClosure(std::vector<std::string> modules) {
    std::map<std::string, std::vector<std::string>> needs;
    std::ifstream list(Grub2Test::ModuleFolder() + "/moddep.lst");
    for (std::string line; std::getline(list, line);) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream rest(line.substr(colon + 1));
      std::vector<std::string>& deps = needs[line.substr(0, colon)];
      for (std::string dep; rest >> dep;) deps.push_back(dep);
    }
    for (size_t i = 0; i < modules.size(); ++i)
      for (const std::string& dep : needs[modules[i]])
        if (std::find(modules.begin(), modules.end(), dep) == modules.end()) modules.push_back(dep);
    return modules;
  }
  std::string Cat(const Volume& v, const std::string& path) {
    return Run({PlatformTest::SbinTool("debugfs"), "-R", "cat " + path, CutOut(v)});
  }
};

// One row a test: each wants its own images.
class LinuxRestoreOfLoader : public LinuxRestoreOnImages {
 protected:
  void CheckRow(LoaderKind loader);
};

void LinuxRestoreOfLoader::CheckRow(LoaderKind only) {
  const std::string oldMenu = "title L\n  root (,0)\n  kernel /vmlinuz ro root=/dev/sda2 resume=/dev/sda3\n";
  const std::string oldCfg =
      "menuentry 'L' {\n  set root=(hd0,msdos1)\n  linux /vmlinuz ro root=/dev/sda2 resume=/dev/sda3\n}\n";
  struct Row {
    const char* name;
    LoaderKind loader;
  };
  const std::vector<Row> rows = {
      {"GRUB legacy: menu.lst", LoaderKind::kGrubLegacy},
      {"GRUB 2: grub.cfg and the core's prefix", LoaderKind::kGrub2},
      {"no active loader: nothing", LoaderKind::kNone},
      {"a loader never active: the debug line only", LoaderKind::kGrubLegacyInactive},
  };
  for (const Row& row : rows) {
    if (row.loader != only) continue;
    SCOPED_TRACE(row.name);
    MakeSystem(false, "/dev/sda2 / ext4 defaults 1 1\nUUID=@BOOT_UUID@ /boot ext2 defaults 1 2\n", row.loader);
    if (HasFailure() || IsSkipped()) return;
    const std::string image = images.at(1);
    const std::string untouched = TestSupport::FileSha256(image);
    RestoreLinuxTest::TraceCapture trace;
    const Common::Error result = RunFlow();
    ASSERT_FALSE(result.Failed()) << std::hex << result.Code() << " " << Common::ToUtf8(result.Text());

    const std::string rootUuid = Blkid(image, kRoot.newStart, "UUID");
    const std::string menu = Cat(kBoot, "/grub/menu.lst");
    const std::string cfg = Cat(kBoot, "/grub/grub.cfg");
    const std::string fstab = Cat(kRoot, "/etc/fstab");
    const std::string newOptions = "root=UUID=" + rootUuid + " resume=UUID=" + Blkid(image, kSwap.newStart, "UUID");
    if (row.loader == LoaderKind::kNone || row.loader == LoaderKind::kGrubLegacyInactive) {
      EXPECT_EQ(TestSupport::FileSha256(image), untouched) << "nothing boots from the restored disk";
      EXPECT_EQ(menu, oldMenu);
      EXPECT_EQ(cfg, oldCfg);
      bool debugLine = false;
      for (const TracedLine& line : Lines())
        if (line.component == 29 && line.text == "Cannot activate previously inactivated loader.") {
          EXPECT_EQ(line.level, 1);
          debugLine = true;
        }
      EXPECT_EQ(debugLine, row.loader == LoaderKind::kGrubLegacyInactive);
      continue;
    }
    if (row.loader == LoaderKind::kGrubLegacy) {
      EXPECT_NE(menu.find(newOptions), std::string::npos) << menu;
      EXPECT_NE(menu.find("root (,1)"), std::string::npos) << menu;
      EXPECT_EQ(cfg, oldCfg) << "not the active loader's";
      const std::string converted = dir_ / "menu-converted.cfg";
      const std::string menuFile = dir_ / "menu.lst";
      std::ofstream(menuFile, std::ios::binary) << menu;
      Run({"grub-menulst2cfg", menuFile, converted});
      Run({"grub-script-check", converted});
    } else {
      EXPECT_NE(cfg.find(newOptions), std::string::npos) << cfg;
      EXPECT_EQ(cfg.find("msdos1"), std::string::npos) << cfg;
      EXPECT_EQ(menu, oldMenu) << "not the active loader's";
      const std::string cfgFile = dir_ / "grub.cfg";
      std::ofstream(cfgFile, std::ios::binary) << cfg;
      Run({"grub-script-check", cfgFile});
      // The current-disk form of the new boot partition, the second.
      EXPECT_EQ(Grub2Test::PrefixOnDisk(image), "(,2)/grub");
    }
    EXPECT_NE(fstab.find("UUID=" + rootUuid + " / ext4 defaults 1 1"), std::string::npos) << fstab;
    EXPECT_NE(fstab.find("UUID=" + Blkid(image, kBoot.newStart, "UUID") + " /boot"), std::string::npos) << fstab;

    const std::vector<std::string> lines = trace.Texts(29);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Bootability fix operation has started."), lines.end());
    EXPECT_EQ(lines.back(), "Bootability fix operation has finished.");
    // The source disk is in the same computer: its boot, root and home
    // share their UUIDs with the copies; the swap's is not reported.
    std::vector<std::string> equal;
    for (const auto& e : trace.TracedErrors())
      if (e.code == kEqualUuids) equal.push_back(e.text);
    std::vector<std::string> want;
    for (const auto& v : {kBoot, kRoot, kHome})
      want.push_back("Multiple partitions with UUID '" + Blkid(image, v.newStart, "UUID") + "' are found.");
    std::sort(want.begin(), want.end());
    want.push_back("Several partitions have an equal UUID. System boot problems may appear.");
    EXPECT_EQ(equal, want);

    const std::string before = TestSupport::FileSha256(image);
    ASSERT_FALSE(RunFlow().Failed());
    EXPECT_EQ(TestSupport::FileSha256(image), before) << "a second call in the process writes nothing";
  }
}

TEST_F(LinuxRestoreOfLoader, GrubLegacyIsReactivatedAndWhatItBootsRewritten) { CheckRow(LoaderKind::kGrubLegacy); }
TEST_F(LinuxRestoreOfLoader, Grub2IsReactivatedAndWhatItBootsRewritten) { CheckRow(LoaderKind::kGrub2); }
TEST_F(LinuxRestoreOfLoader, NothingIsWrittenWithoutAnActiveLoader) { CheckRow(LoaderKind::kNone); }
TEST_F(LinuxRestoreOfLoader, LoaderNeverActiveIsOnlyTraced) { CheckRow(LoaderKind::kGrubLegacyInactive); }

// SeaBIOS boots the source disk to its grub.cfg, which prints a marker on
// the serial port and halts; the restored disk alone ends in GRUB's rescue
// shell (on the screen) without the marker before the flow and boots to
// the marker once the flow has run (GRUB shows the core's "(,2)" on the
// drive it booted from).
TEST_F(LinuxRestoreOnImages, RestoredGrub2BootsUnderSeaBios) {
  std::string reason;
  if (!TestSupport::HaveQemu(&reason)) GTEST_SKIP() << reason;
  const std::string marker = "RESTORED-LINUX-MARKER";
  MakeSystem(true, "/dev/sda2 / ext4 defaults 1 1\n", LoaderKind::kGrub2,
             "serial\nterminal_input serial\nterminal_output serial\necho " + marker + " $prefix\nhalt\n");
  if (HasFailure() || IsSkipped()) return;
  auto boot = [&](const std::string& image, bool vga = false) {
    TestSupport::QemuOptions options;
    options.drives = {image};
    options.vga = vga;
    return std::unique_ptr<TestSupport::QemuBoot>(new TestSupport::QemuBoot(options, dir_.Path()));
  };
  {
    const std::unique_ptr<TestSupport::QemuBoot> source = boot(images.at(0));
    ASSERT_TRUE(source->Started()) << source->Error();
    EXPECT_TRUE(source->WaitForSerial(marker + " (hd0,msdos1)/grub"))
        << "the source disk gave no marker within the bound: " << source->Serial();
  }
  // The restored core names the old boot partition, the swap's place now:
  // its grub.cfg cannot run from there.
  EXPECT_EQ(Grub2Test::PrefixOnDisk(images.at(1)), "(hd0,msdos1)/grub");
  {
    const std::unique_ptr<TestSupport::QemuBoot> restored = boot(images.at(1), true);
    ASSERT_TRUE(restored->Started()) << restored->Error();
    EXPECT_TRUE(restored->WaitForScreen("grub rescue>"))
        << "the restored disk showed no rescue shell within the bound: " << restored->Screen();
    EXPECT_EQ(restored->Serial().find(marker), std::string::npos) << restored->Serial();
  }
  const Common::Error result = RunFlow();
  ASSERT_FALSE(result.Failed()) << std::hex << result.Code() << " " << Common::ToUtf8(result.Text());
  const std::unique_ptr<TestSupport::QemuBoot> fixed = boot(images.at(1));
  ASSERT_TRUE(fixed->Started()) << fixed->Error();
  EXPECT_TRUE(fixed->WaitForSerial(marker + " (hd0,2)/grub"))
      << "the restored disk gave no marker within the bound: " << fixed->Serial();
  int status = -1;
  EXPECT_TRUE(fixed->WaitForExit(&status)) << "qemu did not halt: " << fixed->Serial();
}

TEST_F(LinuxRestoreOnImages, FstabThatDoesNotParseIsTracedAndTheConfigurationStillHandled) {
  const std::string bad = "/dev/sda2 / ext4 defaults 1 one\n";
  MakeSystem(true, bad);
  if (HasFailure() || IsSkipped()) return;
  RestoreLinuxTest::TraceCapture trace;
  const Common::Error result = RunFlow();
  ASSERT_FALSE(result.Failed()) << std::hex << result.Code();
  const std::string fstab = Run({PlatformTest::SbinTool("debugfs"), "-R", "cat /etc/fstab", CutOut(kRoot)});
  EXPECT_EQ(fstab, bad);
  const std::string menu = Run({PlatformTest::SbinTool("debugfs"), "-R", "cat /grub/menu.lst", CutOut(kBoot)});
  EXPECT_NE(menu.find("root=UUID=" + Blkid(images.at(1), kRoot.newStart, "UUID")), std::string::npos) << menu;
  size_t traced = 0;
  for (const auto& e : trace.TracedErrors())
    if (e.code == 0x1D032B && e.text == "Failed to process /etc/fstab.") {
      EXPECT_EQ(e.level, 3);
      ++traced;
    }
  EXPECT_EQ(traced, 1u);
}

TEST_F(LinuxRestoreOnImages, PartitionThatCannotMountFailsWithItsChain) {
  MakeSystem(true);
  if (HasFailure() || IsSkipped()) return;
  // The restored home loses its superblock.
  Run({"dd", "if=/dev/zero", "of=" + images.at(1), "bs=512", "seek=" + std::to_string(kHome.newStart + 2), "count=2",
       "conv=notrunc", "status=none"});
  const std::string before = TestSupport::FileSha256(images.at(1));
  RestoreLinuxTest::TraceCapture trace;
  const Common::Error result = RunFlow();
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(result.Code(), kBootabilityFixFailed);
  EXPECT_EQ(Common::ToUtf8(result.Text()), "Failed to fix OS bootability.");
  EXPECT_EQ(result.Reason().Code(), kLinuxPatchFailed);
  EXPECT_EQ(result.Reason().Reason().Code(), 0x600000u);
  const std::vector<std::string> lines = trace.Texts(29);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Bootability fix operation has finished."), lines.end());
  EXPECT_EQ(TestSupport::FileSha256(images.at(1)), before);
}

}  // namespace
}  // namespace RestoreLinuxTest
