#pragma once
// What the boot.ini tests share: the expected text after one change, and
// an entry of a parser by its place.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "boot/bootcfg/boot_entries.h"
#include "common/file.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/ntfs/ntfs_driver.h"

namespace BootIniTest {

// A menu of a Windows entry, the recovery console and a DOS boot sector.
inline const std::string kText =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP Professional\" /noexecute=optin /fastdetect\r\n"
    "; the console\r\n"
    "C:\\CMDCONS\\BOOTSECT.DAT=\"Recovery Console\" /cmdcons\r\n"
    "c:\\=\"MS-DOS\"\r\n";

// Comments, a header in other case with blanks inside, a blank entry, the
// boot-sector forms, and a last line without its line feed but with a CR.
inline const std::string kEdgeText =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(1)partition(2)\\WINDOWS\r\n"
    "; kept as it is\r\n"
    "[ Operating Systems ]\r\n"
    "multi(0)disk(0)rdisk(1)partition(2)\\WINDOWS=\"Windows XP\" /fastdetect\r\n"
    "; not an entry\r\n"
    "signature(8b467c12)disk(0)rdisk(0)partition(2)\\WINNT=\"Windows 2000\"\r\n"
    "\r\n"
    "C:\\=\"Previous Operating System on C:\"\r\n"
    "C:\\CMDCONS\\BOOTSECT.DAT=\"Recovery Console\" /cmdcons\r";

// What a parser answers of each entry, in order.
struct EntryView {
  std::string key;
  std::u16string name, systemRoot, bootSectorFile;
  bool windows = false, bootSector = false;
  qir::BootDeviceInfo device;
};

inline std::vector<EntryView> Walk(qir::nt_boot_parser& parser) {
  std::vector<EntryView> out;
  std::unique_ptr<qir::nt_boot_iterator> it(parser.CreateIterator());
  if (!it) return out;
  for (; it->IsValid(); it->Next()) {
    std::unique_ptr<qir::nt_boot_entry> e(it->CreateEntry());
    EntryView v;
    v.key = e->GetKey();
    v.name = e->GetName();
    v.systemRoot = e->GetSystemRoot();
    v.bootSectorFile = e->GetBootSectorFile();
    v.windows = e->IsWindowsEntry();
    v.bootSector = e->IsBootSectorEntry();
    e->GetDevice(qir::kOsDevice, v.device);
    out.push_back(v);
  }
  EXPECT_EQ(it->CreateEntry(), nullptr);
  return out;
}

// The text with the first `from` replaced; a missing `from` fails the test.
inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

inline std::unique_ptr<qir::nt_boot_entry> EntryAt(qir::nt_boot_parser& parser, size_t n) {
  std::unique_ptr<qir::nt_boot_iterator> it(parser.CreateIterator());
  for (size_t i = 0; it && it->IsValid(); it->Next(), ++i)
    if (i == n) return std::unique_ptr<qir::nt_boot_entry>(it->CreateEntry());
  return nullptr;
}

// The root of the volume of `sectors` at `start` on any device, through
// the probe's FAT and NTFS rows. Safe to make from several threads.
class Mounted {
 public:
  Mounted(Fdisk::SimpleDisk* device, uint64_t start, uint64_t sectors) {
    static std::atomic<uint32_t> cacheKeys{0x7B100000};
    InstallFATDriver();
    ntfs::InstallNTFSDriver();
    handler_ = OpenFileSystemHandler(device, start, sectors, ++cacheKeys, nullptr, nullptr, 0);
    if (!handler_) return;
    handler_->AddRef();
    root_.reset(handler_->OpenRoot());
  }
  ~Mounted() {
    root_.reset();
    if (handler_) ReleaseFileSystemHandler(handler_);
  }
  rio_dir* Root() const { return root_.get(); }

 private:
  FileSystemMountHandler* handler_ = nullptr;
  std::unique_ptr<rio_dir> root_;
};

}  // namespace BootIniTest
