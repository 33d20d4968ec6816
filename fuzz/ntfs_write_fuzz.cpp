// libFuzzer target of the NTFS record layer's writers over a fuzzed
// in-memory volume, in the input form of fuzz_ntfs_record (pieces of a
// little-endian u16 sector number and the sector's 512 bytes; what no piece
// gives reads as zeros). The bytes after the last whole piece seed a
// sequence of edits: value writes and size changes, moves out of the
// record, writes through attribute objects, records made and deleted. No
// write may leave the volume, the bytes written stay bounded, and no read
// afterwards places more than asked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/error.h"
#include "fsdrivers/ntfs/attribute_object.h"
#include "fsdrivers/ntfs/attribute_writer.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/volume.h"

namespace {

constexpr uint32_t kSectors = 4096;
constexpr uint32_t kPiece = 514;
constexpr uint64_t kMostWritten = 64ull << 20;

class MemorySource : public ntfs::ClusterSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : image_(size_t{kSectors} * 512, 0) {
    for (size_t at = 0; at + kPiece <= size; at += kPiece) {
      const uint32_t sector = (data[at] | (data[at + 1] << 8)) % kSectors;
      std::memcpy(image_.data() + size_t{sector} * 512, data + at + 2, 512);
    }
    geometry_ = ntfs::ParseBootSector(image_.data(), 512);
  }
  void ReadClusters(uint64_t lcn, uint64_t count, uint8_t* out) override {
    const uint64_t clusters = geometry_.clusterCount;
    if (lcn >= clusters || count > clusters - lcn) std::abort();
    if (count > (64u << 20) / geometry_.clusterSize) std::abort();
    ReadSectors(lcn * (geometry_.clusterSize / 512), count * (geometry_.clusterSize / 512), out);
  }
  void ReadSectors(uint64_t sector, uint64_t count, uint8_t* out) override {
    if (sector >= geometry_.sectorCount || count > geometry_.sectorCount - sector) std::abort();
    const uint64_t begin = sector * 512, length = count * 512;
    std::memset(out, 0, length);
    if (begin < image_.size()) std::memcpy(out, image_.data() + begin, std::min<uint64_t>(length, image_.size() - begin));
  }
  void WriteSectors(uint64_t sector, uint64_t count, const uint8_t* in) override {
    if (sector >= geometry_.sectorCount || count > geometry_.sectorCount - sector) std::abort();
    written_ += count * 512;
    if (written_ > kMostWritten) std::abort();
    const uint64_t begin = sector * 512, length = count * 512;
    if (begin < image_.size()) std::memcpy(image_.data() + begin, in, std::min<uint64_t>(length, image_.size() - begin));
  }
  void Flush() override {}

 private:
  std::vector<uint8_t> image_;
  uint64_t written_ = 0;
};

void CheckReads(ntfs::Mft& mft, uint64_t n) {
  std::vector<uint8_t> buffer(65536 + 16);
  try {
    ntfs::FileRecord file(mft, n);
    for (const ntfs::AttributeInfo& s : file.Streams()) {
      auto value = file.GetAttribute(s.type, s.name);
      if (!value) continue;
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(value->Size(), 65536));
      std::fill(buffer.begin(), buffer.end(), 0x7E);
      if (value->Read(mft.Volume(), 0, buffer.data(), want) > want) std::abort();
      for (size_t k = want; k < buffer.size(); ++k)
        if (buffer[k] != 0x7E) std::abort();
    }
  } catch (const Common::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPiece) return 0;
  const size_t whole = size / kPiece * kPiece;
  std::vector<uint32_t> seed(data + whole, data + size);
  seed.push_back(static_cast<uint32_t>(size));
  std::seed_seq sequence(seed.begin(), seed.end());
  std::mt19937 rng(sequence);
  try {
    MemorySource volume(data, whole);
    ntfs::Mft mft(volume);
    ntfs::RecordCache cache(mft);
    const uint64_t records = std::min<uint64_t>(mft.RecordCount(), 48);
    std::vector<uint8_t> bytes(8192);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    for (int step = 0; step < 6; ++step) {
      const uint64_t n = rng() % records;
      try {
        ntfs::FileRecord file(mft, n);
        const std::vector<ntfs::AttributeInfo> streams = file.Streams();
        if (streams.empty()) continue;
        const ntfs::AttributeInfo& s = streams[rng() % streams.size()];
        switch (rng() % 6) {
          case 0:
            ntfs::AttributeWriter(mft, mft.Clusters(), n, s.type, s.name)
                .Write(rng() % 65536, bytes.data(), 1 + rng() % bytes.size());
            break;
          case 1:
            ntfs::AttributeWriter(mft, mft.Clusters(), n, s.type, s.name).SetSize(rng() % (256u << 10));
            break;
          case 2:
            ntfs::AttributeWriter(mft, mft.Clusters(), n, s.type, s.name).MakeNonResident();
            break;
          case 3: {
            ntfs::Attribute* a = file.OpenObject(s.type, s.name);
            if (!a) break;
            try {
              a->Write(rng() % 65536, 1 + rng() % bytes.size(), rng() % 2 ? bytes.data() : nullptr);
              if (a->GetSize() > (1u << 20)) a->SetSize(rng() % (1u << 20), true);
            } catch (const Common::Error&) {
            }
            file.ReleaseObject(a);
            break;
          }
          case 4: {
            uint64_t reference = 0;
            ntfs::FileRecord& made = cache.CreateRecord(&reference);
            cache.DeleteRecord(ntfs::RecordNumberOf(reference));
            cache.Release(made);
            break;
          }
          default:
            cache.DeleteRecord(n);
            break;
        }
      } catch (const Common::Error&) {
      }
      CheckReads(mft, n);
    }
  } catch (const Common::Error&) {
  }
  return 0;
}
