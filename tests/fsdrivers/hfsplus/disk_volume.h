#pragma once
// A volume over a sector device for the special files: byte runs become
// the sectors that cover them (a write reads the sectors it covers in
// part first), a barrier is the device's flush. The HFS+ driver over its
// block cache replaces it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/file.h"
#include "engine/platform/simple_disk.h"
#include "fsdrivers/hfsplus/volume_io.h"

namespace hfsplus_test {

class DiskVolume : public hfsplus::VolumeIo {
 public:
  DiskVolume(Fdisk::SimpleDisk& disk, bool writable = false)
      : disk_(disk), sector_(disk.GetSectorSize()), writable_(writable) {
    ReadVolume(header_, 1024, 512);
  }
  uint8_t* VolumeHeader() override { return header_; }
  void MarkVolumeHeaderDirty() override { headerDirty = true; }
  void ReadVolume(void* buffer, uint64_t offset, uint32_t length) override {
    if (length == 0) return;
    std::vector<uint8_t> sectors;
    const uint64_t first = Cover(offset, length, sectors);
    std::memcpy(buffer, sectors.data() + (offset - first * sector_), length);
  }
  void WriteVolume(const void* buffer, uint64_t offset, uint32_t length) override {
    if (!writable_) throw Common::FileError(COMMON_LINE_TAG, Common::kErrReadOnly);
    if (length == 0) return;
    std::vector<uint8_t> sectors;
    const uint64_t first = Cover(offset, length, sectors);
    std::memcpy(sectors.data() + (offset - first * sector_), buffer, length);
    const Common::Error e = disk_.IoOp(Fdisk::DiskOp::Write, first, sectors.data(), sectors.size() / sector_);
    if (e.Failed()) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
  }
  void Barrier() override {
    const Common::Error e = disk_.IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
    if (e.Failed()) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
  }
  bool IsReadOnly() const override { return !writable_; }
  uint8_t& CleanFlags() override { return clean_; }
  hfsplus::ForkAllocator* Allocator() override { return nullptr; }

  bool headerDirty = false;

 private:
  // Reads the sectors covering the run; returns the first.
  uint64_t Cover(uint64_t offset, uint32_t length, std::vector<uint8_t>& sectors) {
    const uint64_t first = offset / sector_, last = (offset + length - 1) / sector_;
    if (last > disk_.GetMaxAbsSector()) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
    sectors.assign((last - first + 1) * sector_, 0);
    const Common::Error e = disk_.IoOp(Fdisk::DiskOp::Read, first, sectors.data(), last - first + 1);
    if (e.Failed()) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
    return first;
  }

  Fdisk::SimpleDisk& disk_;
  uint32_t sector_;
  bool writable_;
  uint8_t header_[512] = {};
  uint8_t clean_ = 0;
};

}  // namespace hfsplus_test
