/*
 * Backs a drive with a map from sector number to bytes and keeps a log of the requests in the
 * order they arrive, so a test can judge the order of reads, writes and barriers afterwards. The
 * processor subclass opens up inherited state, so a volume's place and block counts come from
 * arguments. Place has to run before a processor's geometry is used, and processors placed on the
 * same drive share its sectors and its log.
 */
#pragma once
// Two HFS+ processors over one recording memory drive, with the geometry a
// test picks set directly, for the volume manipulator and the relocation.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/line_tag.h"
#include "engine/platform/simple_disk.h"
#include "resizer/hfsplus/hfsplus_processor.h"

namespace HfsTestSupport {

// Sectors in memory (only those written hold storage); every request is
// logged sector by sector.
class RecordingDisk : public Fdisk::SimpleDisk {
 public:
  struct Access {
    bool write;
    uint64_t sector;
    // A barrier: every write before it is stable before any after it.
    bool flush = false;
  };

  RecordingDisk(uint32_t sectorSize, uint64_t sectors) : sectorSize_(sectorSize), sectors_(sectors) {
    SetGeometry(sectorSize, sectors - 1, Fdisk::Locus{63, 254, 0});
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Flush) {
      // Sector 0 is only a filler here, so readers of the log must test flush before write or
      // sector.
      if (record) log.push_back({false, 0, true});
      return Common::Error();
    }
    // Subtracting avoids overflow in first + count: with 100 sectors, first 98 and count 3, 3 > 2
    // is refused before anything is logged or copied.
    if (first > sectors_ || count > sectors_ - first) return Common::Error(COMMON_LINE_TAG, 0x100405, u"Out of range.");
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i) {
      const bool write = op == Fdisk::DiskOp::Write;
      if (record) log.push_back({write, first + i});
      std::vector<uint8_t>& sector = data_[first + i];
      // An empty vector marks a sector not touched yet; zero-filling it gives both copies below a
      // full sector to work on.
      if (sector.empty()) sector.assign(sectorSize_, 0);
      if (write)
        std::memcpy(sector.data(), bytes + i * sectorSize_, sectorSize_);
      else
        std::memcpy(bytes + i * sectorSize_, sector.data(), sectorSize_);
    }
    return Common::Error();
  }
  // Direct access that leaves no log entry and checks no range; the reference stays valid while
  // other sectors are added, since map nodes do not move.
  std::vector<uint8_t>& Sector(uint64_t sector) {
    std::vector<uint8_t>& s = data_[sector];
    if (s.empty()) s.assign(sectorSize_, 0);
    return s;
  }

  std::vector<Access> log;
  bool record = true;

 private:
  uint32_t sectorSize_;
  uint64_t sectors_;
  std::map<uint64_t, std::vector<uint8_t>> data_;
};

class RigProcessor : public resizer::HFSPlusProcessor {
 public:
  void Place(Fdisk::SimpleDisk* drive, uint32_t sectorSize, uint32_t sectorsPerBlock, uint32_t blocks, uint64_t start,
             uint32_t overlapFirst = 0, uint32_t overlapEnd = 0) {
    SetPlacement(drive, sectorSize, start, static_cast<uint64_t>(blocks) * sectorsPerBlock, nullptr, nullptr, nullptr,
                 nullptr);
    sectorsPerBlock_ = sectorsPerBlock;
    blockCount_ = blocks;
    allocationLimitFirst = overlapFirst;
    allocationLimitEnd = overlapEnd;
  }
  void SetPlacementSectors(uint64_t sectors) { placementSize_ = sectors; }
  void SetFreeBlocks(uint32_t blocks) { freeBlocks_ = blocks; }
  static void SetForkBlocks(uint8_t* fork, uint32_t totalBlocks) { Common::PutBE32(fork + 12, totalBlocks); }
  // Extent descriptors are 8 bytes each from offset 16, so index 2 puts its start at 32 and its
  // count at 36; totalBlocks is not updated.
  static void SetForkExtent(uint8_t* fork, uint32_t index, uint32_t start, uint32_t count) {
    Common::PutBE32(fork + 16 + 8 * index, start);
    Common::PutBE32(fork + 20 + 8 * index, count);
  }
};

}  // namespace HfsTestSupport
