// The boot-loader configuration and the fstab saved through the engine's
// ext4 and FAT32 drivers: the checkers find the volume clean, debugfs and
// mtype read the new text, a menu.lst link to grub.conf stays a link and
// grub.conf keeps its mode, owner and SELinux label; and power cuts over
// both saves, on a device that caches writes, leave each file whole, old
// or new.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "boot/restore_linux/boot_entries.h"
#include "boot/restore_linux/fstab_model.h"
#include "common/file.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/fat/fat_driver.h"
#include "tests/boot/restore_linux/config_folder.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"
#include "tests/support/volume_root.h"

namespace RestoreAnywhere {
namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// One title with root=, resume= and quiet on its kernel line gives the three edits in EditAndSave
// something to change. EditAndSave refuses a menu that does not hold exactly one entry, so a
// second title here would fail its callers.
const char kMenu[] =
    "default 0\ntimeout 5\n\n"
    "title Linux\n  root (hd0,0)\n  kernel /vmlinuz-2.6.32 ro root=/dev/sda2 resume=/dev/sda3 quiet\n"
    "  initrd /initrd-2.6.32.img\n";
const char kFstab[] = "# /etc/fstab\n/dev/sda2 / ext4 defaults 1 1\n/dev/sda1 /boot ext2 defaults 1 2\n";
const char kLabel[] = "system_u:object_r:boot_t:s0";

// A cache of its own for every mount.
std::unique_ptr<rio_dir> MountRoot(Fdisk::SimpleDisk* device, uint64_t sectors) {
  // Static, so the count runs on across the tests of the process. The power-cut test mounts the
  // edited device and copies with other contents, and a key used twice could bring sectors of one
  // image into another. The first mount gets 0x4C4D0001.
  static uint32_t cacheKey = 0x4C4D0000;
  InstallExtfsDriver();
  InstallFATDriver();
  return TestSupport::MountVolumeRoot(device, sectors, ++cacheKey);
}

// The edit of the restore: the first entry's root= and resume=, the
// fstab's devices and a change id.
std::string EditAndSave(rio_dir& root, bool ext) {
  {
    // On ext4 the link's target is opened while CreateLinuxBoot gets the link's name, menu.lst, so
    // the save has to cope with a name that is a link. FAT has no links, and there menu.lst is the
    // file itself.
    std::unique_ptr<rio_file> file(root.OpenFileReadWrite(ext ? u"grub.conf" : u"menu.lst", false));
    root.TakeError();
    if (!file) return "configuration not opened";
    std::unique_ptr<LinuxBoot> boot;
    try {
      // The edits may throw Common::Error, while Save returns one. Both are turned into a text, so
      // callers have a single result to check, and an empty text means success.
      boot = CreateLinuxBoot(file, &root, u"menu.lst");
      const auto entries = RestoreLinuxTest::Entries(*boot);
      if (entries.size() != 1) return "entries: " + std::to_string(entries.size());
      entries[0]->SetRootParameter("UUID=0a1b2c3d");
      entries[0]->SetResumeParameter("/dev/sdb3");
      entries[0]->RemoveKernelParameter("quiet");
    } catch (const Common::Error& e) {
      return "configuration error " + std::to_string(e.Code());
    }
    const Common::Error saved = boot->Save();
    if (saved.Failed()) return "configuration save " + std::to_string(saved.Code());
  }
  std::unique_ptr<rio_file> file(root.OpenFileReadWrite(u"fstab", false));
  root.TakeError();
  if (!file) return "fstab not opened";
  std::unique_ptr<FstabConfig> fstab = FstabConfig::Create(file, &root, u"fstab");
  try {
    // This is a local copy; the new device reaches the configuration through SetEntry.
    FstabEntry entry = fstab->GetEntry(0);
    entry.device = "UUID=0a1b2c3d";
    fstab->SetEntry(0, entry);
    // The id is fixed because the result is compared byte for byte with the one from NewTexts; a
    // fresh id in each run would make the two differ.
    fstab->SetChangeId("6B4A1C2E-1111-2222-3333-444455556666");
  } catch (const Common::Error& e) {
    return "fstab error " + std::to_string(e.Code());
  }
  const Common::Error saved = fstab->Save();
  if (saved.Failed()) return "fstab save " + std::to_string(saved.Code());
  return "";
}

// The texts the edit leaves, from the same edit over a folder.
void NewTexts(std::string& menu, std::string& fstab) {
  RestoreLinuxTest::ConfigFolder folder;
  folder.Write("grub.conf", kMenu);
  folder.Write("fstab", kFstab);
  // ASSERT needs a function returning void, hence the two reference parameters. It leaves only
  // NewTexts, so the callers test HasFatalFailure before they use the texts.
  ASSERT_EQ(symlink("grub.conf", folder.PathOf("menu.lst").c_str()), 0);
  // The link layout is used for the FAT tests too: the saved text must not depend on the kind of
  // volume or on the file's name.
  ASSERT_EQ(EditAndSave(folder.Dir(), true), "");
  menu = folder.Read("grub.conf");
  fstab = folder.Read("fstab");
}

// Builds the starting image inside dir, which must outlive the use of the returned path. Both
// kinds hold the same two texts; ext4 adds the link, mode, owner and label that the first test
// looks for afterwards.
std::string MakeVolume(TestSupport::TempDir& dir, bool ext) {
  const std::string image = dir / "volume.img";
  if (ext) {
    const std::string src = dir / "src";
    std::filesystem::create_directories(src);
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // mke2fs copies the folder.
    std::ofstream(src + "/grub.conf", std::ios::binary) << kMenu;
    std::ofstream(src + "/fstab", std::ios::binary) << kFstab;
    std::filesystem::permissions(src + "/grub.conf", std::filesystem::perms(0640));
    // 4 MiB in blocks of 1024 bytes makes 4096 blocks, small enough to check and to fill quickly.
    ExtfsTest::Make(image, 4ull << 20, {"mke2fs", "-t", "ext4", "-b", "1024", "-O", "^metadata_csum", "-d", src});
    // debugfs -R runs one request per call, hence the loop. Setting the owner inside the image
    // needs no rights to change owners on the host.
    for (const std::string& command : {std::string("symlink menu.lst grub.conf"), std::string("sif grub.conf uid 1000"),
                                       std::string("sif grub.conf gid 100"),
                                       std::string("ea_set grub.conf security.selinux ") + kLabel}) {
      const RunResult r = RunProgram({"debugfs", "-w", "-R", command, image});
      EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    }
  } else {
    // FAT32 needs at least 65525 clusters. With one sector per cluster, 34 MiB gives 69632
    // sectors, enough for the clusters and the tables; a larger cluster would need a larger image.
    FatTest::MakeFat(image, {"-F", "32", "-s", "1"}, 34 * 1024);
    for (const auto& file : {std::make_pair(std::string("menu.lst"), std::string(kMenu)),
                             std::make_pair(std::string("fstab"), std::string(kFstab))}) {
      const std::string local = dir / file.first;
      std::ofstream(local, std::ios::binary) << file.second;
      EXPECT_EQ(FatTest::Mtools("mcopy", image, {local, "::/"}).status, 0);
      std::filesystem::remove(local);
    }
  }
  return image;
}

// Reads with outside tools, so a mistake shared by the driver's reading and writing cannot hide.
// Only standard output is returned: a file that cannot be read shows up as a text that does not
// match.
std::string ReadOnVolume(const std::string& image, bool ext, const std::string& name) {
  if (ext) return RunProgram({"debugfs", "-R", "cat /" + name, image}).out;
  return FatTest::Mtools("mtype", image, {"::/" + name}).out;
}

class ConfigsOnVolumes : public ::testing::TestWithParam<const char*> {};

TEST_P(ConfigsOnVolumes, SavedThroughTheDriverCleanAndKeepingLinkModeOwnerAndLabel) {
  // Converted to std::string because == on two const char pointers would compare addresses. Values
  // other than "ext4" take the FAT path.
  const bool ext = std::string(GetParam()) == "ext4";
  std::string menu, fstab;
  NewTexts(menu, fstab);
  TestSupport::TempDir dir("linuxcfg-volume");
  const std::string image = MakeVolume(dir, ext);
  if (HasFatalFailure()) return;
  {
    // The block closes the mount and then the disk, in reverse order of declaration, before the
    // tools open the image. A 4 MiB image is mounted as 8192 sectors of 512 bytes.
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    std::unique_ptr<rio_dir> root = MountRoot(&disk, FatTest::FileBytes(image) / 512);
    ASSERT_TRUE(root);
    ASSERT_EQ(EditAndSave(*root, ext), "");
    ASSERT_TRUE(TestSupport::FlushVolume(*root));
  }
  EXPECT_EQ(ReadOnVolume(image, ext, ext ? "grub.conf" : "menu.lst"), menu);
  EXPECT_EQ(ReadOnVolume(image, ext, "fstab"), fstab);
  if (ext) {
    EXPECT_EQ(ExtfsTest::FsckProblems(image), "");
    const std::string link = RunProgram({"debugfs", "-R", "stat /menu.lst", image}).out;
    EXPECT_NE(link.find("Type: symlink"), std::string::npos) << link;
    // A fast link keeps its target in the inode itself. The name and type are both checked, since
    // a save through the link could have put a plain file in its place.
    EXPECT_NE(link.find("Fast link dest: \"grub.conf\""), std::string::npos) << link;
    const std::string target = RunProgram({"debugfs", "-R", "stat /grub.conf", image}).out;
    // A save that writes a new file and puts it in place of the old one gets a new inode, so mode,
    // owner and label survive only if they are carried over. The spaces in these patterns are the
    // padding debugfs prints.
    EXPECT_NE(target.find("Mode:  0640"), std::string::npos) << target;
    EXPECT_NE(target.find("User:  1000"), std::string::npos) << target;
    EXPECT_NE(target.find("Group:   100"), std::string::npos) << target;
    const std::string attributes = RunProgram({"debugfs", "-R", "ea_list /grub.conf", image}).out;
    EXPECT_NE(attributes.find(std::string("security.selinux (") ), std::string::npos) << attributes;
    EXPECT_NE(attributes.find(kLabel), std::string::npos) << attributes;
  } else {
    const FatTest::FsckView check = FatTest::Fsck(image);
    EXPECT_EQ(check.status, 0) << check.said;
    EXPECT_EQ(FatTest::FsckComplaints(check), "");
  }
}

TEST_P(ConfigsOnVolumes, PowerCutsLeaveEachFileWholeOldOrNew) {
  const bool ext = std::string(GetParam()) == "ext4";
  std::string menu, fstab;
  NewTexts(menu, fstab);
  TestSupport::TempDir dir("linuxcfg-power");
  const std::string image = MakeVolume(dir, ext);
  if (HasFatalFailure()) return;
  const uint64_t sectors = FatTest::FileBytes(image) / 512;
  const std::string menuName = ext ? "grub.conf" : "menu.lst";

  TestSupport::PowerCutEdit cut;
  cut.name = std::string("linux configurations over ") + GetParam();
  cut.image = image;
  // A device with a write cache may keep a later write and lose an earlier one, so the order in
  // which the saves write is not enough by itself.
  cut.writeCache = true;
  cut.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    std::unique_ptr<rio_dir> root = MountRoot(device.get(), sectors);
    if (!root) return "not mounted";
    const std::string failed = EditAndSave(*root, ext);
    if (!failed.empty()) return failed;
    return TestSupport::FlushVolume(*root) ? "" : "flush failed";
  };
  // Turns a text into one of three outcomes. The size tells damaged results apart: an empty file
  // gives "menu: 0 other bytes".
  const auto label = [](const std::string& what, const std::string& text, const std::string& old,
                        const std::string& fresh) {
    if (text == old) return what + ": old";
    if (text == fresh) return what + ": new";
    return what + ": " + std::to_string(text.size()) + " other bytes";
  };
  // Reports what one image shows as a set of texts. The prefixes keep the answers apart, so "menu:
  // old" from the tools and "driver menu: new" can stand side by side.
  const TestSupport::PowerCutReader tools{"tools", [&](const std::string& img) {
    TestSupport::PartitionSet seen;
    const std::string fsck = ext ? ExtfsTest::CutLeftovers(img) : FatTest::FsckAfterCut(img);
    seen.insert(fsck.empty() ? "checker: what a cut may leave" : "checker: " + fsck);
    // The reads use a copy, so anything a mount writes stays out of img. The tools read the copy
    // before the driver mounts it.
    const std::string copy = img + ".read";
    std::filesystem::copy_file(img, copy, std::filesystem::copy_options::overwrite_existing);
    seen.insert(label("menu", ReadOnVolume(copy, ext, menuName), kMenu, menu));
    seen.insert(label("fstab", ReadOnVolume(copy, ext, "fstab"), kFstab, fstab));
    {
      // Ours, through the driver.
      TestSupport::FileSimpleDisk disk(copy, 512, false);
      std::unique_ptr<rio_dir> root = MountRoot(&disk, sectors);
      // A failed mount or open leaves text empty and is reported as "driver menu: 0 other bytes"
      // instead of ending the run.
      std::unique_ptr<ri_file> file(root ? root->OpenFile(Common::ToUtf16(menuName).c_str(), false) : nullptr);
      std::string text;
      if (file) {
        text.resize(static_cast<size_t>(file->GetSize()));
        uint32_t count = 0;
        if (!text.empty()) file->Read(&text[0], static_cast<uint32_t>(text.size()), count);
        // Cut to the bytes really read, so a short read does not pass as a whole text padded with
        // zeros.
        text.resize(count);
      }
      seen.insert(label("driver menu", text, kMenu, menu));
    }
    std::filesystem::remove(copy);
    return seen;
  }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(cut, {tools});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  // Guards against an edit that hardly wrote, which would leave too few places to cut for the
  // result to mean much.
  EXPECT_GT(report.writes, 2u) << report.Writes();
  EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
}

// On a full volume the new text cannot be written whole: the save fails
// with the disk full and the old files read as they were.
TEST_P(ConfigsOnVolumes, FullVolumeFailsTheSaveAndKeepsTheFiles) {
  const bool ext = std::string(GetParam()) == "ext4";
  TestSupport::TempDir dir("linuxcfg-full");
  const std::string image = MakeVolume(dir, ext);
  if (HasFatalFailure()) return;
  const std::string menuName = ext ? "grub.conf" : "menu.lst";
  // Taken with the same tool as the reading at the end, and before the mount, so the comparison is
  // between like and like.
  const std::string menuBefore = ReadOnVolume(image, ext, menuName);
  const std::string fstabBefore = ReadOnVolume(image, ext, "fstab");
  {
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    std::unique_ptr<rio_dir> root = MountRoot(&disk, FatTest::FileBytes(image) / 512);
    ASSERT_TRUE(root);
    {
      std::unique_ptr<ro_file> filler(root->CreateFile(u"filler", false, nullptr));
      ASSERT_TRUE(filler);
      const std::string block(1 << 16, 'f');
      // The bound only stops a runaway loop: 4096 blocks of 64 KiB are 256 MiB, far above both
      // volumes. The loop normally ends at the first error or short write.
      for (int i = 0; i < 4096; ++i) {
        uint32_t count = 0;
        filler->Write(block.data(), static_cast<uint32_t>(block.size()), count);
        if (filler->HasError() || count != block.size()) break;
      }
      // The disk-full error is expected here, so it is taken and dropped, both before and after
      // the flush.
      filler->TakeError();
      filler->Flush();
      filler->TakeError();
    }
    std::unique_ptr<rio_file> file(root->OpenFileReadWrite(Common::ToUtf16(menuName).c_str(), false));
    ASSERT_TRUE(file);
    std::unique_ptr<LinuxBoot> boot = CreateLinuxBoot(file, root.get(), u"menu.lst");
    // Up to 64 KiB might be refused to the filler yet partly free, so the text must grow. This
    // value has 4009 bytes, at least four ext4 blocks or eight FAT clusters.
    RestoreLinuxTest::Entries(*boot)[0]->SetRootParameter("/dev/sdb2" + std::string(4000, 'x'));
    const Common::Error saved = boot->Save();
    EXPECT_EQ(saved.Code(), 0x1D032Au);
    // The menu's save wraps the cause in an error of its own, so the disk-full code is found in
    // Reason. The fstab's save below returns that code directly.
    EXPECT_EQ(saved.Reason().Code(), 0x40004u) << std::hex << saved.Reason().Code();
    std::unique_ptr<rio_file> tab(root->OpenFileReadWrite(u"fstab", false));
    ASSERT_TRUE(tab);
    std::unique_ptr<FstabConfig> fstab = FstabConfig::Create(tab, root.get(), u"fstab");
    fstab->SetChangeId(std::string(8000, 'y'));
    EXPECT_EQ(fstab->Save().Code(), 0x40004u);
    root->DeleteFile(u"filler");
    root->TakeError();
    ASSERT_TRUE(TestSupport::FlushVolume(*root));
  }
  EXPECT_EQ(ReadOnVolume(image, ext, menuName), menuBefore);
  EXPECT_EQ(ReadOnVolume(image, ext, "fstab"), fstabBefore);
  if (ext) {
    EXPECT_EQ(ExtfsTest::FsckProblems(image), "");
  } else {
    EXPECT_EQ(FatTest::FsckComplaints(FatTest::Fsck(image)), "");
  }
}

// Runs the three TEST_P bodies once for each kind, six tests in all.
INSTANTIATE_TEST_SUITE_P(Kinds, ConfigsOnVolumes, ::testing::Values("ext4", "fat32"));

}  // namespace
}  // namespace RestoreAnywhere

namespace RestoreAnywhere {
namespace {

// Links in another folder, as etc/grub.conf -> ../boot/grub/grub.conf, or
// naming their target from the volume's root: the text goes to the
// target, beside it, and the link stays.
TEST(ConfigLinkOnVolume, TargetInAnotherFolderTakesTheText) {
  for (const char* target : {"../boot/grub/grub.conf", "/boot/grub/grub.conf"}) {
    SCOPED_TRACE(target);
    TestSupport::TempDir dir("linuxcfg-link");
    const std::string src = dir / "src";
    std::filesystem::create_directories(src + "/boot/grub");
    std::filesystem::create_directories(src + "/etc");
    std::ofstream(src + "/boot/grub/grub.conf", std::ios::binary) << kMenu;
    // create_symlink stores the text without looking for the target, so the second form need not
    // exist on the host; it has a meaning only from the volume's root.
    std::filesystem::create_symlink(target, src + "/etc/grub.conf");
    const std::string image = dir / "volume.img";
    ExtfsTest::Make(image, 4ull << 20, {"mke2fs", "-t", "ext4", "-b", "1024", "-O", "^metadata_csum", "-d", src});
    if (HasFatalFailure()) return;
    {
      TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
      std::unique_ptr<rio_dir> root = MountRoot(&disk, FatTest::FileBytes(image) / 512);
      ASSERT_TRUE(root);
      std::unique_ptr<rio_dir> etc(root->OpenDirectory(u"etc"));
      ASSERT_TRUE(etc);
      std::unique_ptr<rio_dir> grub(root->OpenDirectory(u"boot"));
      ASSERT_TRUE(grub);
      // The argument is evaluated before reset deletes the old folder, so boot is still open while
      // grub is opened from it.
      grub.reset(grub->OpenDirectory(u"grub"));
      ASSERT_TRUE(grub);
      std::unique_ptr<rio_file> file(grub->OpenFileReadWrite(u"grub.conf", false));
      ASSERT_TRUE(file);
      // The file is the target, opened in its own folder, but the folder and name are the link's.
      // From /etc the save must reach /boot/grub by following the link.
      std::unique_ptr<LinuxBoot> boot = CreateLinuxBoot(file, etc.get(), u"grub.conf");
      RestoreLinuxTest::Entries(*boot)[0]->SetRootParameter("/dev/sdb2");
      const Common::Error saved = boot->Save();
      ASSERT_FALSE(saved.Failed()) << std::hex << saved.Code() << " " << Common::ToUtf8(saved.Reason().Text());
      ASSERT_TRUE(TestSupport::FlushVolume(*root));
    }
    EXPECT_EQ(ExtfsTest::FsckProblems(image), "");
    EXPECT_NE(RunProgram({"debugfs", "-R", "cat /boot/grub/grub.conf", image}).out.find("root=/dev/sdb2"),
              std::string::npos);
    EXPECT_NE(RunProgram({"debugfs", "-R", "stat /etc/grub.conf", image}).out.find("Type: symlink"), std::string::npos);
  }
}

}  // namespace
}  // namespace RestoreAnywhere
