#pragma once
// The fuzzed volume of the NTFS record-layer targets: 4096 sectors of 512
// bytes given as pieces of a little-endian u16 sector number and the
// sector's 512 bytes (what no piece gives reads as zeros; sector 0 is the
// boot sector). Any access outside the volume aborts, and so does a write
// unless the volume takes them (then bounded in all).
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

namespace FuzzSupport {

class NtfsLayerVolume : public ntfs::ClusterSource {
 public:
  static constexpr uint32_t kSectors = 4096;
  static constexpr uint32_t kPiece = 514;
  static constexpr uint64_t kMostWritten = 64ull << 20;

  NtfsLayerVolume(const uint8_t* data, size_t size, bool writable)
      : image_(size_t{kSectors} * 512, 0), writable_(writable) {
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
    const uint64_t perCluster = geometry_.clusterSize / 512;
    ReadSectors(lcn * perCluster, count * perCluster, out);
  }
  void ReadSectors(uint64_t sector, uint64_t count, uint8_t* out) override {
    if (sector >= geometry_.sectorCount || count > geometry_.sectorCount - sector) std::abort();
    const uint64_t begin = sector * 512, length = count * 512;
    std::memset(out, 0, length);
    if (begin < image_.size()) std::memcpy(out, image_.data() + begin, std::min<uint64_t>(length, image_.size() - begin));
  }
  void WriteSectors(uint64_t sector, uint64_t count, const uint8_t* in) override {
    if (!writable_ || sector >= geometry_.sectorCount || count > geometry_.sectorCount - sector) std::abort();
    written_ += count * 512;
    if (written_ > kMostWritten) std::abort();
    const uint64_t begin = sector * 512, length = count * 512;
    if (begin < image_.size()) std::memcpy(image_.data() + begin, in, std::min<uint64_t>(length, image_.size() - begin));
  }
  void Flush() override {
    if (!writable_) std::abort();
  }

 private:
  std::vector<uint8_t> image_;
  bool writable_;
  uint64_t written_ = 0;
};

// Reads the first 64 KiB of every stream of record n and its data ranges;
// a read placing more than asked aborts. Refusals are the record's own.
inline void ReadEveryStream(ntfs::Mft& mft, uint64_t n) {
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
      value->GetDataRanges();
    }
  } catch (const Common::Error&) {
  }
}

}  // namespace FuzzSupport
