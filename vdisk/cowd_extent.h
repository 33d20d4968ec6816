#pragma once
// ESX copy-on-write extent files ("COWD"): a header with a next-free-sector
// counter, a grain directory of fixed-size tables made as needed, and grains
// taken from the counter. Read and written, never made here.
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "vdisk/extent_files.h"
#include "vdisk/sparse_extent.h"

namespace VirtualDisks {

constexpr uint32_t kCowdTableEntries = 4096;

bool IsCowdMagic(const uint8_t* sector) noexcept;

// What the descriptor reader takes from a COWD file opened by itself.
struct CowdFacts {
  uint32_t capacity = 0;
  std::string parentName;
  uint32_t adapterType = 0;
};
// From the header and the sector before the grain directory.
Common::Error ReadCowdFacts(ExtentFile& file, CowdFacts& facts);

class CowdExtent {
 public:
  CowdExtent(std::unique_ptr<ExtentFile> file, uint64_t firstSector, uint64_t sectorCount)
      : file_(std::move(file)), firstSector_(firstSector), sectorCount_(sectorCount) {}

  // Reads the header; the directory must lie inside the file.
  Common::Error Open();
  Common::Error ReadRun(uint64_t sector, uint8_t* buffer, uint64_t count, uint32_t& served, RunKind& kind);
  // A missing table or grain is taken from the counter; a new grain lands
  // whole (other sectors from `fill`) before anything names it. Past 2^32
  // sectors nothing is written and 0x3C0007 answered.
  Common::Error WriteRun(uint64_t sector, const uint8_t* buffer, uint64_t count, uint32_t& served,
                         SparseExtent::GrainFill fill = nullptr, void* fillContext = nullptr);
  // Data, then the header's counter, then the map, each behind a barrier.
  Common::Error FinishWrites();

 private:
  std::unique_ptr<ExtentFile> file_;
  uint64_t firstSector_;
  uint64_t sectorCount_;
  bool open_ = false;
  uint8_t header_[512] = {};
  bool headerDirty_ = false;
  uint32_t grainSize_ = 0;
  uint32_t directory_ = 0;
  uint32_t nextFree_ = 0;
  MapBlockCache directoryCache_, tableCache_;
};

}  // namespace VirtualDisks
