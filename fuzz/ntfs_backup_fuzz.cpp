// libFuzzer target of the NTFS driver's changes with a backup and
// restore: a fuzzed volume (the region the NTFS targets read, seeded from fuzz_ntfs_mount's volumes),
// then a fixed script through the driver: create, write, grow, name a
// stream, mkdir, rename, link, give a new descriptor, back the file up
// and restore it as another, delete. The region aborts on a request
// outside it and past a bound of sectors; every failure is an error of
// the file facility, and the tree still walks afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "fsdrivers/framework/backup_loops.h"
#include "fsdrivers/ntfs/ntfs_file.h"
#include "fsdrivers/ntfs/ntfs_security_store.h"
#include "fuzz/support/ntfs_driver_walk.h"

namespace {

using NtfsDriverFuzz::Try;

// A backup's pieces kept in memory, then handed back as recorded streams.
class Pieces : public file_backup_writer, public file_backup_reader {
 public:
  class Buffer : public raw_data {
   public:
    explicit Buffer(uint32_t size) : bytes(size + 1) { buffer = bytes.data(); }
    std::vector<uint8_t> bytes;
  };
  class Sink : public file_backup_stream {
   public:
    Sink(Pieces& owner, uint8_t kind) : owner_(owner) { owner_.streams_.push_back({kind, {}}); }
    raw_data* CreateRawData(uint32_t size) override { return new Buffer(size); }
    void Write(raw_data*& holder) override {
      raw_data* b = holder;
      auto& out = owner_.streams_.back().second;
      if (out.size() < (1u << 20)) out.insert(out.end(), b->buffer + b->offset, b->buffer + b->offset + b->length);
    }

   private:
    Pieces& owner_;
  };
  class Stream : public backup_chunk_file {
   public:
    explicit Stream(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    void Read(void* buffer, uint32_t size, uint32_t& count) override {
      count = static_cast<uint32_t>(std::min<size_t>({size, 999, bytes_.size() - at_}));
      std::memcpy(buffer, bytes_.data() + at_, count);
      at_ += count;
    }

   private:
    const std::vector<uint8_t>& bytes_;
    size_t at_ = 0;
  };
  file_backup_stream* CreateStream(uint8_t kind) override { return new Sink(*this, kind); }
  ri_file* NextStream(uint8_t& kind) override {
    if (next_ >= streams_.size()) return nullptr;
    kind = streams_[next_].first;
    return new Stream(streams_[next_++].second);
  }

 private:
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> streams_;
  size_t next_ = 0;
};

void Script(ntfs::NTFSDriver& d) {
  auto* root = d.GetDirectoryObject(u"/");
  DirectoryUse use(root);
  const std::vector<uint8_t> bytes(70000, 0x5A);
  Try([&] {
    std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(u"fuzz-new"));
    uint32_t done = 0;
    f->WriteAt(bytes.data(), 0, 100, &done);
    f->WriteAt(bytes.data(), 100, static_cast<uint32_t>(bytes.size()), &done);
    f->Flush();
    std::vector<uint8_t> d1 = ntfs::DefaultSecurityDescriptor();
    d1[60] ^= 0x20;
    static_cast<ntfs::NTFSFile*>(f.get())->SetSecurity(d1.data(), static_cast<uint32_t>(d1.size()));
  });
  Try([&] { root->CreateDirectory(u"fuzz-dir"); });
  Try([&] {
    auto* target = d.GetDirectoryObject(u"/fuzz-dir");
    DirectoryUse held(target);
    root->Rename(u"fuzz-new", target, u"moved");
    root->CreateHardLink(u"linked", target, u"moved");
    std::unique_ptr<FileSystemDriver::IteratorObject> it(target->GetEntryIterator(u"moved"));
    Pieces pieces;
    BackupEntryRequest backup{&pieces, nullptr, 0};
    d.BackupEntry(target, it.get(), backup);
    RestoreEntryRequest restore{&pieces, nullptr, 0};
    d.RestoreEntry(root, u"restored", restore);
  });
  Try([&] { root->DeleteFile(u"linked"); });
  Try([&] { root->DeleteFile(u"restored"); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < NtfsFuzz::kHeader) return 0;
  NtfsFuzz::Region r = NtfsFuzz::MakeRegion(data, size, true);
  FileSystemMountHandler* handler =
      ntfs::NTFSDriver::Create(r.disk.get(), NtfsFuzz::kStart, r.sectors, 0x82D, nullptr, nullptr, 0);
  if (!handler) return 0;
  auto* driver = static_cast<ntfs::NTFSDriver*>(handler);
  driver->AddRef();
  {
    Common::MutexGuard lock(driver->ObjectMutex());
    Try([&] { Script(*driver); });
    Try([&] { driver->FlushAll(); });
    r.disk->ResetCount();
    std::set<uint64_t> walked;
    NtfsDriverFuzz::Budget budget;
    Try([&] { NtfsDriverFuzz::WalkTree(*driver, 0, walked, budget, {u"restored", u"fuzz-dir"}); });
  }
  driver->Release();
  return 0;
}
