// libFuzzer target of the HFS+ driver: mount as the probe's row does, then
// a walk of every folder (each folder once) reading every entry's fields,
// link targets, files and backup pieces, and lookups of the names found, over a region
// held in memory. The input is fuzz_hfsplus_control's: u16 region size (in
// 512-byte sectors, beyond 8), u8 options (bit 0: 4096-byte sectors, bit 1:
// changes after the walk), then pieces of a u16 index (512-byte units from
// the region start) and up to 512 bytes. The device aborts on a read
// outside the region, on any write (with changes: any outside it) and past
// a bound of reads. The changes set times and owners, link, make symbolic
// links, write resource forks and delete the root's files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/hfsplus/hfsplus_driver.h"
#include "fuzz/support/region_disk.h"

namespace {

void CheckAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "broken invariant at line %d\n", line);
  std::abort();
}
#define Check(condition) CheckAt((condition), __LINE__)

bool g_changing = false;

bool Expected(const Common::Error& e) {
  const uint32_t c = e.Code();
  // A file whose catalog record carries the locked flag refuses writes.
  if (g_changing && (c == Common::kErrReadOnly || c == Common::kErrFileDelete || c == Common::kErrFileCreate ||
                     c == Common::kErrFileRename || c == Common::kErrDiskFull || c == Common::kErrFileWrite ||
                     c == Common::kErrFileLock))
    return true;
  return c == Common::kErrFileCorrupted || c == Common::kErrFileNotFound || c == Common::kErrFileOpen ||
         c == Common::kErrNotSupported || c == Common::kErrNoMemory || c == Common::kErrFileExists ||
         c == Common::kErrBackup;
}

template <class F>
void Try(F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    if (!Expected(e)) std::fprintf(stderr, "unexpected error 0x%X\n", e.Code());
    Check(Expected(e));
  }
}

struct Budget {
  uint32_t entries = 0;
  uint64_t bytes = 0;
};
constexpr uint32_t kMaxEntries = 1u << 14;
constexpr uint64_t kMaxFileBytes = 1u << 20, kMaxBytes = 8u << 20;

void ReadFile(hfsplus::HFSPlusDriver& d, FileSystemDriver::FileObject* f, Budget& b) {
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
    if (count != 0) Check(first < d.SectorCount() && count <= d.SectorCount() - first);
  }
  // A volume the driver would change (unlocked and clean, journaled or
  // not) is only looked at: the region takes no write.
  if (!d.IsVolumeReadOnly()) return;
  uint32_t done = 1;
  try {
    file->WriteAt("x", 0, 1, &done);
    Check(false);
  } catch (const Common::Error& e) {
    Check(e.Code() == Common::kErrReadOnly && done == 0);
  }
}

// The changes of a writable mount over the root's first entries; every
// write stays inside the region (the device aborts otherwise).
void Change(hfsplus::HFSPlusDriver& d) {
  std::unique_ptr<FileSystemDriver::DirectoryObject> root(d.OpenDirectoryObject(0));
  auto& hfs = static_cast<hfsplus::HFSPlusDriver::HFSPlusDirectoryObject&>(*root);
  std::vector<std::u16string> names;
  std::unique_ptr<FileSystemDriver::IteratorObject> it(root->CreateIterator());
  for (bool more = it != nullptr; more && names.size() < 6; more = it->Next()) names.push_back(it->GetName());
  it.reset();
  uint8_t block[16] = {};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::u16string& name = names[i];
    Try([&] { root->SetTimes(name, 1000, 2000, 3000); });
    Try([&] { root->SetOwner(name, 1, 2); });
    Try([&] { root->SetSecurity(name, block, 16); });
    Try([&] { root->CreateHardLink(u"link" + std::u16string(1, u'a' + static_cast<char16_t>(i)), root.get(), name); });
    Try([&] {
      std::unique_ptr<FileSystemDriver::FileObject> fork(hfs.OpenResourceFork(name));
      uint32_t done = 0;
      fork->WriteAt("fork", 0, 4, &done);
      Check(done == 4);
    });
  }
  Try([&] { root->CreateSymlink(u"sym", u"target"); });
  for (const std::u16string& name : names) Try([&] { root->DeleteFile(name); });
  Try([&] { root->DeleteFile(u"linka"); });
  Try([&] { d.FlushAll(); });
}

// Every piece of an entry's backup object, each within its buffer.
void BackUp(FileSystemDriver::BackupObject* object, Budget& b) {
  std::unique_ptr<FileSystemDriver::BackupObject> o(object);
  std::vector<uint8_t> buffer;
  for (uint32_t n = 0; o->kind != 0; ++n) {
    Check(n < 4096 && o->size <= 0x10000);
    if (buffer.size() < o->size) buffer.resize(o->size);
    const uint32_t done = o->Read(buffer.data());
    Check(done <= o->size || done <= buffer.size());
    b.bytes += done;
    if (b.bytes > kMaxBytes) return;
  }
}

void WalkTree(hfsplus::HFSPlusDriver& d, uint64_t id, std::set<uint64_t>& walked, Budget& b) {
  if (!walked.insert(id).second || walked.size() > 4096) return;
  std::unique_ptr<FileSystemDriver::DirectoryObject> dir(d.OpenDirectoryObject(id));
  std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->CreateIterator());
  std::vector<std::u16string> directories, names;
  for (bool more = it != nullptr; more; more = it->Next()) {
    Check(++b.entries < kMaxEntries);
    const std::u16string name = it->GetName();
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
      (void)it->GetLinkCount();
      delete it->GetIdentifier();
      const char16_t* target = it->GetLinkTarget();
      if (target != nullptr) Check(std::u16string(target).size() <= hfsplus::kMaxLinkTargetBytes);
      Check(it->GetVolumeOffset() < d.SectorCount());
      Try([&] { BackUp(dir->CreateBackupObject(it.get(), 0), b); });
      const uint32_t kind = it->GetKind();
      if (kind >= 0x80)
        directories.push_back(name);
      else
        ReadFile(d, dir->OpenFileAt(it.get()), b);
    });
  }
  it.reset();
  for (size_t i = 0; i < names.size() && i < 8; ++i) Try([&] { delete dir->GetEntryIterator(names[i]); });
  for (const std::u16string& name : directories) {
    uint64_t child = 0;
    Try([&] { child = dir->LookupDirectory(name); });
    if (child != 0) Try([&] { WalkTree(d, child, walked, b); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t sectorSize = (data[2] & 1) != 0 ? 4096 : 512;
  const uint64_t bytes = 512 * (8 + (static_cast<uint64_t>(data[0]) | static_cast<uint64_t>(data[1]) << 8));
  const uint64_t sectors = bytes / sectorSize;
  if (sectors < 4) return 0;
  g_changing = (data[2] & 2) != 0;
  FuzzSupport::RegionDisk disk(sectorSize, sectors, 64 * sectors + 65536, g_changing);
  disk.PutPieces(data, size, 3);
  FileSystemMountHandler* h = OpenFileSystemHandler(&disk, FuzzSupport::kRegionStart, sectors, 0, nullptr, nullptr, 0);
  if (h == nullptr) return 0;
  h->AddRef();
  {
    auto* d = dynamic_cast<hfsplus::HFSPlusDriver*>(h);
    Check(d != nullptr);
    Check(static_cast<uint64_t>(d->BlockSize()) * d->TotalBlocks() <= sectors * sectorSize);
    uint64_t total = 0, free = 0, available = 0;
    d->GetSpaceInfo(&total, &free, &available);
    Check(available == free);
    char16_t label[20];
    Try([&] { d->GetVolumeLabel(label, 20); });
    std::set<uint64_t> walked;
    Budget b;
    Try([&] { WalkTree(*d, 0, walked, b); });
    if (g_changing) {
      disk.ResetCount();
      Try([&] { Change(*d); });
    }
  }
  h->Release();
  return 0;
}
