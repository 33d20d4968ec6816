// libFuzzer target of the NTFS grow in place that keeps the start and the
// cluster size (NTFSProcessor::RunPlainGrow), over a region held in memory
// (fuzz/support/ntfs_fuzz_region.h) with room behind the volume, the
// input's pieces landing there too. The control structures are read, a
// destination on the same drive at the same start and larger by a drawn
// count of sectors is planned as a resize plans it, and the plain grow
// runs. The disk aborts on a request outside the grown extent and once the
// sectors read pass a bound; a grow that steps aside has written nothing;
// an error is the volume's record, and after it the disk holds the old
// volume or the new one; a grow that succeeds leaves a volume our reader
// takes at the new size.
//
// Input: the region's header and pieces; bits 1-4 of the options byte and
// bits 5-7 give the sectors added: ((1 + bits 1-4) << 3 * bits 5-7) / 8,
// at least one.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/ntfs_fuzz_region.h"
#include "resizer/framework/errors.h"
#include "resizer/operation_parameters.h"

namespace {

using NtfsFuzz::Check;

uint64_t AddedSectors(uint8_t options) {
  const uint64_t added = (uint64_t{1} + ((options >> 1) & 0x0F)) << (3 * (options >> 5)) >> 3;
  return added == 0 ? 1 : added;
}

void PlaceAt(resizer::NTFSProcessor& p, NtfsFuzz::Region& region, uint64_t sectors) {
  p.SetPlacement(region.disk.get(), region.sectorSize, NtfsFuzz::kStart, sectors, nullptr, nullptr, nullptr, nullptr);
}

void ReadVolume(resizer::NTFSProcessor& p) {
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
}

// Whether our reader takes the volume of `sectors` at the region's start;
// its cluster count in `clusters`.
bool Reads(NtfsFuzz::Region& region, uint64_t sectors, uint32_t& clusters) {
  region.disk->ResetCount();
  resizer::NTFSProcessor reader;
  PlaceAt(reader, region, sectors);
  try {
    ReadVolume(reader);
  } catch (const Common::Error&) {
    return false;
  }
  clusters = reader.BlockCount();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < NtfsFuzz::kHeader) return 0;
  const uint64_t added = AddedSectors(data[2]);
  NtfsFuzz::Region region = NtfsFuzz::MakeRegion(data, size, true, added);
  const uint64_t oldSectors = region.sectors, newSectors = region.sectors + added;
  resizer::NTFSProcessor s, d;
  PlaceAt(s, region, oldSectors);
  PlaceAt(d, region, newSectors);
  try {
    ReadVolume(s);
    resizer::OperationParameters parameters(resizer::NTFSProcessor::kKind);
    d.CalculateParameters(parameters, &s);
  } catch (const Common::Error& e) {
    NtfsFuzz::CheckVolumeError(e);
    Check(region.disk->Written() == 0);
    return 0;
  }
  const uint32_t oldClusters = s.BlockCount();
  Check(region.disk->Written() == 0);
  region.disk->ResetCount();
  s.LinkDestination(&d);
  bool grown = false;
  try {
    grown = s.RunPlainGrow();
  } catch (const Common::Error& e) {
    NtfsFuzz::CheckVolumeError(e);
    // Cut short by the error: the old volume whole, or the new one.
    if (region.disk->Written() != 0) {
      uint32_t clusters = 0;
      Check((Reads(region, oldSectors, clusters) && clusters == oldClusters) ||
            (Reads(region, newSectors, clusters) && clusters == d.BlockCount()));
    }
    return 0;
  }
  if (!grown) {
    Check(region.disk->Written() == 0);
    return 0;
  }
  uint32_t clusters = 0;
  Check(Reads(region, newSectors, clusters));
  Check(clusters == d.BlockCount() && clusters >= oldClusters);
  return 0;
}
