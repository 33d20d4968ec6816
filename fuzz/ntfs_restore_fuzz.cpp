// libFuzzer target of the NTFS restore objects: a volume (u32 length, then
// a region as the NTFS targets read it), then recorded streams (u8 kind,
// u8 piece size, u16 length, bytes) restored as one new entry of the root
// through the driver's restore loop, offered in pieces of the given size.
// The region aborts on a request outside it and past a bound of sectors;
// every failure is an error of the file facility, and the tree still walks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/mutex.h"
#include "fsdrivers/framework/backup_loops.h"
#include "fuzz/support/ntfs_driver_walk.h"

namespace {

constexpr size_t kMaxStreams = 32;

class PieceStream : public backup_chunk_file {
 public:
  PieceStream(std::vector<uint8_t> data, uint32_t piece) : data_(std::move(data)), piece_(piece ? piece : 1) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = static_cast<uint32_t>(std::min<size_t>({size, piece_, data_.size() - at_}));
    std::memcpy(buffer, data_.data() + at_, count);
    at_ += count;
  }

 private:
  std::vector<uint8_t> data_;
  size_t piece_;
  size_t at_ = 0;
};

struct Recorded {
  uint8_t kind, piece;
  std::vector<uint8_t> data;
};

class Source : public file_backup_reader {
 public:
  explicit Source(std::vector<Recorded> streams) : streams_(std::move(streams)) {}
  ri_file* NextStream(uint8_t& kind) override {
    if (next_ >= streams_.size()) return nullptr;
    const Recorded& r = streams_[next_++];
    kind = r.kind;
    return new PieceStream(r.data, r.piece);
  }

 private:
  std::vector<Recorded> streams_;
  size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t regionBytes = Common::GetLE32(data);
  if (regionBytes < NtfsFuzz::kHeader || regionBytes > size - 4) return 0;
  std::vector<Recorded> streams;
  for (size_t at = 4 + regionBytes; at + 4 <= size && streams.size() < kMaxStreams;) {
    Recorded r{static_cast<uint8_t>(data[at] % 9), data[at + 1], {}};
    const size_t length = std::min<size_t>(Common::GetLE16(data + at + 2), size - at - 4);
    r.data.assign(data + at + 4, data + at + 4 + length);
    streams.push_back(std::move(r));
    at += 4 + length;
  }
  NtfsFuzz::Region r = NtfsFuzz::MakeRegion(data + 4, regionBytes, true);
  FileSystemMountHandler* handler =
      ntfs::NTFSDriver::Create(r.disk.get(), NtfsFuzz::kStart, r.sectors, 0x82D, nullptr, nullptr, 0);
  if (!handler) return 0;
  auto* driver = static_cast<ntfs::NTFSDriver*>(handler);
  driver->AddRef();
  {
    Common::MutexGuard lock(driver->ObjectMutex());
    NtfsDriverFuzz::Try([&] {
      auto* root = driver->GetDirectoryObject(u"/");
      DirectoryUse use(root);
      Source source(std::move(streams));
      const uint32_t flags = regionBytes % 8;
      RestoreEntryRequest request{&source, nullptr, flags};
      driver->RestoreEntry(root, u"restored", request);
    });
    std::set<uint64_t> walked;
    NtfsDriverFuzz::Budget budget;
    r.disk->ResetCount();
    NtfsDriverFuzz::Try([&] { NtfsDriverFuzz::WalkTree(*driver, 0, walked, budget, {u"restored"}); });
  }
  driver->Release();
  return 0;
}
