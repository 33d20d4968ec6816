#pragma once
// Walks the transactions of a journal's circular area: byte ranges read
// through a 32 KiB cache, wrapping from the area's end to its beginning,
// block list headers checked, and each block either entered in the replay
// map or written to its home sectors.
#include <cstdint>

#include "resizer/framework/containers.h"
#include "resizer/hfsplus/containers/pools.h"
#include "resizer/hfsplus/journal/journal_formats.h"
#include "resizer/hfsplus/journal/replay_map.h"
#include "resizer/hfsplus/relocation/areas.h"

namespace resizer {

class FSProcessor;

namespace hfsplus {

class HFSPlusJournalCircularBuffer {
 public:
  static constexpr uint32_t kCacheBytes = 32768;

  // Byte positions on the volume; the area is [begin, end).
  HFSPlusJournalCircularBuffer(FSProcessor& processor, uint32_t sectorSize, uint64_t begin, uint64_t end,
                               uint64_t position);
  virtual ~HFSPlusJournalCircularBuffer() = default;

  // The next n bytes become pending and the position moves past them.
  void Prepare(uint64_t n);
  // The pending bytes are dropped and the position moves back by n.
  void StepBack(uint64_t n);
  // The next pending bytes: read into the cache (as many ranges as fit) or,
  // without `read`, only located. Null when nothing is pending.
  uint8_t* Fetch(uint32_t& length, uint64_t& sector, bool read);
  void DropPending();
  bool HasPending() const { return pendingCount_ != 0; }
  uint64_t Position() const { return position_; }

 private:
  void AddPieces(uint64_t first, uint64_t length);
  void Advance(uint64_t n);

  FSProcessor& processor_;
  uint32_t sectorSize_;
  uint64_t begin_;
  uint64_t end_;
  uint64_t position_;
  Buffer cache_;
  DataPool<SectorArea, uint32_t> pending_;
  uint32_t pendingCount_ = 0;
};

// One block list read at the circular buffer's position.
class HFSPlusTransaction {
 public:
  HFSPlusTransaction(FSProcessor& processor, uint32_t sectorSize, uint32_t blhdrSize,
                     HFSPlusJournalCircularBuffer& circular, Buffer& blockList, HFSPlusReplayItemsMap& map, bool write);
  virtual ~HFSPlusTransaction() = default;

  // Applies the blocks; a block whose checksum fails marks the whole
  // transaction broken and nothing of it is applied.
  void Replay();
  bool Broken() const { return broken_; }
  // Bytes from the block list header to the end of the last block's data.
  uint64_t Span() const { return span_; }

 private:
  BlockInfo Entry(uint32_t i) const { return BlockInfo::Parse(blockList_.data + 16 + 16 * i); }

  FSProcessor& processor_;
  uint32_t sectorSize_;
  uint32_t blhdrSize_;
  HFSPlusJournalCircularBuffer& circular_;
  Buffer& blockList_;
  HFSPlusReplayItemsMap& map_;
  BlockListHeader header_;
  uint64_t span_ = 0;
  bool write_;
  bool broken_ = false;
};

}  // namespace hfsplus
}  // namespace resizer
