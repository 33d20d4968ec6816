/*
 * Copies a fork's size and extent list out of the volume header once, at construction, then
 * answers each read by mapping file offsets through that list to byte positions in the volume.
 * Writes throw and growth is refused, so the copied list never has to change. The volume is held
 * by reference and must outlive the object.
 */
#pragma once
// A special file of an HFS+ volume file, read in place through the eight
// extents of its fork in the volume header. Read-only: the driver's
// journaled special file replaces it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/hfsplus/special_file.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"

namespace HfsBench {

class VolumeForkFile : public hfsplus::SpecialFile {
 public:
  VolumeForkFile(const HfsChecker::VolumeFile& volume, uint32_t forkAt) : volume_(volume) {
    const std::vector<uint8_t> header = volume.Read(1024, 512);
    blockSize_ = Common::GetBE32(header.data() + 40);
    size_ = Common::GetBE64(header.data() + forkAt);
    for (int i = 0; i < 8; ++i)
      extents_.push_back({Common::GetBE32(header.data() + forkAt + 16 + 8 * i),
                          Common::GetBE32(header.data() + forkAt + 20 + 8 * i)});
  }
  uint64_t GetSize() const override { return size_; }
  void Read(void* buffer, uint64_t offset, uint32_t length) override {
    for (uint32_t done = 0; done < length;) {
      // With 4,096-byte blocks and extents {10, 2} and {50, 3}, offset 9,000 is block 2; the first
      // extent takes off 2, leaving block 0 of the second, so at is 50 * 4096 + 808 = 205,608 and
      // run is 11,480. A longer read goes round again.
      uint64_t block = (offset + done) / blockSize_;
      uint64_t at = 0, run = 0;
      for (const auto& e : extents_) {
        if (block < e.second) {
          at = (e.first + block) * blockSize_ + (offset + done) % blockSize_;
          run = (e.second - block) * blockSize_ - (offset + done) % blockSize_;
          break;
        }
        block -= e.second;
      }
      // Unused extents have a count of zero and never match, so run stays 0 once the offset passes
      // the last allocated block.
      if (run == 0) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length - done, run));
      const std::vector<uint8_t> bytes = volume_.Read(at, n);
      std::memcpy(static_cast<uint8_t*>(buffer) + done, bytes.data(), n);
      done += n;
    }
  }
  void Write(const void*, uint64_t, uint32_t) override {
    throw Common::FileError(COMMON_LINE_TAG, Common::kErrReadOnly);
  }
  bool Extend(uint64_t) override { return false; }
  void Barrier() override {}
  bool IsReadOnly() const override { return true; }

 private:
  const HfsChecker::VolumeFile& volume_;
  uint32_t blockSize_ = 0;
  uint64_t size_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> extents_;
};

}  // namespace HfsBench
