#pragma once
// Configuration files made in a temporary folder and opened through the
// local tree, the way the restore opens them on a mounted volume, and the
// entries a configuration hands out.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "boot/restore_linux/boot_entries.h"
#include "common/file.h"
#include "common/text.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/support/process.h"

namespace RestoreLinuxTest {

class ConfigFolder {
 public:
  ConfigFolder() : dir_(new posix_dir(temp_.Path())) {}

  std::string PathOf(const std::string& name) const { return temp_ / name; }
  rio_dir& Dir() { return *dir_; }

  void Write(const std::string& name, const std::string& text) const {
    std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::unique_ptr<rio_file> Open(const std::string& name) {
    const std::u16string wide = Common::ToUtf16(name);
    std::unique_ptr<rio_file> file(dir_->OpenFileReadWrite(wide.c_str(), true));
    dir_->TakeError();
    return file;
  }

 private:
  TestSupport::TempDir temp_{"corvane-linuxcfg"};
  std::unique_ptr<posix_dir> dir_;
};

// The entries a configuration hands out, in order.
inline std::vector<RestoreAnywhere::BootEntryPtr> Entries(RestoreAnywhere::LinuxBoot& boot) {
  std::vector<RestoreAnywhere::BootEntryPtr> entries;
  for (std::unique_ptr<RestoreAnywhere::BootEntriesIterator> it = boot.GetBootEntries(); it->IsValid(); it->Next())
    entries.push_back(it->Current());
  return entries;
}

}  // namespace RestoreLinuxTest
