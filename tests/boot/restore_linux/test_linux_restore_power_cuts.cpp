// Power cuts (write-cache device) over a whole Linux restore run on the
// restored disk: the fstab rewrite on the ext4 root, the grub.cfg rewrite on
// the ext2 boot partition and the GRUB 2 re-activation on the first track,
// the source disk read only. At every cut the fstab and grub.cfg read whole,
// old or new (debugfs), and e2fsck -fn finds on each file system only what
// a cut may leave. The loader's own states are its activator's to check.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "engine/platform/linux_computer.h"
#include "engine/platform/platform_disk.h"
#include "tests/boot/grub/grub2_core_fixture.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/boot/restore_linux/restored_disk.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/support/power_cut_harness.h"

namespace RestoreLinuxTest {
namespace {

const char kCutFstab[] =
    "/dev/sda2 / ext4 defaults 1 1\n"
    "UUID=@BOOT_UUID@ /boot ext2 defaults 1 2\n"
    "/dev/sda3 swap swap defaults 0 0\n"
    "proc /proc proc defaults 0 0\n"
    "host:/export /mnt/export nfs defaults 0 0\n";
const char kCutGrubCfg[] =
    "menuentry 'L' {\n  set root=(hd0,msdos1)\n  linux /vmlinuz ro root=/dev/sda2 resume=/dev/sda3\n}\n";

// The restored disk of the Linux computer with its sectors from the device
// the harness lends: the platform disk's properties and hooks, the lent
// device's sectors.
class CutPlatformDisk : public Fdisk::Platform::Disk {
 public:
  CutPlatformDisk(const Fdisk::WiseObject<Fdisk::Platform::Disk>& inner,
                  const Fdisk::WiseObject<Fdisk::SimpleDisk>& device)
      : inner_(inner), device_(device) {
    GetProperties() = inner->GetProperties();
  }
  Fdisk::WeakObject<Fdisk::SimpleDisk> GetSimpleDisk() override { return device_; }
  bool IsRemoved() const override { return inner_->IsRemoved(); }
  bool IsOnline() const override { return inner_->IsOnline(); }
  Common::Error Lock() override { return inner_->Lock(); }
  Common::Error Unlock() override { return inner_->Unlock(); }

 private:
  Fdisk::WiseObject<Fdisk::Platform::Disk> inner_;
  Fdisk::WiseObject<Fdisk::SimpleDisk> device_;
};

// The local computer of a cut run: the images in table order, the second
// (the restored disk) over the lent device.
class CutComputer : public Fdisk::Platform::LinuxComputer {
 public:
  static Fdisk::WiseObject<Fdisk::SimpleDisk>& Restored() {
    static Fdisk::WiseObject<Fdisk::SimpleDisk> restored;
    return restored;
  }
  static std::unique_ptr<Fdisk::Platform::Computer> Make() {
    return std::unique_ptr<Fdisk::Platform::Computer>(new CutComputer());
  }

 protected:
  Common::Error BuildDisks() override {
    const Common::Error built = LinuxComputer::BuildDisks();
    DiskList& disks = GetDiskList();
    if (built.Failed() || disks.size() != 2 || !Restored()) return built;
    disks.back() = Fdisk::WiseObject<Fdisk::Platform::Disk>(new CutPlatformDisk(disks.back(), Restored()));
    return built;
  }
};

class LinuxRestorePowerCuts : public RestoredDiskTest {
 protected:
  void TearDown() override {
    CutComputer::Restored().reset();
    RestoredDiskTest::TearDown();
  }
  // debugfs's text of `path` on the volume `v` of the restored image.
  std::string Cat(const std::string& image, const Volume& v, const std::string& path, std::string& fsck) {
    const std::string cut = dir_ / (std::string(v.name) + "-state.img");
    const TestSupport::RunResult dd = TestSupport::RunProgram(
        {"dd", "if=" + image, "of=" + cut, "bs=1M", "iflag=skip_bytes,count_bytes",
         "skip=" + std::to_string(v.newStart * 512), "count=" + std::to_string(v.sectors * 512), "status=none"});
    if (dd.status != 0) return "dd failed: " + dd.err;
    fsck = ExtfsTest::CutLeftovers(cut);
    return TestSupport::RunProgram({PlatformTest::SbinTool("debugfs"), "-R", "cat " + path, cut}).out;
  }
};

TEST_F(LinuxRestorePowerCuts, EveryCutLeavesTheFstabAndGrubCfgOldOrNewAndBothVolumesClean) {
  std::string why;
  const std::string core = Grub2Test::MakeCore(dir_.Path(), "(hd0,msdos1)/grub", why);
  if (core.empty()) GTEST_SKIP() << why;
  MakeDisks(true, {{"grub/grub.cfg", kCutGrubCfg}, {"grub/i386-pc/core.img", core}}, {{"etc/fstab", kCutFstab}});
  if (HasFailure()) return;
  why = InstallLoader(LoaderKind::kGrub2, core);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string image = images.at(1);
  std::string fsck;
  const std::string oldFstab = Cat(image, kRoot, "/etc/fstab", fsck);
  const std::string oldCfg = Cat(image, kBoot, "/grub/grub.cfg", fsck);
  ASSERT_EQ(oldCfg, kCutGrubCfg);
  const std::string rootUuid = Blkid(image, kRoot.newStart, "UUID");
  ASSERT_FALSE(rootUuid.empty());

  TestSupport::PowerCutEdit cut = CachedRestoreEdit("Linux restore over the restored disk", image);
  cut.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    CutComputer::Restored() = device;
    const TraceCapture trace;
    const Common::Error result = RunFlow(&CutComputer::Make);
    CutComputer::Restored().reset();
    if (HasFatalFailure()) return "the computer did not open";
    if (result.Failed()) return "the flow failed: " + Common::ToUtf8(result.Text());
    // A loader's failure is traced and the flow goes on to the others.
    std::string traced;
    for (const TracedError& e : trace.TracedErrors()) traced += " " + std::to_string(e.code) + " " + e.text;
    return traced.empty() ? "" : "traced:" + traced;
  };
  cut.verify = [&](const std::string& img) -> std::string {
    std::string checked;
    const std::string fstab = Cat(img, kRoot, "/etc/fstab", checked);
    if (!checked.empty()) return "e2fsck on the root: " + checked;
    if (fstab.find("UUID=" + rootUuid + " / ext4 defaults 1 1") == std::string::npos) return "fstab: " + fstab;
    if (fstab.find("host:/export /mnt/export nfs") == std::string::npos) return "nfs entry lost: " + fstab;
    const std::string cfg = Cat(img, kBoot, "/grub/grub.cfg", checked);
    if (!checked.empty()) return "e2fsck on the boot partition: " + checked;
    if (cfg.find("root=UUID=" + rootUuid) == std::string::npos || cfg.find("msdos1") != std::string::npos)
      return "grub.cfg: " + cfg;
    const std::string prefix = Grub2Test::PrefixOnDisk(img);
    if (prefix != "(,2)/grub") return "the core's prefix: " + prefix;
    return "";
  };
  // A text other than the old one is compared whole against the new one
  // the harness lands after each cut.
  const TestSupport::PowerCutReader tools{"debugfs and e2fsck", [&](const std::string& img) {
    TestSupport::PartitionSet seen;
    std::string checked;
    const std::string fstab = Cat(img, kRoot, "/etc/fstab", checked);
    seen.insert(checked.empty() ? "root e2fsck: what a cut may leave" : "root e2fsck: " + checked);
    seen.insert(fstab == oldFstab ? "fstab: old" : "fstab: " + fstab);
    const std::string cfg = Cat(img, kBoot, "/grub/grub.cfg", checked);
    seen.insert(checked.empty() ? "boot e2fsck: what a cut may leave" : "boot e2fsck: " + checked);
    seen.insert(cfg == oldCfg ? "grub.cfg: old" : "grub.cfg: " + cfg);
    return seen;
  }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(cut, {tools});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 2u) << report.Writes();
}

}  // namespace
}  // namespace RestoreLinuxTest
