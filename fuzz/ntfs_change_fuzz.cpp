// libFuzzer target of the NTFS driver's entry changes over a fuzzed region
// (fuzz_ntfs_mount's volumes): a fixed script creates and writes a file,
// links it under long names until its record splits, gives it a short
// name, renames it in case only and into a new directory, grows it, then
// deletes every name; a long-named directory is renamed in place; a
// directory whose root fills its record takes a short name, entries and a
// move; the tree is walked afterwards. The region
// aborts on a request outside it and past a bound of sectors; every
// change ends in success or an error of the file facility.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/ntfs_driver_walk.h"

namespace {

using NtfsDriverFuzz::Check;
using NtfsDriverFuzz::Try;

std::u16string LongName(char16_t first, size_t length = 200) {
  std::u16string name(length, u'x');
  name[0] = first;
  return name;
}

void WriteSome(FileSystemDriver::FileObject* f, uint64_t offset, uint32_t size) {
  const std::vector<uint8_t> data(size, 0x5A);
  uint32_t done = 0;
  f->WriteAt(data.data(), offset, size, &done);
  Check(done <= size);
}

// A directory whose root fills its record: a short name sends the root to
// an extension record, a case-only rename changes an entry there, more
// entries push the root down away from its base record; the directory
// then moves with its two names and is emptied and removed.
void FullDirectory(ntfs::NTFSDriver& d, FileSystemDriver::DirectoryObject* root) {
  // Changes inside it, through an object held for them only: the record
  // of a directory open elsewhere keeps its shape.
  const auto inside = [&](const char16_t* path, const std::function<void(FileSystemDriver::DirectoryObject*)>& change) {
    Try([&] {
      auto* full = d.GetDirectoryObject(path);
      Check(full != nullptr);
      DirectoryUse hold(full);
      change(full);
    });
  };
  const auto create = [](FileSystemDriver::DirectoryObject* full, const std::u16string& name) {
    Try([&] { std::unique_ptr<FileSystemDriver::FileObject> f(full->CreateFile(name)); });
  };
  Try([&] { root->CreateDirectory(u"full"); });
  inside(u"/full", [&](FileSystemDriver::DirectoryObject* full) { create(full, LongName(u'a', 255)); });
  Try([&] { root->SetShortName(u"full", u"FULL~1"); });
  inside(u"/full", [&](FileSystemDriver::DirectoryObject* full) {
    Try([&] { full->Rename(LongName(u'a', 255), full, LongName(u'A', 255)); });
    for (char16_t c = u'b'; c < u'e'; ++c) create(full, LongName(c));
  });
  Try([&] { root->Rename(u"full", root, u"moved full"); });
  inside(u"/moved full", [&](FileSystemDriver::DirectoryObject* full) {
    Try([&] { full->DeleteFile(LongName(u'A', 255)); });
    for (char16_t c = u'b'; c < u'e'; ++c) Try([&] { full->DeleteFile(LongName(c)); });
  });
  Try([&] { root->RemoveDirectory(u"moved full"); });
}

void Script(ntfs::NTFSDriver& d) {
  auto* root = d.GetDirectoryObject(u"/");
  Check(root != nullptr);
  DirectoryUse hold(root);
  Try([&] {
    std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(u"n1"));
    WriteSome(f.get(), 0, 300);
  });
  for (char16_t c = u'A'; c < u'E'; ++c) Try([&] { root->CreateHardLink(LongName(c), root, u"n1"); });
  Try([&] { root->SetShortName(u"n1", u"N1~1"); });
  Try([&] { root->Rename(u"n1", root, u"N1"); });
  Try([&] { root->CreateDirectory(u"d"); });
  Try([&] { root->CreateDirectory(LongName(u'P')); });
  Try([&] { root->Rename(LongName(u'P'), root, LongName(u'Q')); });
  Try([&] { root->RemoveDirectory(LongName(u'Q')); });
  Try([&] {
    auto* sub = d.GetDirectoryObject(u"/d");
    Check(sub != nullptr);
    DirectoryUse subHold(sub);
    root->Rename(u"N1", sub, u"moved");
    std::unique_ptr<FileSystemDriver::FileObject> f(sub->OpenFile(u"moved"));
    WriteSome(f.get(), 200, 5000);
    sub->DeleteFile(u"moved");
  });
  for (char16_t c = u'A'; c < u'E'; ++c) Try([&] { root->DeleteFile(LongName(c)); });
  Try([&] { root->RemoveDirectory(u"d"); });
  FullDirectory(d, root);
  Try([&] { d.FlushAll(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < NtfsFuzz::kHeader) return 0;
  NtfsFuzz::Region r = NtfsFuzz::MakeRegion(data, size, true);
  FileSystemMountHandler* handler =
      ntfs::NTFSDriver::Create(r.disk.get(), NtfsFuzz::kStart, r.sectors, 0x82C, nullptr, nullptr, 0);
  if (!handler) return 0;
  auto* driver = static_cast<ntfs::NTFSDriver*>(handler);
  driver->AddRef();
  {
    Common::MutexGuard lock(driver->ObjectMutex());
    Try([&] { Script(*driver); });
    driver->ClearNameCache();
    std::set<uint64_t> walked;
    NtfsDriverFuzz::Budget budget;
    Try([&] { NtfsDriverFuzz::WalkTree(*driver, 0, walked, budget, {}); });
  }
  driver->Release();
  return 0;
}
