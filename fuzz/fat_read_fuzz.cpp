// libFuzzer target of the FAT reads: the input describes a region and the
// 512-byte pieces of it that are not zero; the region's boot sector is read
// by the FAT12/16 or the FAT32 processor, and its control structures are
// scanned quickly and then fully with a file filter taken from the input.
// The reads touch nothing outside the region, write nothing, end within a
// bound of reads proportional to the region (so FAT cycles and directory
// loops end), fail only with the volume's errors, and the counts they leave
// describe the region.
//
// Input: u24 region size (in sectors beyond 8, below 140000, enough for the
// smallest FAT32 volume mtools writes to), u8 options (bit 0: the
// FAT32 processor, bit 1: 4096-byte sectors, bit 2: the filter keeps every
// other cluster instead of all), then pieces of a u16 index (512-byte units
// from the region start) and up to 512 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/support/region_disk.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kStart = FuzzSupport::kRegionStart;
using FuzzSupport::RegionDisk;

// A scan either ends with the volume's own error or leaves counts that fit
// the region.
template <class Scan>
bool Survives(resizer::FATProcessor& processor, uint64_t sectors, bool scanned, Scan scan) {
  try {
    scan();
  } catch (const Common::Error& e) {
    // Hostile structures are the volume's fault: never an invariant of ours.
    Check(e.Code() > 0x70001 && e.Code() <= 0x7002D);
    return false;
  }
  Check(processor.FileSystemSize() <= sectors);
  Check(processor.BlockCount() != 0);
  Check(processor.FirstDataSector() + static_cast<uint64_t>(processor.BlockCount()) * processor.SectorsPerBlock() ==
        processor.FileSystemSize());
  if (scanned) {
    Check(processor.UsedClusters() <= processor.BlockCount());
    Check(processor.FreeClusters() + processor.UsedClusters() == processor.BlockCount());
  }
  Check(processor.Label()[255] == 0);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  resizer::RegisterProcessors();
  const uint8_t options = data[3];
  const uint32_t sectorSize = (options & 2) != 0 ? 4096 : 512;
  const uint32_t kind = (options & 1) != 0 ? 14 : 13;
  const uint64_t sectors = 8 + (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                static_cast<uint32_t>(data[2]) << 16) %
                                   140000;
  // Every sector of the region read a few times over by each pass.
  RegionDisk disk(sectorSize, sectors, 8 * sectors + 4096);
  disk.PutPieces(data, size, 4);

  for (const uint32_t modeBits : {1u, 0u}) {
    disk.ResetCount();
    std::unique_ptr<resizer::FATProcessor> processor(
        dynamic_cast<resizer::FATProcessor*>(resizer::CreateProcessor(kind)));
    Check(processor != nullptr);
    processor->SetPlacement(&disk, sectorSize, kStart, sectors, nullptr, nullptr, nullptr, nullptr);
    if (!Survives(*processor, sectors, false, [&] { processor->ReadSuperblock(); })) break;
    if (modeBits == 0) {
      resizer::Bitmap filter;
      filter.Reset(processor->BlockCount());
      for (uint32_t i = 0; i < filter.BitCount(); ++i) filter.Set(i, (options & 4) == 0 || (i & 1) == 0);
      processor->SetFileFilter(filter);
    }
    if (Survives(*processor, sectors, true, [&] { processor->ReadControlStructures(modeBits, nullptr); })) {
      resizer::PartitionInformation record;
      processor->GetPartitionInformation(record);
      Check(record.FSType == kind);
      Check(record.FSSize <= sectors && record.FreeBlockCount <= record.BlockCount);
      Check(record.DataAreaEnd <= record.FSSize);
      resizer::Bitmap used;
      processor->GetBitmap(used);
      Check(used.BitCount() == processor->BlockCount());
    }
  }
  Check(disk.Writes().empty());
  return 0;
}
