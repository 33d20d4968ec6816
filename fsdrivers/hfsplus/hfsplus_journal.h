#pragma once
// The volume's journal as this driver uses it: never for its own writes.
// At mount the pending transactions are collected into the replay map so
// that reads see the journal's copies without a byte written; before the
// first change they are applied to their home sectors and the journal is
// marked empty. Every block a transaction names is checked at collect time.
#include <cstdint>
#include <vector>

#include "fsdrivers/hfsplus/hfsplus_replay_map.h"

namespace hfsplus {

constexpr uint32_t kJournalInfoBytes = 180;
constexpr uint32_t kJournalHeaderBytes = 44;
constexpr uint32_t kJournalMagic = 0x4A4E4C78;
constexpr uint32_t kJournalEndian = 0x12345678;
constexpr uint32_t kJournalInFileSystem = 1, kJournalOnOtherDevice = 2, kJournalNeedsInit = 4;
constexpr uint32_t kBlockListBufferBytes = 65536;
constexpr uint32_t kBlockDataBufferBytes = 32768;
constexpr uint64_t kMinJournalBytes = 0x800000, kMaxJournalBytes = 0x20000000;

// c = (c << 8) ^ (c + byte) from 0, then the complement.
uint32_t JournalChecksum(const uint8_t* data, size_t length);

// The sectors of the volume, numbered from its start, as the journal reads
// and writes them; the driver serves them through its block cache.
class JournalVolume {
 public:
  virtual ~JournalVolume() = default;
  virtual uint32_t SectorSize() const = 0;
  virtual void ReadSectors(uint64_t first, uint32_t count, uint8_t* out) = 0;
  virtual void WriteSectors(uint64_t first, uint32_t count, const uint8_t* data) = 0;
  // Every write so far is on the disk.
  virtual void Barrier() = 0;
};

class HFSPlusJournal {
 public:
  // rawHeader: the primary volume header's 512 bytes. Opens the journal
  // and, when it holds transactions, collects them into replayItems.
  HFSPlusJournal(JournalVolume& volume, const uint8_t* rawHeader, HFSPlusReplayItemsMap& replayItems,
                 bool readOnly);
  virtual ~HFSPlusJournal() = default;

  // False when there was nothing to do.
  bool Replay(bool apply);
  void Initialize();
  void MarkEmpty();
  bool IsClean() const { return clean_; }
  uint64_t Offset() const { return offset_; }
  uint64_t Size() const { return size_; }

  // A journal opened for a mount that only looked may change from the
  // first change on.
  void AllowWrites() { readOnly_ = false; }
  // The info block asks for a fresh journal and none was read.
  bool NeedsInitialize() const { return headerSize_ == 0; }

 private:
  struct Chunk {
    uint64_t position;  // absolute byte
    uint32_t length;
  };
  class CircularBuffer;

  void ReadHeader();
  void WriteHeader(bool wholeSector);
  void ReplayTransactions(bool apply, HFSPlusReplayItemsMap& into);
  // Checks each entry of the block list in list_ against the volume and
  // the journal.
  void CheckEntries(uint32_t count) const;

  JournalVolume& volume_;
  HFSPlusReplayItemsMap& replayItems_;
  bool readOnly_;
  uint32_t sectorSize_;
  uint32_t attributes_, infoBlock_, blockSize_, totalBlocks_;
  uint8_t info_[kJournalInfoBytes] = {};
  uint8_t header_[kJournalHeaderBytes] = {};
  uint64_t offset_ = 0, size_ = 0;
  uint32_t headerSize_ = 0, blhdrSize_ = 0;
  bool clean_ = false;
  std::vector<uint8_t> list_;
  std::vector<uint8_t> data_;
};

}  // namespace hfsplus
