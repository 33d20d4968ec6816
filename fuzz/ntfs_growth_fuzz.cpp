// libFuzzer target of the growing-cluster planning over a region held in
// memory (fuzz/support/ntfs_fuzz_region.h): the control structures are
// read, then the block map, the start shift, the block order and the move
// plan for a growth drawn from the input (2 to 128), the destination on the
// same drive from a drawn start. Every moved block gets its own destination
// cluster outside the exact blocks and the bitmap area, and no block is
// written over source data the plan's gap does not cover. Nothing is
// written; the region's disk aborts on a write, an access outside it or a
// run past its bound.
#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "fuzz/support/ntfs_fuzz_region.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"

namespace {

using NtfsFuzz::Check;

// A destination set field by field, as the parameter calculation would.
struct Destination : resizer::NTFSProcessor {
  void Lay(const resizer::NTFSProcessor& s, uint32_t growth, uint64_t start, uint32_t required) {
    drive_ = s.Drive();
    sectorSize_ = s.SectorSize();
    sectorsPerBlock_ = s.SectorsPerBlock() * growth;
    start_ = start;
    fsSize_ = s.FileSystemSize();
    placementSize_ = fsSize_;
    blockCount_ = static_cast<uint32_t>((fsSize_ - 1) / sectorsPerBlock_);
    bootFileClusters_ = (s.BootFileClusters() + growth - 1) / growth;
    reqBlocks_[0] = required;
    // A few clusters of bitmaps and log beside the data.
    const uint64_t other = 3;
    freeBlocks_ = blockCount_ > required + other ? static_cast<uint32_t>(blockCount_ - required - other) : 0;
    fittingDisabled_ = 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < NtfsFuzz::kHeader) return 0;
  NtfsFuzz::Region region = NtfsFuzz::MakeRegion(data, size, false);
  resizer::NTFSProcessor s;
  NtfsFuzz::Place(s, region);
  Destination d;
  try {
    s.ReadSuperblock();
    s.ReadControlStructures(0, nullptr);
    const uint32_t growth = 2u << ((data[2] >> 1) % 7);
    if (uint64_t{s.SectorsPerBlock()} * growth > 128) return 0;
    const resizer::Bitmap& used = s.UsedClusters();
    const uint32_t end = std::min(used.BitCount(), s.BlockCount());
    std::vector<uint32_t> usedList;
    for (uint32_t c = 0; c < end; ++c)
      if (used.Test(c)) usedList.push_back(c);
    const uint32_t required = static_cast<uint32_t>(usedList.size() + s.MftRecordCount() + 8);
    const uint64_t shift = (data[2] >> 4) % 4;
    d.Lay(s, growth, s.StartSector() + shift, required);
    if (d.BlockCount() <= required) return 0;
    s.LinkDestination(&d);
    s.SetClusterGrowth(growth);
    region.disk->ResetCount();
    s.BuildBlockCounter(1);
    s.BuildBlockMap();
    s.ChooseStartShift();
    s.PlanBlockMoves();

    const uint32_t n = s.MovedBlockCount();
    std::unordered_map<uint32_t, uint32_t> blockOfRank;
    std::vector<uint32_t> destination(n);
    std::set<uint32_t> taken;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t head = 0xFFFFFFFFu;
      for (uint32_t k = 0; k < growth; ++k) {
        const uint32_t v = s.BlockMap().Get(i * growth + k);
        if (v < 2) continue;
        blockOfRank[v - 2] = i;
        if (head == 0xFFFFFFFFu) head = v - 2;
      }
      Check(head < usedList.size());
      const uint32_t c = s.RemapBlock(usedList[head]);
      destination[i] = c;
      Check(c < d.BlockCount());
      // The volume bitmap marks the placed blocks up to the placement end.
      Check(c < s.PlacementEnd());
      Check(taken.insert(c).second);
      Check(!(c >= s.BitmapAreaStart() && c < s.BitmapAreaEnd()));
      const bool exact = s.ExactBlockCount() != 0 && c >= s.ExactBase() && c - s.ExactBase() < s.ExactBlocks().BitCount() &&
                         s.ExactBlocks().Test(c - s.ExactBase());
      Check(!exact);
    }
    const uint32_t gap = s.GapSize();
    const uint32_t g = growth;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t first = d.StartSector() + uint64_t{destination[i]} * d.SectorsPerBlock();
      for (uint64_t sector = first; sector < first + d.SectorsPerBlock(); ++sector) {
        if (sector < s.StartSector()) continue;
        const uint64_t c = (sector - s.StartSector()) / s.SectorsPerBlock();
        if (c >= end || !used.Test(static_cast<uint32_t>(c))) continue;
        const uint32_t rank =
            static_cast<uint32_t>(std::lower_bound(usedList.begin(), usedList.end(), c) - usedList.begin());
        const auto owner = blockOfRank.find(rank);
        Check(owner != blockOfRank.end());
        Check(owner->second <= uint64_t{i} + gap);
      }
    }
    (void)g;
  } catch (const Common::Error& e) {
    // The planner's own refusals of a layout it cannot place are internal
    // records; every other failure is the volume's.
    if (e.Code() != resizer::kInternalErrorCode) NtfsFuzz::CheckVolumeError(e);
  }
  return 0;
}
