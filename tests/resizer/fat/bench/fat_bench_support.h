#pragma once
// Shared by the FAT benchmarks: a FAT32 volume rebuilt by the processor
// from one placement to another (the same device for a resize, another for
// a copy), on devices that keep no request log.
#include <cstdint>
#include <memory>

#include "resizer/fat/fat_processor.h"
#include "resizer/framework/processor_factory.h"
#include "tests/support/file_simple_disk.h"

namespace FatBenchSupport {

struct Placement {
  TestSupport::FileSimpleDisk* disk;
  uint64_t start;
  uint64_t sectors;
};

// The volume at `from` rebuilt at `to`, keeping its cluster size when
// `keepClusterSize` says so (as fatresize does); the sectors written.
inline uint64_t Rebuild(const Placement& from, const Placement& to, bool keepClusterSize) {
  std::unique_ptr<resizer::FATProcessor> source(dynamic_cast<resizer::FATProcessor*>(resizer::CreateProcessor(14)));
  std::unique_ptr<resizer::FATProcessor> target(dynamic_cast<resizer::FATProcessor*>(resizer::CreateProcessor(14)));
  source->SetPlacement(from.disk, 512, from.start, from.sectors, nullptr, nullptr, nullptr, nullptr);
  target->SetPlacement(to.disk, 512, to.start, to.sectors, nullptr, nullptr, nullptr, nullptr);
  source->ReadSuperblock();
  source->ReadControlStructures(0, nullptr);
  resizer::OperationParameters parameters;
  if (keepClusterSize) parameters.BlockSize = source->SectorsPerBlock();
  target->CalculateParameters(parameters, source.get());
  target->Resize(*source);
  return target->CopiedSectors();
}

}  // namespace FatBenchSupport
