// libFuzzer target of the ext driver's changes: mount over a region held in
// memory, then a few creates, writes, size changes, directory changes,
// renames and deletes named by the input, then a mount of the result and a
// walk of its root. The input is fuzz_ext2_read's: u16 region size (in
// sectors, beyond 8), u8 options (bit 1: 4096-byte sectors), then pieces
// of a u16 index and up to 512 bytes; the bytes after the options also
// choose the changes. The device aborts on a request outside the region
// and past a bound of sectors; every change ends with a known error or
// success.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/framework/driver_objects.h"
#include "fuzz/support/ext_checks.h"
#include "fuzz/support/region_disk.h"

namespace {

bool Expected(const Common::Error& e) {
  const uint32_t c = e.Code();
  return c == Common::kErrFileCorrupted || c == Common::kErrFileNotFound || c == Common::kErrFileOpen ||
         c == Common::kErrNotSupported || c == Common::kErrFileEnd || c == Common::kErrNoMemory ||
         c == Common::kErrReadOnly || c == Common::kErrDiskFull || c == Common::kErrFileExists ||
         c == Common::kErrFileCreate || c == Common::kErrFileDelete || c == Common::kErrFileRename ||
         c == Common::kErrFileSeek || c == Common::kErrFileWrite || c == Common::kErrAccessDenied;
}

template <class F>
void Try(F&& f) {
  ExtFuzz::TryExpecting(Expected, f);
}

constexpr uint32_t kMaxChanges = 12;

void Change(extfs::ExtfsDriver& d, uint8_t op, uint8_t arg) {
  std::unique_ptr<FileSystemDriver::DirectoryObject> root(d.OpenDirectoryObject(0));
  const std::u16string name = u"n" + std::u16string(1, static_cast<char16_t>(u'a' + arg % 4));
  const std::u16string other = u"n" + std::u16string(1, static_cast<char16_t>(u'a' + (arg / 4) % 4));
  switch (op % 7) {
    case 0: {
      std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(name));
      std::vector<uint8_t> data(1u + arg * 97u, arg);
      uint32_t done = 0;
      f->WriteAt(data.data(), arg * 1000u, static_cast<uint32_t>(data.size()), &done);
      Check(done <= data.size());
      break;
    }
    case 1: {
      std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFile(name));
      f->SetSize(arg * 300u);
      Check(f->GetSize() == arg * 300u);
      break;
    }
    case 2:
      root->CreateDirectory(name);
      break;
    case 3:
      root->DeleteFile(name);
      break;
    case 4:
      root->RemoveDirectory(name);
      break;
    case 5:
      root->Rename(name, root.get(), other);
      break;
    default:
      root->CreateSymlink(name, std::u16string(arg % 90 + 1, u'x'));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExtFuzz::InputRegion region = ExtFuzz::RegionOf(data, size, 512, true);
  if (!region.disk) return 0;
  FuzzSupport::RegionDisk& disk = *region.disk;
  const uint64_t sectors = region.sectors;
  for (int round = 0; round < 2; ++round) {
    disk.ResetCount();
    FileSystemMountHandler* h = CreateExtfsHandler(&disk, FuzzSupport::kRegionStart, sectors, 0, nullptr, nullptr, 0);
    if (h == nullptr) return 0;
    h->AddRef();
    {
      auto* d = static_cast<extfs::ExtfsDriver*>(h);
      const bool readOnly = d->IsReadOnly();
      const size_t before = disk.Writes().size();
      for (uint32_t i = 0; round == 0 && i < kMaxChanges && 4 + 2 * i < size; ++i)
        Try([&] { Change(*d, data[3 + 2 * i], data[4 + 2 * i]); });
      Try([&] { d->FlushAll(); });
      // A read-only volume is never written.
      if (readOnly) Check(disk.Writes().size() == before);
      // The second mount only reads.
      if (round == 1) {
        Try([&] {
          std::unique_ptr<FileSystemDriver::DirectoryObject> root(d->OpenDirectoryObject(0));
          std::unique_ptr<FileSystemDriver::IteratorObject> it(root->CreateIterator());
          for (uint32_t n = 0; it && n < 4096 && it->Next(); ++n) {
          }
        });
        Check(disk.Writes().size() == before);
      }
    }
    h->Release();
  }
  return 0;
}
