// libFuzzer target of reading an HFS+ or HFSX volume's control structures:
// the input describes a region and the 512-byte pieces of it that are not
// zero; the region is read in the three modes (quick, from the record the
// check left, full check, with or without swap files left out) and its
// allocation bitmap is taken. The reads touch nothing outside the region,
// write nothing, each step ends within a bound of reads proportional to the
// region (looping node links, child cycles and endless overflow chains
// included), and what they fill describes the region.
//
// Input: u16 region size (in sectors, beyond 8), u8 options (bit 0: the
// HFSX processor, bit 1: leave swap files out), then pieces of a u16 index
// (512-byte units from the region start) and up to 512 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/support/hfsplus_region.h"
#include "fuzz/support/region_disk.h"
#include "resizer/framework/containers.h"
#include "resizer/hfsplus/hfsplus_processor.h"

namespace {

using FuzzSupport::Check;
constexpr auto Placed = FuzzSupport::PlacedHfsPlus;

// What every read that succeeded leaves: counts inside the region.
void CheckRead(const resizer::HFSPlusProcessor& p, uint64_t sectors) {
  Check(static_cast<uint64_t>(p.BlockCount()) * p.SectorsPerBlock() <= sectors);
  Check(p.FreeBlocks() <= p.BlockCount());
  Check(p.Label()[255] == 0);
}

constexpr auto CheckError = FuzzSupport::CheckResizerError;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::HfsRegionInput input;
  if (!FuzzSupport::ReadHfsRegionInput(data, size, input)) return 0;
  const uint64_t sectors = input.sectors;
  const uint8_t options = input.options;
  const bool hfsx = input.hfsx;
  // Every step reads each sector of the region a bounded number of times.
  FuzzSupport::RegionDisk disk(512, sectors, 64 * sectors + 4096);
  disk.PutPieces(data, size, FuzzSupport::kHfsRegionPieces);

  resizer::PartitionInformation record;
  bool haveRecord = false;
  for (const uint32_t mode : {1u, 0u}) {
    disk.ResetCount();
    std::unique_ptr<resizer::HFSPlusProcessor> p = Placed(disk, sectors, hfsx);
    try {
      p->ReadSuperblock();
      p->excludeSwapFiles = (options & 2) != 0;
      p->ReadControlStructures(mode, nullptr);
      CheckRead(*p, sectors);
      Check(p->checkBitmap.BitCount() == p->BlockCount());
      Check(p->checkDone == (mode == 0));
      disk.ResetCount();
      resizer::Bitmap first;
      p->GetBitmap(first);
      Check(first.BitCount() == p->BlockCount());
      if (mode == 0) {
        // A second copy is the check's bitmap again.
        resizer::Bitmap second;
        p->GetBitmap(second);
        Check(second.BitCount() == first.BitCount());
        for (uint32_t i = 0; i < first.BitCount(); ++i) Check(first.Test(i) == second.Test(i));
      }
      // The record of the last read that succeeded, the check's first.
      if (mode == 0 || !haveRecord) p->GetPartitionInformation(record);
      haveRecord = true;
    } catch (const Common::Error& e) {
      CheckError(e);
    }
  }
  if (haveRecord) {
    disk.ResetCount();
    std::unique_ptr<resizer::HFSPlusProcessor> p = Placed(disk, sectors, hfsx);
    try {
      p->ReadSuperblock();
      p->ReadControlStructures(0, &record);
      CheckRead(*p, sectors);
      Check(p->fileCount == record.FilesCount);
    } catch (const Common::Error& e) {
      CheckError(e);
    }
  }
  Check(disk.Writes().empty());
  return 0;
}
