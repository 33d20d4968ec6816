#pragma once
// A volume's journal: loaded into a replay map so that reads see the
// metadata as the journal leaves it without writing, or replayed onto the
// volume and marked empty.
#include <cstdint>

#include "resizer/framework/containers.h"
#include "resizer/hfsplus/journal/journal_formats.h"
#include "resizer/hfsplus/journal/replay_map.h"

namespace resizer {

class HFSPlusProcessor;

class HFSPlusJournal {
 public:
  explicit HFSPlusJournal(HFSPlusProcessor& processor);
  virtual ~HFSPlusJournal() = default;
  HFSPlusJournal(const HFSPlusJournal&) = delete;
  HFSPlusJournal& operator=(const HFSPlusJournal&) = delete;

  // True when transactions were walked.
  bool Load() { return Replay(false); }
  bool ReplayToVolume();
  bool Replay(bool write);
  // Volume sectors with the newest journaled copies laid over them.
  void ReadSectors(const hfsplus::SectorRun& range, void* buffer);
  // On a destination whose journal files moved: empties the journal header
  // at the journal's new first block (or asks for the journal to be
  // initialised when none is usable there) and writes an info block that
  // points at the new place. The two arguments are the files' fork data.
  void Initialize(const uint8_t* infoBlockFork, const uint8_t* journalFork);

  const hfsplus::JournalInfoBlock& InfoBlock() const { return info_; }
  const hfsplus::JournalHeader& Header() const { return header_; }
  const hfsplus::HFSPlusReplayItemsMap& Map() const { return map_; }

 private:
  void ReadInfoBlock();
  void ReadHeader();
  void WriteEmptyHeader();
  // One pass over the transactions from start to end.
  void Walk(hfsplus::HFSPlusReplayItemsMap& map, bool write, uint64_t distance, uint64_t endPosition);
  bool IsSizeOutOfVolume(uint64_t size) const;
  bool IsSizeOutOfVolume(uint64_t offset, uint64_t size) const;
  // Writes that copy no data: the copied-sector counter stays.
  void WriteUncounted(uint64_t sector, uint32_t count);

  HFSPlusProcessor& processor_;
  uint32_t sectorSize_;
  uint32_t blockBytes_;
  Buffer block_;
  hfsplus::JournalInfoBlock info_;
  hfsplus::JournalHeader header_;
  hfsplus::HFSPlusReplayItemsMap map_;
};

}  // namespace resizer
