// libFuzzer target of the NTFS read layer over a fuzzed in-memory volume:
// the input is a 2 MiB volume of 512-byte sectors given as pieces, each a
// little-endian u16 sector number and the sector's 512 bytes (what no piece
// gives reads as zeros; sector 0 is the boot sector). The MFT, the records, their attribute walks and
// lists and bounded reads of every attribute run; no cluster outside the
// volume is asked for, no read places more than asked, nothing is written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/volume.h"

namespace {

constexpr uint32_t kSectors = 4096;

class MemorySource : public ntfs::ClusterSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : image_(size_t{kSectors} * 512, 0) {
    for (size_t at = 0; at + 514 <= size; at += 514) {
      const uint32_t sector = (data[at] | (data[at + 1] << 8)) % kSectors;
      std::memcpy(image_.data() + size_t{sector} * 512, data + at + 2, 512);
    }
    geometry_ = ntfs::ParseBootSector(image_.data(), 512);
    data_ = image_.data();
    size_ = image_.size();
  }
  void ReadClusters(uint64_t lcn, uint64_t count, uint8_t* out) override {
    const uint64_t clusters = geometry_.clusterCount;
    if (lcn >= clusters || count > clusters - lcn) std::abort();
    if (count > (64u << 20) / geometry_.clusterSize) std::abort();
    const uint64_t begin = lcn * geometry_.clusterSize, length = count * geometry_.clusterSize;
    std::memset(out, 0, length);
    if (begin < size_) std::memcpy(out, data_ + begin, std::min<uint64_t>(length, size_ - begin));
  }

 private:
  std::vector<uint8_t> image_;
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 514) return 0;
  try {
    MemorySource volume(data, size);
    ntfs::Mft mft(volume);
    const uint64_t records = std::min<uint64_t>(mft.RecordCount(), 48);
    std::vector<uint8_t> buffer(65536 + 16);
    for (uint64_t n = 0; n < records; ++n) {
      try {
        ntfs::FileRecord file(mft, n);
        for (const ntfs::AttributeInfo& s : file.Streams()) {
          auto value = file.GetAttribute(s.type, s.name);
          if (!value) continue;
          const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(value->Size(), 65536));
          std::fill(buffer.begin(), buffer.end(), 0x7E);
          if (value->Read(volume, 0, buffer.data(), want) > want) std::abort();
          for (size_t k = want; k < buffer.size(); ++k)
            if (buffer[k] != 0x7E) std::abort();
          value->GetDataRanges();
        }
      } catch (const Common::Error&) {
      }
    }
  } catch (const Common::Error&) {
  }
  return 0;
}
