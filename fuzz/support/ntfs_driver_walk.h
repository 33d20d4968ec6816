/*
 * Creates the NTFS driver over a region built from the input, asks it for the label and space
 * figures, then visits folders recursively and reads the files in them. MountAndWalk passes one
 * Budget and one set of visited ids by reference down the recursion, so the entry and byte limits
 * hold for the whole run, not per folder. Try lets a file-facility error end one step while the
 * walk goes on; a failed Check aborts the process.
 */
#pragma once
// Shared by the NTFS driver targets: the driver mounted over a fuzzed
// region, and a bounded walk of its whole tree through the driver objects.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_reparse.h"
#include "fuzz/support/ntfs_fuzz_region.h"

namespace NtfsDriverFuzz {

using NtfsFuzz::Check;

// Hostile volumes end in errors of the file facility, never in others.
inline void CheckFileError(const Common::Error& e) { Check(e.Code() >= 0x40001 && e.Code() <= 0x40021); }

// Exceptions other than Common::Error pass through to the caller. Where calls nest, the innermost
// Try takes the error.
template <class F>
void Try(F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    CheckFileError(e);
  }
}

struct Budget {
  uint32_t entries = 0;
  uint64_t bytes = 0;
};
constexpr uint32_t kMaxEntries = 1u << 14;
// Both limits are tested before a read, so the last read can overshoot: with full buffers a large
// file stops after 32 reads, at 32 * 33333 = 1066656 bytes.
constexpr uint64_t kMaxFileBytes = 1u << 20, kMaxBytes = 8u << 20;

inline void ReadFile(ntfs::NTFSDriver& d, FileSystemDriver::FileObject* f, Budget& b) {
  // An object without references is owned here and deleted on return or throw; a referenced one is
  // left to its holders.
  std::unique_ptr<FileSystemDriver::FileObject> file(f->references == 0 ? f : nullptr);
  const uint64_t size = f->GetSize();
  std::vector<uint8_t> buffer(33333);
  for (uint64_t offset = 0; offset < size && offset < kMaxFileBytes && b.bytes < kMaxBytes;) {
    uint32_t done = 0;
    f->ReadAt(buffer.data(), offset, static_cast<uint32_t>(buffer.size()), &done);
    Check(done <= buffer.size() && done <= size - offset);
    // Without progress the loop would ask for the same offset forever.
    if (done == 0) break;
    offset += done;
    b.bytes += done;
  }
  uint64_t first = 0, count = 0;
  Try([&] { f->GetExtent(0, &first, &count); });
  if (count != 0 && first != ~0ull) Check(first < d.SectorCount() && count <= d.SectorCount() - first);
}

// Every entry below the directory `id`, each directory once.
inline void WalkTree(ntfs::NTFSDriver& d, uint64_t id, std::set<uint64_t>& walked, Budget& b,
                     const std::vector<std::u16string>& probes) {
  // The id is recorded before descending, so a folder that contains itself or an ancestor ends the
  // recursion here.
  if (!walked.insert(id).second || b.entries >= kMaxEntries) return;
  auto* dir = dynamic_cast<ntfs::NTFSDirectory*>(d.GetDirectoryObjectById(id));
  Check(dir != nullptr);
  DirectoryUse hold(dir);
  for (const auto& name : probes) Try([&] { dir->Lookup(name); });
  // Child ids are collected first and walked once the iterator is gone, so no iterator stays open
  // per level; ids found before an error are still walked.
  std::vector<uint64_t> directories;
  Try([&] {
    std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->CreateIterator());
    for (bool more = it != nullptr; more && b.entries < kMaxEntries; more = it->Next()) {
      ++b.entries;
      const std::u16string name = it->GetName();
      Check(!name.empty() && name.size() <= 255);
      Try([&] { (void)it->GetSize(), (void)it->GetModificationTime(), (void)it->GetLinkCount(); });
      Try([&] { (void)it->GetShortName(); });
      Try([&] {
        const char16_t* target = it->GetLinkTarget();
        if (target) Check(std::u16string(target).size() <= ntfs::kMaxReparseBytes);
      });
      Try([&] { (void)it->GetVolumeOffset(); });
      Try([&] {
        void* record = nullptr;
        const uint32_t n = it->GetSecurity(&record);
        delete[] static_cast<uint8_t*>(record);
        Check(n <= 0x40000);
      });
      // The name found by the walk is found by a lookup too, unless the
      // index is damaged on the way.
      Try([&] { dir->Lookup(name); });
      if (it->GetKind() >= 0x80) {
        Try([&] { directories.push_back(dir->LookupDirectory(name)); });
      } else {
        Try([&] { ReadFile(d, dir->OpenFileAt(it.get()), b); });
      }
    }
  });
  for (uint64_t child : directories) Try([&] { WalkTree(d, child, walked, b, probes); });
}

// Mounts the region and walks it; `probes` are looked up in every folder.
inline void MountAndWalk(const uint8_t* data, size_t size, const std::vector<std::u16string>& probes) {
  // MakeRegion reads data[0] to data[2] without checking the size.
  if (size < NtfsFuzz::kHeader) return;
  NtfsFuzz::Region r = NtfsFuzz::MakeRegion(data, size);
  FileSystemMountHandler* handler = ntfs::NTFSDriver::Create(r.disk.get(), NtfsFuzz::kStart, r.sectors, 0x81F,
                                                            nullptr, nullptr, 0);
  if (!handler) return;
  auto* driver = static_cast<ntfs::NTFSDriver*>(handler);
  driver->AddRef();
  {
    // The inner block drops the lock before Release, which may end the driver the mutex was
    // obtained from.
    Common::MutexGuard lock(driver->ObjectMutex());
    char16_t label[64];
    Try([&] { driver->GetVolumeLabel(label, 64); });
    uint64_t total = 0, free = 0, available = 0;
    Try([&] { driver->GetSpaceInfo(&total, &free, &available); });
    std::set<uint64_t> walked;
    Budget budget;
    Try([&] { WalkTree(*driver, 0, walked, budget, probes); });
  }
  driver->Release();
}

}  // namespace NtfsDriverFuzz
