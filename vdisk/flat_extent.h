#pragma once
// Flat extents: the disk's sectors in order in one file, from a byte offset
// on (0 for the files made here).
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "vdisk/extent_files.h"

namespace VirtualDisks {

class FlatExtent {
 public:
  FlatExtent(std::unique_ptr<ExtentFile> file, uint64_t firstSector, uint64_t sectorCount, uint64_t dataOffset)
      : file_(std::move(file)), firstSector_(firstSector), sectorCount_(sectorCount), dataOffset_(dataOffset) {}

  // The data must lie inside the file.
  Common::Error Open();
  Common::Error Read(uint64_t sector, uint8_t* buffer, uint32_t count);
  Common::Error Write(uint64_t sector, const uint8_t* buffer, uint32_t count);
  Common::Error FinishWrites();

  uint64_t FirstSector() const noexcept { return firstSector_; }
  uint64_t SectorCount() const noexcept { return sectorCount_; }

  // A new file of `sectors` zero sectors, sparse where the file system
  // allows; refused when one of that name exists.
  static Common::Error CreateFile(ExtentDirectory& directory, const std::string& name, uint64_t sectors);

 private:
  std::unique_ptr<ExtentFile> file_;
  uint64_t firstSector_;
  uint64_t sectorCount_;
  uint64_t dataOffset_;
};

}  // namespace VirtualDisks
