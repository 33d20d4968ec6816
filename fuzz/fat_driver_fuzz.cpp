// libFuzzer target of the FAT driver's directories and files: the input is
// that of fuzz_fat_read (see fuzz/support/fat_region.h). The region is
// mounted and the whole tree is walked through the Windows-style adaptor,
// every file read to its end. Nothing outside the region is read and nothing is written (the disk
// aborts), each listing and each file reads a bounded number of sectors, and
// every failure is one of the volume's own errors: looping chains,
// directories that alias the root or themselves and cluster 0 end in
// bounded time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fuzz/support/fat_region.h"

namespace {

constexpr uint32_t kMaxEntries = 4096;
constexpr uint32_t kMaxDepth = 48;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Allowed(uint32_t code) {
  return code == 0 || code == Common::kErrFileEnd || code == Common::kErrFileCorrupted ||
         code == Common::kErrFileOpen || code == Common::kErrFileNotFound || code == Common::kErrFileRead;
}

struct Walker {
  FuzzSupport::RegionDisk& disk;
  uint32_t entries = 0;

  void File(rio_dir& dir, const i_dir::iterator& it, uint64_t size) {
    disk.ResetCount();
    std::unique_ptr<ri_file> f(dir.OpenFileAt(&it, false));
    if (!f) {
      Check(Allowed(dir.TakeError().Code()));
      return;
    }
    std::vector<char> buffer(65536 + 7);
    uint64_t total = 0;
    for (;;) {
      uint32_t got = 0;
      f->Read(buffer.data() + 7, 65536, got);
      total += got;
      Check(total <= size);
      if (got == 0 || f->HasError()) break;
    }
    Check(Allowed(f->LastError().Code()));
  }

  void Directory(rio_dir& dir, uint32_t depth) {
    disk.ResetCount();
    std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
    if (!it) {
      Check(Allowed(dir.TakeError().Code()));
      return;
    }
    std::vector<std::u16string> below;
    while (!it->HasError() && entries < kMaxEntries) {
      ++entries;
      const char16_t* name = it->GetName();
      // An entry the driver refuses (an 8.3 name holding NUL) ends the
      // listing with its reason, never a name.
      if (name == nullptr) break;
      const std::u16string n(name);
      Check(n.size() <= 260);
      if (it->GetFileType() & 0x80)
        below.push_back(n);
      else
        File(dir, *it, it->GetSize());
      it->GetShortName();
      it->GetAllocatedSize();
      it->GetModificationTime();
      it->GetCreationTime();
      std::unique_ptr<file_identifier> id(it->GetIdentifier());
      it->Next();
    }
    if (entries < kMaxEntries) Check(Allowed(it->LastError().Code()));
    if (depth >= kMaxDepth) return;
    for (const std::u16string& n : below) {
      std::unique_ptr<rio_dir> child(dir.OpenDirectory(n.c_str()));
      if (!child) {
        dir.TakeError();
        continue;
      }
      Directory(*child, depth + 1);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A listing reads its directory's chain once; a file its chain and data.
  FuzzSupport::FatRegion region(data, size, 4, 0x7A79F100);
  if (!region.driver) return 0;
  {
    std::unique_ptr<rio_dir> root(region.driver->OpenRoot());
    Check(root != nullptr);
    Walker walker{*region.disk};
    walker.Directory(*root, 0);
  }
  Check(region.Close());
  return 0;
}
