#pragma once
// The allocation side of a resize, scripted, for the B-tree special files'
// tests: new places in runs of a length the test picks, every mark kept.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "resizer/hfsplus/specialfiles/special_file.h"
#include "tests/resizer/hfsplus/support/special_files_rig.h"

namespace HfsTestSupport {

using resizer::hfsplus::BlockArea;
using resizer::hfsplus::ConverterBitmap;
using resizer::hfsplus::ExtentNumbering;
using resizer::hfsplus::ExtentsDescriptorArray;
using resizer::hfsplus::SpecialFile;
using resizer::hfsplus::SpecialFilesContext;

// The allocation side of a resize, scripted: new places are handed out in
// runs of `run` blocks with a gap between them, so a relocated fork comes
// back in as many extents as the test wants; every bitmap mark is kept.
class ScriptedAllocation : public resizer::hfsplus::VolumeBitmapConverter {
 public:
  ScriptedAllocation(resizer::HFSPlusRawVolumeManipulator& m, SpecialFilesContext& context, uint32_t next, uint32_t run)
      : VolumeBitmapConverter(resizer::hfsplus::kAllocationFileID, m, ZeroFork(), context), next_(next), run_(run) {}

  void Commit() override {}
  void PlaceOnDestination(SpecialFile& file) override {
    placed.push_back(file.fileID);
    auto it = destinations.find(file.fileID);
    if (file.destinationExtents.ExtentCount() != 0 || it == destinations.end()) return;
    HfsTestSupport::LoadList(file.destinationExtents, it->second, ExtentNumbering::DestinationVolume);
  }
  // Where PlaceOnDestination puts a file, by ID.
  std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> destinations;
  // The new blocks at the end of the file's working place.
  void GrowFile(SpecialFile& file, uint32_t blocks) override {
    ++grows;
    uint8_t d[8];
    Common::PutBE32(d, next_);
    Common::PutBE32(d + 4, blocks);
    file.WorkingExtents().LoadExtents(d, 1);
    for (uint32_t b = next_; b < next_ + blocks; ++b) given.insert(b);
    next_ += blocks + 1;
  }
  void AllocateSpecialExtents(uint32_t, ExtentsDescriptorArray&, ExtentNumbering, uint32_t, uint32_t) override {
    ADD_FAILURE() << "no special file is placed here";
  }
  void AllocateExtents(uint32_t blocks, ExtentsDescriptorArray& list, ExtentNumbering numbering,
                       uint32_t) override {
    list.SetNumbering(numbering);
    while (blocks != 0) {
      const uint32_t n = std::min(blocks, run_);
      uint8_t d[8];
      Common::PutBE32(d, next_);
      Common::PutBE32(d + 4, n);
      list.LoadExtents(d, 1);
      for (uint32_t b = next_; b < next_ + n; ++b) given.insert(b);
      next_ += n + 1;
      blocks -= n;
    }
  }
  uint32_t FindFreeRun(uint32_t, uint32_t&, const BlockArea&, ExtentNumbering, uint32_t) override { return 0; }
  void MarkExtent(const uint8_t*, bool, ExtentNumbering) override {}
  void SetBlocks(ConverterBitmap which, uint32_t first, uint32_t count, bool value) override {
    for (uint32_t b = first; b < first + count; ++b) {
      if (value)
        bits[static_cast<uint32_t>(which)].insert(b);
      else
        bits[static_cast<uint32_t>(which)].erase(b);
      if (which == ConverterBitmap::Source && !value) released.insert(b);
    }
  }

  std::set<uint32_t> bits[4];
  // Blocks of relocated forks: left behind, and handed out.
  std::set<uint32_t> released, given;
  std::vector<uint32_t> placed;
  uint32_t grows = 0;

 private:
  static uint8_t* ZeroFork() {
    static uint8_t fork[80] = {};
    return fork;
  }
  uint32_t next_;
  uint32_t run_;
};

}  // namespace HfsTestSupport
