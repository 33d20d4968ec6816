// Edge rows of the GRUB extraction (devices moved into root commands),
// the kernel image version against `file`, and saves that fail or follow
// a link, over files in a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boot/restore_linux/boot_entries.h"
#include "boot/restore_linux/config_file_writer.h"
#include "boot/restore_linux/fstab_model.h"
#include "filecopy/posix/posix_file.h"
#include "mount/unixtree/memory_file.h"
#include "tests/boot/restore_linux/config_folder.h"
#include "tests/support/file_digest.h"

namespace RestoreAnywhere {
namespace {

using RestoreLinuxTest::ConfigFolder;
using RestoreLinuxTest::Entries;

struct MoveRow {
  const char* name;
  const char* entry;
  // The file after a save (the text as it was when nothing moved), and
  // the entry's root location.
  const char* after;
  const char* root;
};

// A device in front of the kernel or initrd path goes into a root command
// inserted after the title; a root command naming the same device takes
// it; one naming another device leaves the path as it was, as does a rest
// the reader would skip.
TEST(GrubExtraction, DevicesMovedIntoRootCommands) {
  const MoveRow rows[] = {
      {"inserted", "title A\nkernel (hd0,0)/vmlinuz-2.6.18 ro root=/dev/sda2\ninitrd (hd0,0)/initrd-2.6.18.img\n",
       "title A \nroot (hd0,0)\nkernel /vmlinuz-2.6.18 ro root=/dev/sda2\ninitrd /initrd-2.6.18.img\n", "0,0"},
      {"same root", "title A\nroot (hd0,1)\nkernel (hd0,1)/vmlinuz ro\ninitrd /initrd\n",
       "title A \nroot (hd0,1)\nkernel /vmlinuz ro\ninitrd /initrd\n", "0,1"},
      {"other root kept apart", "title A\nroot (hd1,0)\nkernel (hd0,0)/vmlinuz ro\ninitrd (hd0,0)/initrd\n",
       "title A\nroot (hd1,0)\nkernel (hd0,0)/vmlinuz ro\ninitrd (hd0,0)/initrd\n", "1,0"},
      {"later root replaces, inserted stays", "title A\nkernel (hd0,0)/vmlinuz ro\nroot (hd0,3)\ninitrd /initrd\n",
       "title A \nroot (hd0,0)\nkernel /vmlinuz ro\nroot (hd0,3)\ninitrd /initrd\n", "0,3"},
      {"no device", "title A\nroot (hd0,0)\nkernel /vmlinuz ro\ninitrd /initrd\n",
       "title A\nroot (hd0,0)\nkernel /vmlinuz ro\ninitrd /initrd\n", "0,0"},
      {"device alone", "title A\nroot (hd0,0)\nkernel (hd0,0) ro\ninitrd /initrd\n",
       "title A\nroot (hd0,0)\nkernel (hd0,0) ro\ninitrd /initrd\n", "0,0"},
      // Written without its device this would read as "kernel =x", and the
      // reader takes the '=' for the separator after the name.
      {"rest the reader would skip", "title A\nroot (hd0,0)\nkernel (hd0,0)=x ro\ninitrd /initrd\n",
       "title A\nroot (hd0,0)\nkernel (hd0,0)=x ro\ninitrd /initrd\n", "0,0"},
      {"device the parser refuses", "title A\nroot (hd0,0)\nkernel (fd0)/vmlinuz ro\ninitrd /initrd\n",
       "title A\nroot (hd0,0)\nkernel (fd0)/vmlinuz ro\ninitrd /initrd\n", "0,0"},
  };
  for (const MoveRow& row : rows) {
    SCOPED_TRACE(row.name);
    ConfigFolder folder;
    folder.Write("menu.lst", row.entry);
    std::unique_ptr<rio_file> file = folder.Open("menu.lst");
    std::unique_ptr<LinuxBoot> boot = CreateLinuxBoot(file, &folder.Dir(), u"menu.lst");
    const std::vector<BootEntryPtr> entries = Entries(*boot);
    ASSERT_EQ(entries.size(), 1u);
    const GrubLocation root = entries[0]->GetRootLocation();
    EXPECT_EQ(std::to_string(root.disk) + "," + std::to_string(root.partition), row.root);
    ASSERT_FALSE(boot->Save().Failed());
    const std::string saved = folder.Read("menu.lst");
    // Where nothing moved nothing is written; a move writes the rendering.
    EXPECT_EQ(saved, row.after);
  }
}

// A bzImage setup header made field by field.
std::string KernelImage(uint16_t protocol, const std::string& version, uint16_t versionOffset = 0x300) {
  std::string image(0x1000, '\0');
  image[0x1FE] = '\x55';
  image[0x1FF] = '\xAA';
  std::memcpy(&image[0x202], "HdrS", 4);
  image[0x206] = static_cast<char>(protocol & 0xFF);
  image[0x207] = static_cast<char>(protocol >> 8);
  image[0x20E] = static_cast<char>(versionOffset & 0xFF);
  image[0x20F] = static_cast<char>(versionOffset >> 8);
  std::memcpy(&image[0x200 + versionOffset], version.data(), version.size());
  return image;
}

std::string VersionOf(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> memory(CreateMemoryFile());
  uint32_t count = 0;
  memory->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), count);
  memory->Seek(0);
  return GetKernelImageVersion(*memory);
}

TEST(KernelImageVersion, SetupHeaderRowsAndFileAgrees) {
  ConfigFolder folder;
  const std::string text = "2.6.32-71.el6.x86_64 (mockbuild@x86-004) #1 SMP Wed Sep 1 01:33:01 EDT 2010";
  const std::string image = KernelImage(0x020F, text + std::string(1, '\0'));
  folder.Write("vmlinuz", image);
  const std::string described = TestSupport::ToolOutput({"file", "-b", folder.PathOf("vmlinuz")});
  const size_t at = described.find("version ");
  ASSERT_NE(at, std::string::npos) << described;
  const std::string fileSays = described.substr(at + 8, described.find(' ', at + 8) - at - 8);
  EXPECT_EQ(VersionOf(image), fileSays);
  EXPECT_EQ(fileSays, "2.6.32-71.el6.x86_64");

  EXPECT_EQ(VersionOf(KernelImage(0x0100, text)), "Unknown");
  EXPECT_EQ(VersionOf(KernelImage(0x01FF, text)), "2.6.32-71.el6.x86_64");
  EXPECT_EQ(VersionOf(KernelImage(0x020F, " 2.6.32")), "");
  EXPECT_EQ(VersionOf(KernelImage(0x020F, std::string(512, 'x'))), "Unknown");
  std::string unsigned_ = KernelImage(0x020F, text);
  unsigned_[0x202] = 'X';
  EXPECT_EQ(VersionOf(unsigned_), "");
  // Xen entries: the version from the module's file name, the image unread.
  const struct {
    const char* name;
    const char* version;
  } xen[] = {{"vmlinuz-2.6.18-xen", "2.6.18-xen"},
             {"boot/vmlinuz-2.6.18-53.el5xen", "2.6.18-53.el5xen"},
             {"xen-vmlinuz.gz", ".gz"},
             {".xen", ""},
             {"vmlinuz-xen", ""}};
  for (const auto& row : xen) {
    std::unique_ptr<Common::MemoryFile> empty(CreateMemoryFile());
    EXPECT_EQ(ReadKernelVersion(*empty, row.name), row.version) << row.name;
  }
  {
    std::unique_ptr<Common::MemoryFile> memory(CreateMemoryFile());
    uint32_t count = 0;
    memory->Write(image.data(), static_cast<uint32_t>(image.size()), count);
    memory->Seek(0);
    EXPECT_EQ(ReadKernelVersion(*memory, "vmlinuz-2.6.32"), "2.6.32-71.el6.x86_64");
  }
  try {
    VersionOf(std::string(100, 'k'));
    ADD_FAILURE() << "a 100-byte file gave a version";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x40002u);
  }
}

// Files whose writes stop halfway, as on a full disk.
class HalfWritingFile : public posix_file {
 public:
  explicit HalfWritingFile(int fd) : posix_file(fd, true) {}
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    posix_file::Write(buffer, size / 2, count);
  }
};

class FullDiskDir : public posix_dir {
 public:
  using posix_dir::posix_dir;
  rio_file* OpenPosixFile(const std::string& path, int flags, uint8_t flagByte, uint32_t permissions) override {
    if ((flags & O_CREAT) == 0) return posix_dir::OpenPosixFile(path, flags, flagByte, permissions);
    const int fd = open(path.c_str(), flags | O_CLOEXEC, permissions);
    if (fd < 0) return posix_dir::OpenPosixFile(path, flags, flagByte, permissions);
    return new HalfWritingFile(fd);
  }
};

TEST(BootConfigSave, ShortWriteFailsAndTheFileKeepsItsBytes) {
  ConfigFolder folder;
  const std::string text = "title A\nroot (hd0,0)\nkernel /vmlinuz ro root=/dev/sda1\ninitrd /initrd\n";
  folder.Write("menu.lst", text);
  folder.Write("fstab", "/dev/sda1 / ext4 defaults 1 1\n");
  const std::string menuBefore = TestSupport::FileSha256(folder.PathOf("menu.lst"));
  const std::string fstabBefore = TestSupport::FileSha256(folder.PathOf("fstab"));
  FullDiskDir full(folder.PathOf(""));
  {
    std::unique_ptr<rio_file> file(full.OpenFileReadWrite(u"menu.lst", true));
    std::unique_ptr<LinuxBoot> boot = CreateLinuxBoot(file, &full, u"menu.lst");
    Entries(*boot)[0]->SetRootParameter("/dev/sdb1");
    const Common::Error error = boot->Save();
    EXPECT_EQ(error.Code(), 0x1D032Au);
    EXPECT_EQ(error.Reason().Code(), 0x40004u);
  }
  {
    std::unique_ptr<rio_file> file(full.OpenFileReadWrite(u"fstab", true));
    std::unique_ptr<FstabConfig> fstab = FstabConfig::Create(file, &full, u"fstab");
    fstab->SetChangeId("X");
    EXPECT_EQ(fstab->Save().Code(), 0x40004u);
  }
  EXPECT_EQ(TestSupport::FileSha256(folder.PathOf("menu.lst")), menuBefore);
  EXPECT_EQ(TestSupport::FileSha256(folder.PathOf("fstab")), fstabBefore);
  EXPECT_NE(access(folder.PathOf("menu.lst" + Common::ToUtf8(NewTextName(u""))).c_str(), F_OK), 0)
      << "the half-written file is removed";
}

TEST(BootConfigSave, LinkStaysALinkAndTheTargetKeepsItsMode) {
  ConfigFolder folder;
  folder.Write("grub.conf", "title A\nroot (hd0,0)\nkernel /vmlinuz ro root=/dev/sda1\ninitrd /initrd\n");
  ASSERT_EQ(chmod(folder.PathOf("grub.conf").c_str(), 0600), 0);
  ASSERT_EQ(symlink("grub.conf", folder.PathOf("menu.lst").c_str()), 0);
  // The local tree opens no file for writing through a link; the text is
  // read from the target and saved under the link's name.
  std::unique_ptr<rio_file> file = folder.Open("grub.conf");
  ASSERT_TRUE(file);
  std::unique_ptr<LinuxBoot> boot = CreateLinuxBoot(file, &folder.Dir(), u"menu.lst");
  Entries(*boot)[0]->SetRootParameter("/dev/sdb1");
  ASSERT_FALSE(boot->Save().Failed());
  struct stat link;
  ASSERT_EQ(lstat(folder.PathOf("menu.lst").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  struct stat target;
  ASSERT_EQ(stat(folder.PathOf("grub.conf").c_str(), &target), 0);
  EXPECT_EQ(target.st_mode & 07777, 0600u);
  EXPECT_NE(folder.Read("grub.conf").find("root=/dev/sdb1"), std::string::npos);

  // An absolute target on the local tree would name the host's own file:
  // the save fails and writes nothing.
  folder.Write("other.conf", "title B\nroot (hd0,0)\nkernel /vmlinuz ro root=/dev/sda1\ninitrd /initrd\n");
  ASSERT_EQ(symlink(folder.PathOf("other.conf").c_str(), folder.PathOf("absolute.lst").c_str()), 0);
  const std::string before = TestSupport::FileSha256(folder.PathOf("other.conf"));
  std::unique_ptr<rio_file> other = folder.Open("other.conf");
  ASSERT_TRUE(other);
  std::unique_ptr<LinuxBoot> absolute = CreateLinuxBoot(other, &folder.Dir(), u"absolute.lst");
  Entries(*absolute)[0]->SetRootParameter("/dev/sdb1");
  const Common::Error refused = absolute->Save();
  EXPECT_EQ(refused.Code(), 0x1D032Au);
  EXPECT_EQ(refused.Reason().Code(), Common::kErrNotSupported);
  EXPECT_EQ(TestSupport::FileSha256(folder.PathOf("other.conf")), before);
}

}  // namespace
}  // namespace RestoreAnywhere
