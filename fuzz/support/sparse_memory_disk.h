#pragma once
// A sector device held in memory for the engine-level targets: only the
// sectors an input fills are stored, every other sector reads as zeros, so a
// disk of terabytes costs nothing. A request outside the disk aborts (the
// reader above asked for sectors the disk does not have), and every write is
// kept so a target can say what a load wrote. Like a real device it may be
// read and written from two threads at once (a copy's writer thread).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/platform/simple_disk.h"

namespace FuzzSupport {

class SparseMemoryDisk : public Fdisk::SimpleDisk {
 public:
  struct Write {
    uint64_t first;
    uint64_t count;
  };

  SparseMemoryDisk(uint32_t sectorSize, uint64_t sectors, bool abortOutside = false) : abortOutside_(abortOutside) {
    const uint64_t perCylinder = 255ull * 63;
    SetGeometry(sectorSize, sectors - 1, Fdisk::Locus{63, 254, (sectors - 1) / perCylinder});
  }

  // Places `length` bytes at byte `offset` of the disk, cut at its end.
  void Put(uint64_t offset, const uint8_t* bytes, size_t length) {
    const uint64_t size = GetSectorSize();
    const uint64_t end = (GetMaxAbsSector() + 1) * size;
    for (size_t i = 0; i < length && offset + i < end;) {
      const uint64_t at = offset + i;
      std::vector<uint8_t>& sector = Sector(at / size);
      const size_t inside = static_cast<size_t>(at % size);
      const size_t n = std::min<size_t>(length - i, size - inside);
      std::memcpy(sector.data() + inside, bytes + i, n);
      i += n;
    }
  }

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op != Fdisk::DiskOp::Read && op != Fdisk::DiskOp::Write) return Common::Error();
    const std::lock_guard<std::mutex> hold(mutex_);
    const uint64_t sectors = GetMaxAbsSector() + 1;
    // No sectors is nothing to do.
    if (count == 0 && first <= sectors) return Common::Error();
    if (first >= sectors || count > sectors - first) {
      if (abortOutside_ || op == Fdisk::DiskOp::Write) std::abort();
      return Common::Error(COMMON_LINE_TAG, kInvalidParameter, u"(outside the disk)");
    }
    const uint64_t size = GetSectorSize();
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    if (op == Fdisk::DiskOp::Write) {
      writes_.push_back(Write{first, count});
      for (uint64_t i = 0; i < count; ++i) originals_.emplace(first + i, Read(first + i));
    }
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t* at = bytes + i * size;
      if (op == Fdisk::DiskOp::Write) {
        std::memcpy(Sector(first + i).data(), at, size);
        continue;
      }
      const auto found = sectors_.find(first + i);
      if (found == sectors_.end())
        std::memset(at, 0, size);
      else
        std::memcpy(at, found->second.data(), size);
    }
    return Common::Error();
  }

  const std::vector<Write>& Writes() const noexcept { return writes_; }
  // What each written sector held before its first write.
  const std::map<uint64_t, std::vector<uint8_t>>& Originals() const noexcept { return originals_; }
  // The stored bytes of a sector, zeros when none were stored.
  std::vector<uint8_t> Read(uint64_t sector) const {
    const auto found = sectors_.find(sector);
    return found == sectors_.end() ? std::vector<uint8_t>(GetSectorSize(), 0) : found->second;
  }

 private:
  std::vector<uint8_t>& Sector(uint64_t number) {
    std::vector<uint8_t>& sector = sectors_[number];
    if (sector.empty()) sector.assign(GetSectorSize(), 0);
    return sector;
  }

  static constexpr uint32_t kInvalidParameter = 0x100404;

  bool abortOutside_;
  std::mutex mutex_;
  std::map<uint64_t, std::vector<uint8_t>> sectors_;
  std::vector<Write> writes_;
  std::map<uint64_t, std::vector<uint8_t>> originals_;
};

}  // namespace FuzzSupport
