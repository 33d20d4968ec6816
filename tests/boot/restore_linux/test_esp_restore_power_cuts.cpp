// Power cuts (write-cache device) over what the Linux restore writes on an
// EFI system partition, FAT16 and FAT32: the ELILO re-activation making its
// fallback folder, then the rewrite of elilo.conf, of the fallback's copy,
// of a Red Hat fallback's BOOTX64.conf and of a GRUB 2 image's grub.cfg. At every cut each configuration reads
// whole, old or new (the fallback copy absent or whole), and fsck.fat -n
// finds only what a cut may leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "boot/grub/elilo_uefi.h"
#include "boot/grub/grub_layout.h"
#include "boot/grub/grub_uefi_loaders.h"
#include "boot/grub/uefi_loader_detection.h"
#include "boot/restore_linux/loader_reconfiguration.h"
#include "boot/restore_linux/partition_mapping.h"
#include "common/file.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/boot/restore_linux/stub_partition_info.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace RestoreAnywhere {
namespace {

// The device names here must turn into UUIDs. On the append line the rewrite also drops rd_NO_MD,
// leaving the resume entry followed directly by quiet, which the check after an uncut run looks
// for.
const char kCutEliloConf[] =
    "prompt\n"
    "timeout=50\n"
    "\n"
    "image=vmlinuz\n"
    "\tlabel=linux\n"
    "\troot=/dev/sda2\n"
    "\tappend=\"resume=/dev/sda3 rd_NO_MD quiet\"\n";
const char kCutGrubCfg[] =
    "menuentry 'L' {\n  set root=(hd0,msdos1)\n  linux /vmlinuz ro root=/dev/sda2 resume=/dev/sda3\n}\n";
const char kCutBootConf[] =
    "default=0\n"
    "title Red Hat\n"
    "\troot (hd0,0)\n"
    "\tkernel /vmlinuz ro root=/dev/sda2 resume=/dev/sda3\n";
// These do not occur in the old texts, so finding one in a file proves that the file was
// rewritten.
const char kCutRootUuid[] = "1111aaaa-2222-4333-8444-555566667777";
const char kCutSwapUuid[] = "9999cccc-2222-4333-8444-555566667777";

// Supplies the roles the rewrite looks up: the root partition with the first UUID and the swap
// partition with the second. Old root= and resume= device names are replaced from these.
struct CutStubs {
  PartitionMappingImpl mapping{nullptr};
  CutStubs() {
    const PartitionInfoPtr root =
        RestoreLinuxTest::Stub({"sdb4", u"", kCutRootUuid, kRoleLinuxRoot, u"B"});
    const PartitionInfoPtr swap = RestoreLinuxTest::Stub({"sdb1", u"", kCutSwapUuid, kRoleSwap, u"B"});
    mapping.SetRolePartition(kRoleLinuxRoot, root);
    mapping.SetRolePartition(kRoleSwap, swap);
  }
};

// The computer of one disk whose one partition is the whole device.
TestBoot::PlanPointer CutPlan(Fdisk::SimpleDisk* device, uint64_t sectors, uint32_t fsType) {
  TestBoot::FakeComputerPlan plan;
  TestBoot::FakeDiskPlan disk;
  disk.id = 1;
  disk.bios = 0x80;
  disk.scheme = 2;
  TestBoot::FakePartitionPlan esp;
  // The image is a bare FAT volume without a partition table, so the only partition starts at
  // sector 0 and spans the device.
  esp.start = 0;
  esp.size = sectors;
  esp.number = 1;
  esp.fsType = fsType;
  esp.id = 11;
  // Keeps the raw device pointer, so the device must outlive the plan and whatever is mounted
  // through it.
  esp.mounter = [device, sectors]() { return OpenFileSystemRoot(&OpenFileSystemHandler, device, 0, sectors); };
  disk.partitions.push_back(esp);
  plan.disks.push_back(disk);
  return TestBoot::Share(plan);
}

// Whether the file exists is taken from the exit status of mtype, not from its text, so an empty
// file counts as present. The flag is set on every call.
std::string ReadOnEsp(const std::string& image, const std::string& path, bool& present) {
  const TestSupport::RunResult r = FatTest::Mtools("mtype", image, {"::/" + path});
  present = r.status == 0;
  return r.out;
}

class EspRestorePowerCuts : public ::testing::TestWithParam<const char*> {};

TEST_P(EspRestorePowerCuts, EveryCutLeavesEachConfigurationWholeAndTheVolumeClean) {
  const bool fat32 = std::string(GetParam()) == "fat32";
  TestSupport::TempDir dir("linux-esp-power");
  const std::string grubImage = dir / "grubx64.efi";
  // A real GRUB image is needed because the loader finds its configuration through the prefix
  // built into it, here EFI/debian on partition 1. Where the tool cannot make one, the test is
  // skipped.
  const TestSupport::RunResult made = TestSupport::RunProgram(
      {"grub-mkimage", "-O", "x86_64-efi", "-p", "(,1)/EFI/debian", "-o", grubImage, "part_msdos", "fat", "normal"});
  if (made.status != 0) GTEST_SKIP() << "grub-mkimage -O x86_64-efi: " << made.err;

  const std::string image = dir / "esp.img";
  // One sector per cluster keeps the images small. FAT32 needs at least 65525 clusters, so its
  // image has to be the larger of the two.
  FatTest::MakeFat(image, {"-F", fat32 ? "32" : "16", "-s", "1"}, fat32 ? 34 * 1024 : 8 * 1024);
  // A fatal assertion inside a helper only returns from that helper. Without this line the test
  // would go on with an image that was not made.
  if (HasFatalFailure()) return;
  // Parents come before children, as mmd does not create missing parent folders.
  for (const char* folder : {"EFI", "EFI/debian", "EFI/BOOT"})
    ASSERT_EQ(FatTest::Mtools("mmd", image, {std::string("::/") + folder}).status, 0);
  const std::map<std::string, std::string> files{
      {"EFI/debian/elilo.efi", "MZ elilo"}, {"EFI/debian/elilo.conf", kCutEliloConf},
      {"EFI/debian/grub.cfg", kCutGrubCfg}, {"EFI/BOOT/BOOTX64.conf", kCutBootConf}};
  for (const auto& f : files) {
    const std::string local = dir / "put";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before mcopy reads it. Truncation lets one local file serve every entry.
    std::ofstream(local, std::ios::binary | std::ios::trunc) << f.second;
    ASSERT_EQ(FatTest::Mtools("mcopy", image, {"-o", local, "::/" + f.first}).status, 0);
  }
  ASSERT_EQ(FatTest::Mtools("mcopy", image, {grubImage, "::/EFI/debian/grubx64.efi"}).status, 0);
  const uint64_t sectors = FatTest::FileBytes(image) / 512;
  InstallFATDriver();
  const uint32_t fsType = fat32 ? qir::FsTypes::kFat32 : qir::FsTypes::kFat16;
  CutStubs stubs;

  // The functions stored in this edit capture locals by reference, so it may only be run inside
  // this test body.
  TestSupport::PowerCutEdit cut =
      RestoreLinuxTest::CachedRestoreEdit(std::string("Linux restore over an ESP on ") + GetParam(), image);
  // Does the whole restore on the device it is given and returns an empty string on success,
  // otherwise the step that failed with its text.
  cut.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    const TestBoot::PlanPointer plan = CutPlan(device.get(), sectors, fsType);
    const boost::shared_ptr<qir::disk_info> disk = TestBoot::MakeFakeDisk(plan, 0);
    const boost::shared_ptr<qir::partition_info> esp = disk->get_partitions()->get();
    // The layout wants a shared pointer, but the device already has an owner. The empty deleter
    // keeps the layout from deleting it a second time.
    const boost::shared_ptr<Fdisk::SimpleDisk> held(device.get(), [](Fdisk::SimpleDisk*) {});
    const boost::shared_ptr<qir::GrubLayout> layout = qir::CreateRegularGrubLayout(disk, held);
    try {
      // Has to come first: it creates the fallback folder and its copy of elilo.conf, which the
      // loop below then opens and rewrites.
      const Common::Error activated =
          qir::Lilo::CreateELiloUefiActivator(layout, esp, u"EFI/debian/elilo.conf")->Activate(esp);
      if (activated.Failed()) return "activation: " + Common::ToUtf8(activated.Text());
      for (const char16_t* config : {u"EFI/debian/elilo.conf", u"EFI/Boot/elilo.conf"}) {
        const qir::Lilo::ELiloUefiLoader loader(layout, esp, config);
        const Common::Error fixed = FixLinuxBootEntries(loader, stubs.mapping);
        if (fixed.Failed()) return "elilo rewrite: " + Common::ToUtf8(fixed.Text());
      }
      const qir::Grub1::Grub1UefiLoader rhel(layout, esp, u"EFI/BOOT/BOOTX64.conf");
      const Common::Error rewritten = FixLinuxBootEntries(rhel, stubs.mapping);
      if (rewritten.Failed()) return "BOOTX64.conf rewrite: " + Common::ToUtf8(rewritten.Text());
      const qir::Grub2::Grub2UefiLoader grub(layout, esp, u"EFI/debian/grubx64.efi");
      // Confirms that the path read from the image leads to the file put there, so a loader that
      // found no configuration is reported here and not as a later mismatch.
      if (!grub.IsActivated() || grub.GetConfigPath() != "EFI/debian/grub.cfg")
        return "grub.cfg not found: " + grub.GetConfigPath();
      const Common::Error fixed = FixLinuxBootEntries(grub, stubs.mapping);
      if (fixed.Failed()) return "grub.cfg rewrite: " + Common::ToUtf8(fixed.Text());
    } catch (const Common::Error& e) {
      // Thrown errors become the same kind of text as returned ones, so the caller has one way to
      // learn of a failure.
      return "thrown: " + Common::ToUtf8(e.Text());
    }
    return "";
  };
  // The texts an uncut run leaves, from a run over a copy.
  std::string newElilo, newGrub, newBootConf;
  {
    const std::string trial = dir / "trial.img";
    // The trial runs on a copy, leaving the image with the old texts from which the cuts start.
    std::filesystem::copy_file(image, trial);
    {
      // The inner block ends the device's life before mtools reads the file behind it.
      const Fdisk::WiseObject<Fdisk::SimpleDisk> device(new TestSupport::FileSimpleDisk(trial, TestSupport::ScratchDisk(512)));
      ASSERT_EQ(cut.run(device), "");
    }

    bool present = false;
    newElilo = ReadOnEsp(trial, "EFI/debian/elilo.conf", present);
    newGrub = ReadOnEsp(trial, "EFI/debian/grub.cfg", present);
    newBootConf = ReadOnEsp(trial, "EFI/BOOT/BOOTX64.conf", present);
    std::filesystem::remove(trial);
  }
  // Judges an image after a complete run. Equality with the trial alone would also hold if neither
  // run changed anything, so the new UUIDs are searched for as well.
  cut.verify = [&](const std::string& img) -> std::string {
    bool present = false;
    if (ReadOnEsp(img, "EFI/debian/elilo.conf", present) != newElilo) return "elilo.conf differs from the trial";
    if (ReadOnEsp(img, "EFI/debian/grub.cfg", present) != newGrub) return "grub.cfg differs from the trial";
    const std::string fallback = ReadOnEsp(img, "EFI/Boot/elilo.conf", present);
    // The leading tab and the closing newline tie the match to the whole root= line, so a leftover
    // after the UUID would fail.
    if (newElilo.find("\troot=UUID=" + std::string(kCutRootUuid) + "\n") == std::string::npos)
      return "elilo.conf not rewritten: " + newElilo;
    if (newElilo.find("resume=UUID=" + std::string(kCutSwapUuid) + " quiet") == std::string::npos)
      return "elilo.conf resume not rewritten: " + newElilo;
    // The fallback is copied from the old text and rewritten separately. It has to end up byte for
    // byte like the main file.
    if (fallback != newElilo) return "fallback copy differs: " + fallback;
    if (newGrub.find("root=UUID=" + std::string(kCutRootUuid)) == std::string::npos)
      return "grub.cfg not rewritten: " + newGrub;
    if (ReadOnEsp(img, "EFI/BOOT/BOOTX64.conf", present).find("resume=UUID=" + std::string(kCutSwapUuid)) ==
        std::string::npos)
      return "BOOTX64.conf not rewritten";
    return "";
  };
  // Names the state of one file after a cut. Absence is decided first, since the text of a failed
  // read means nothing. Text that is neither old nor new is reported by its size, for example as
  // 512 other bytes, and so stands out from the known states.
  const auto label = [](const std::string& what, bool present, const std::string& text, const std::string& old,
                        const std::string& fresh) {
    if (!present) return what + ": absent";
    if (text == old) return what + ": old";
    if (text == fresh) return what + ": new";
    return what + ": " + std::to_string(text.size()) + " other bytes";
  };
  // Describes a cut image as a set of short states, one for the volume and one for each file, read
  // with tools independent of the driver that wrote it.
  const TestSupport::PowerCutReader tools{"tools", [&](const std::string& img) {
    TestSupport::PartitionSet seen;
    const std::string fsck = FatTest::FsckAfterCut(img);
    // An empty answer means that fsck.fat found nothing beyond what a cut may leave; anything else
    // is passed on word for word.
    seen.insert(fsck.empty() ? "fsck.fat: what a cut may leave" : "fsck.fat: " + fsck);
    bool present = false;
    std::string text = ReadOnEsp(img, "EFI/debian/elilo.conf", present);
    seen.insert(label("elilo.conf", present, text, kCutEliloConf, newElilo));
    text = ReadOnEsp(img, "EFI/debian/grub.cfg", present);
    seen.insert(label("grub.cfg", present, text, kCutGrubCfg, newGrub));
    text = ReadOnEsp(img, "EFI/BOOT/BOOTX64.conf", present);
    seen.insert(label("BOOTX64.conf", present, text, kCutBootConf, newBootConf));
    // The copy the re-activation makes may come before its rewrite: absent,
    // or whole with either text.
    text = ReadOnEsp(img, "EFI/Boot/elilo.conf", present);
    const std::string copy = label("fallback elilo.conf", present, text, kCutEliloConf, newElilo);
    // Old and new text both count as whole for the copy. Absence and foreign text keep their own
    // wording.
    seen.insert(copy.find("other") == std::string::npos && present ? "fallback elilo.conf: whole" : copy);
    text = ReadOnEsp(img, "EFI/Boot/bootx64.efi", present);
    // The loader copy is checked by content: present but different from the source bytes is called
    // a part, which tells a torn copy from one not yet begun.
    seen.insert(!present ? "bootx64.efi: absent" : text == "MZ elilo" ? "bootx64.efi: whole" : "bootx64.efi: part");
    return seen;
  }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(cut, {tools});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  // Guards against a run that hardly writes: with so few writes there would be almost no points to
  // cut at, and the test would pass without showing anything.
  EXPECT_GT(report.writes, 2u) << report.Writes();
}

// Both kinds run the same steps. Their tables differ in entry size, and the FAT32 root folder is a
// cluster chain where FAT16 has a fixed area, so the writes that a cut can separate differ too.
INSTANTIATE_TEST_SUITE_P(Kinds, EspRestorePowerCuts, ::testing::Values("fat16", "fat32"));

}  // namespace
}  // namespace RestoreAnywhere
