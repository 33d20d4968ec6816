// libFuzzer target of the NTFS volume reading: the boot sector, then the
// control structures in full and in bitmap-only mode, then the change
// digests, over a region held in memory (fuzz/support/ntfs_fuzz_region.h).
// The reads stay inside the region, write nothing, end within a bound of
// reads, and what they report describes the region.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/support/ntfs_fuzz_region.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"

namespace {

using NtfsFuzz::Check;

void ReadOnce(const uint8_t* data, size_t size, uint32_t mode) {
  NtfsFuzz::Region region = NtfsFuzz::MakeRegion(data, size);
  resizer::NTFSProcessor p;
  NtfsFuzz::Place(p, region);
  try {
    p.ReadSuperblock();
    const uint64_t clusters = p.BlockCount();
    Check(clusters != 0 && clusters * p.SectorsPerBlock() <= region.sectors);
    // The label read of the boot-sector step leaves the MFT to LoadMft.
    Check(p.MftRecordCount() == 0 && p.MftRunlist().Count() == 0);
    Check(p.Label()[255] == 0);
    p.ReadControlStructures(mode, nullptr);
    Check(p.UsedClusters().BitCount() == clusters);
    Check(p.FreeClusters() <= clusters);
    Check(p.MftRecordCount() >= 16);
    Check(p.Label()[255] == 0);
    Check(p.MinimumSize() <= clusters * p.SectorsPerBlock());
    uint32_t used = 0;
    for (uint32_t c = 0; c < clusters; ++c) used += p.UsedClusters().Test(c);
    if (mode == 0) {
      Check(p.MftBitmap().BitCount() == p.MftRecordCount());
      Check(p.ReqBlocks(0) == used);
      for (uint32_t k = 1; k < resizer::NTFSProcessor::kScales; ++k) Check(p.ReqBlocks(k) <= p.ReqBlocks(k - 1));
    }
    resizer::Bitmap digests;
    resizer::Bitmap changed;
    uint8_t* buffer = nullptr;
    p.GetIncremetalHash(digests, &buffer, changed);
    std::free(buffer);
  } catch (const Common::Error& e) {
    NtfsFuzz::CheckVolumeError(e);
  }
  Check(region.disk->Writes().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < NtfsFuzz::kHeader) return 0;
  ReadOnce(data, size, 0);
  ReadOnce(data, size, 1);
  return 0;
}
