// libFuzzer target of the ext driver: mount, then a walk of the whole
// directory tree reading every entry's fields, link targets and files,
// lookups of each name found, over a region held in memory. The input is
// fuzz_ext2_read's: u16 region size (in sectors, beyond 8), u8 options
// (bit 1: 4096-byte sectors), then pieces of a u16 index (512-byte units
// from the region start) and up to 512 bytes. The device aborts on a read
// outside the region, on any write and past a bound of reads; every walk
// ends, directory cycles included.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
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
         c == Common::kErrNotSupported || c == Common::kErrFileEnd || c == Common::kErrNoMemory;
}

template <class F>
void Try(F&& f) {
  ExtFuzz::TryExpecting(Expected, f);
}

struct Budget {
  uint32_t entries = 0;
  uint64_t bytes = 0;
};
constexpr uint32_t kMaxEntries = 1u << 14;
constexpr uint64_t kMaxFileBytes = 1u << 20, kMaxBytes = 8u << 20;

void ReadFile(extfs::ExtfsDriver& d, FileSystemDriver::FileObject* f, Budget& b) {
  std::unique_ptr<FileSystemDriver::FileObject> file(f);
  const uint64_t size = file->GetSize();
  std::vector<uint8_t> buffer(20000);
  uint64_t offset = 0;
  while (offset < size && offset < kMaxFileBytes && b.bytes < kMaxBytes) {
    uint32_t done = 0;
    file->ReadAt(buffer.data(), offset, static_cast<uint32_t>(buffer.size()), &done);
    Check(done <= buffer.size() && done <= size - offset);
    if (done == 0) break;
    offset += done;
    b.bytes += done;
  }
  for (uint64_t at : {uint64_t{0}, uint64_t{4096}, size / 2, size ? size - 1 : 0}) {
    uint64_t first = 0, count = 0;
    Try([&] { file->GetExtent(at, &first, &count); });
    if (first != 0) Check(first < d.SectorCount() && count <= d.SectorCount() - first);
  }
}

// Every record of an entry's backup object, each within its buffer.
void BackUp(extfs::ExtfsDriver& d, FileSystemDriver::BackupObject* object, Budget& b) {
  std::unique_ptr<FileSystemDriver::BackupObject> o(object);
  std::vector<uint8_t> buffer;
  for (uint32_t n = 0; o->kind != 0; ++n) {
    Check(n < 4096 && o->size <= 0x4001C);
    if (buffer.size() < o->size) buffer.resize(o->size);
    const uint32_t done = o->Read(buffer.data());
    Check(done <= buffer.size());
    b.bytes += done;
    if (b.bytes > kMaxBytes) return;
  }
  (void)d;
}

void WalkTree(extfs::ExtfsDriver& d, uint64_t id, std::set<uint64_t>& walked, Budget& b) {
  if (!walked.insert(id).second || walked.size() > 4096) return;
  std::unique_ptr<FileSystemDriver::DirectoryObject> dir(d.OpenDirectoryObject(id));
  std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->CreateIterator());
  std::vector<std::u16string> directories, names;
  for (bool more = it != nullptr; more; more = it->Next()) {
    Check(++b.entries < kMaxEntries);
    const std::u16string name = it->GetName();
    Check(!name.empty());
    names.push_back(name);
    Try([&] {
      (void)it->GetSize();
      (void)it->GetAllocatedSize();
      (void)it->GetModificationTime();
      (void)it->GetChangeTime();
      (void)it->GetCreationTime();
      (void)it->GetAccessTime();
      (void)it->GetMode();
      (void)it->GetUid();
      (void)it->GetDeviceMajor();
      Check(it->GetFileId() != 0 && it->GetFileId() <= d.InodesCount());
      delete it->GetIdentifier();
      (void)it->GetLinkTarget();
      Check(it->GetVolumeOffset() < d.SectorCount());
      Try([&] { BackUp(d, dir->CreateBackupObject(it.get(), 0), b); });
      const uint32_t kind = it->GetKind();
      if (kind >= 0x80)
        directories.push_back(name);
      else if (kind == 0)
        ReadFile(d, dir->OpenFileAt(it.get()), b);
    });
  }
  it.reset();
  // Lookups by name meet what the iterator showed (a few, to stay linear).
  for (size_t i = 0; i < names.size() && i < 8; ++i)
    Try([&] { delete dir->GetEntryIterator(names[i]); });
  for (const std::u16string& name : directories) {
    uint64_t child = 0;
    Try([&] { child = dir->LookupDirectory(name); });
    if (child != 0) Try([&] { WalkTree(d, child, walked, b); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExtFuzz::InputRegion region = ExtFuzz::RegionOf(data, size, 64);
  if (!region.disk) return 0;
  FuzzSupport::RegionDisk& disk = *region.disk;
  const uint64_t sectors = region.sectors;
  const uint32_t sectorSize = region.sectorSize;
  FileSystemMountHandler* h =
      CreateExtfsHandler(&disk, FuzzSupport::kRegionStart, sectors, 0, nullptr, nullptr, 0);
  if (h == nullptr) {
    Check(disk.Writes().empty());
    return 0;
  }
  h->AddRef();
  {
    auto* d = static_cast<extfs::ExtfsDriver*>(h);
    Check(d->BlocksCount() * d->BlockSize() <= sectors * sectorSize);
    uint64_t total = 0, free = 0, available = 0;
    d->GetSpaceInfo(&total, &free, &available);
    Check(free < total && available == free);
    char16_t label[20];
    d->GetVolumeLabel(label, 20);
    std::set<uint64_t> walked;
    Budget b;
    Try([&] { WalkTree(*d, 0, walked, b); });
  }
  h->Release();
  Check(disk.Writes().empty());
  return 0;
}
