#pragma once
// Hosted sparse extent files ("KDMV"): a header, a grain directory whose
// entries name grain tables, whose entries name grains, and a redundant copy
// of the map that writes keep equal. Grains are allocated at the file's end.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "vdisk/extent_files.h"

namespace VirtualDisks {

// The header's fields by offset, little-endian.
struct SparseHeader {
  uint32_t version = 1;
  uint32_t flags = 3;
  uint64_t capacity = 0;
  uint64_t grainSize = 128;
  uint64_t descriptorOffset = 0;
  uint64_t descriptorSize = 0;
  uint32_t tableEntries = 512;
  uint64_t redundantDirectory = 0;
  uint64_t directory = 0;
  uint64_t overhead = 0;
};

// Grains absent from the file whose table entry is 1 read as zeros when
// the header has this flag.
constexpr uint32_t kSparseZeroedGrainFlag = 0x4;

bool IsSparseMagic(const uint8_t* sector) noexcept;
// False when the magic is wrong.
bool DecodeSparseHeader(const uint8_t* sector, SparseHeader& header) noexcept;
void EncodeSparseHeader(const SparseHeader& header, uint8_t* sector) noexcept;

// One cached 512-byte block of a file's map; written back when another
// block is wanted or on Flush.
class MapBlockCache {
 public:
  Common::Error ReadEntry(ExtentFile& file, uint64_t byte, uint32_t& value);
  Common::Error WriteEntry(ExtentFile& file, uint64_t byte, uint32_t value);
  Common::Error Flush(ExtentFile& file);
  void Drop() noexcept { valid_ = false; dirty_ = false; }

 private:
  Common::Error Load(ExtentFile& file, uint64_t block);
  uint8_t bytes_[512] = {};
  uint64_t block_ = 0;
  bool valid_ = false;
  bool dirty_ = false;
};

// What a read found of one run: data, zeros, or a hole (never written).
enum class RunKind { kData, kZero, kHole };

class SparseExtent {
 public:
  // `file` is the extent's open file; `firstSector` where the extent starts
  // in the disk, `sectorCount` its sectors.
  SparseExtent(std::unique_ptr<ExtentFile> file, uint64_t firstSector, uint64_t sectorCount)
      : file_(std::move(file)), firstSector_(firstSector), sectorCount_(sectorCount) {}

  // Reads and checks the header and the grain directory: every entry inside
  // the file, none naming the header.
  Common::Error Open();
  // Serves at most the rest of one grain from `sector` (a disk sector of
  // this extent); answers the sectors served and what they were. A hole
  // leaves the buffer alone.
  Common::Error ReadRun(uint64_t sector, uint8_t* buffer, uint64_t count, uint32_t& served, RunKind& kind);
  // Writes at most the rest of one grain. A grain not yet in the file is
  // allocated at the end and filled first: its other sectors come from
  // `fill` (the parent's data; zeros when null), then the data, then both
  // tables name it.
  using GrainFill = Common::Error (*)(void* context, uint64_t sector, uint8_t* buffer, uint32_t sectors);
  Common::Error WriteRun(uint64_t sector, const uint8_t* buffer, uint64_t count, uint32_t& served,
                         GrainFill fill = nullptr, void* fillContext = nullptr);
  // Flush, map write-back, flush.
  Common::Error FinishWrites();

  uint64_t FirstSector() const noexcept { return firstSector_; }
  uint64_t SectorCount() const noexcept { return sectorCount_; }
  const SparseHeader& Header() const noexcept { return header_; }

  // A new file of `capacity` sectors; with `embedDescriptor` it keeps 20
  // sectors for the descriptor after its header. Refused when a file of
  // that name exists.
  static Common::Error CreateFile(ExtentDirectory& directory, const std::string& name, uint64_t capacity,
                                  bool embedDescriptor);
  // Writes the descriptor text into the embedded area.
  Common::Error WriteDescriptor(const std::string& text);

 private:
  Common::Error Locate(uint64_t sector, uint64_t& tableByte, uint64_t& redundantTableByte, uint32_t& offset);
  Common::Error EntryRead(MapBlockCache& cache, uint64_t byte, uint32_t& value);

  std::unique_ptr<ExtentFile> file_;
  uint64_t firstSector_;
  uint64_t sectorCount_;
  bool open_ = false;
  Common::Error error_;
  SparseHeader header_;
  uint64_t fileSectors_ = 0;
  MapBlockCache directoryCache_, tableCache_, redundantDirectoryCache_, redundantTableCache_;
};

}  // namespace VirtualDisks
