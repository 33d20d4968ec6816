// libFuzzer target of a FAT copy's planning: a fuzzed region is read by the
// FAT12/16 or FAT32 processor, then a destination of either kind and of a
// size and cluster size taken from the input is planned from it and filled
// in memory. The source is only ever read, and only inside its region
// (the region disk aborts otherwise, also past a bound of reads); every
// failure is one of the resizer's errors.
//
// Input: u24 region size (sectors beyond 8, below 140000), u8 options (bit
// 0: a FAT32 source, bit 1: a FAT32 destination, bits 2-4: log2 of the
// destination's sectors per cluster, bit 5: let the cluster size be
// chosen), u8 destination size in eighths of the source's (0 = one
// eighth), then pieces of a u16 index (512-byte units from the region
// start) and up to 512 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/support/region_disk.h"
#include "fuzz/support/sparse_memory_disk.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::unique_ptr<resizer::FATProcessor> Make(uint32_t kind) {
  std::unique_ptr<resizer::FATProcessor> p(dynamic_cast<resizer::FATProcessor*>(resizer::CreateProcessor(kind)));
  Check(p != nullptr);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  resizer::RegisterProcessors();
  const uint8_t options = data[3];
  const uint64_t sectors = 8 + (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                static_cast<uint32_t>(data[2]) << 16) %
                                   140000;
  const uint64_t targetSectors = 8 + sectors * (data[4] == 0 ? 1 : data[4] % 17) / 8;
  // The source read a bounded number of times: the scan, the two runs of
  // the copy stream and the directories they convert.
  FuzzSupport::RegionDisk source(512, sectors, 16 * sectors + 65536);
  source.PutPieces(data, size, 5);
  FuzzSupport::SparseMemoryDisk target(512, targetSectors + 16);

  auto from = Make((options & 1) != 0 ? 14 : 13);
  from->SetPlacement(&source, 512, FuzzSupport::kRegionStart, sectors, nullptr, nullptr, nullptr, nullptr);
  try {
    from->ReadSuperblock();
    from->ReadControlStructures(0, nullptr);
  } catch (const Common::Error& e) {
    Check(e.Code() > 0x70001 && e.Code() <= 0x7002D);
    return 0;
  }
  auto to = Make((options & 2) != 0 ? 14 : 13);
  to->SetPlacement(&target, 512, 8, targetSectors, nullptr, nullptr, nullptr, nullptr);
  try {
    resizer::OperationParameters parameters;
    parameters.BlockSize = (options & 0x20) != 0 ? 0 : 1u << ((options >> 2) & 7);
    to->CalculateParameters(parameters, from.get());
    from->InvertFAT();
    Check(from->BlockIndexCount() != 0);
    to->Resize(*from);
  } catch (const Common::Error& e) {
    // Damage the scan let through may meet the plan's own checks; a copy
    // never goes on past them.
    Check(e.Code() >= 0x70001 && e.Code() <= 0x7002D);
  }
  return 0;
}
