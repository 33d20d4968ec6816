#pragma once
// A small journal writer for the tests, from the public format
// description: it makes an HFS+ volume image journaled, appends
// transactions of sector-addressed blocks to the journal's circular area
// and answers what a replay must leave on the volume.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace HfsChecker {

uint32_t JournalSum(const uint8_t* data, size_t length);

struct JournalBlock {
  uint64_t sector;  // first volume sector; all ones: cancelled
  std::vector<uint8_t> data;
};

class JournalWriter {
 public:
  // Grows `volume` to `volumeBytes`, sets totalBlocks and the journaled
  // bit, places the info block at block `infoBlock` and an empty journal of
  // `journalBytes` at byte `journalOffset`, its first transaction at
  // circular-area byte `startAt` (0: the area's beginning).
  JournalWriter(std::vector<uint8_t>& volume, uint64_t volumeBytes, uint32_t infoBlock, uint64_t journalOffset,
                uint64_t journalBytes, uint32_t sectorSize, uint32_t blhdrSize = 4096, uint64_t startAt = 0);

  // One transaction; `checked` puts data checksums in, `spoilBlock`
  // (1-based) makes that block's checksum wrong.
  void AddTransaction(const std::vector<JournalBlock>& blocks, bool checked, uint32_t spoilBlock = 0);
  // Writes the header with start and end.
  void Finish();

  // The volume as a replay must leave it: every transaction up to the
  // first broken one, in order.
  std::vector<uint8_t> Replayed() const;
  uint64_t HeaderOffset() const { return offset_; }
  uint64_t Start() const { return start_; }
  uint64_t End() const { return end_; }

 private:
  void PutCircular(uint64_t at, const uint8_t* data, size_t length);

  std::vector<uint8_t>& volume_;
  std::vector<uint8_t> original_;
  uint64_t offset_;
  uint64_t size_;
  uint32_t sectorSize_;
  uint32_t blhdrSize_;
  uint64_t start_;
  uint64_t end_;
  bool broken_ = false;
  std::vector<JournalBlock> applied_;
};

}  // namespace HfsChecker
