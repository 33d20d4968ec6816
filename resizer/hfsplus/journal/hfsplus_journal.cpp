/*
 * Finds a volume's journal, checks it, and walks its transactions either into a replay map or onto
 * the volume. Replay drives the work: info block, then journal header, then Walk, which hands each
 * transaction the circular buffer and the map. After a load, ReadSectors lays the mapped copies
 * over what the volume holds; after a replay the journal header is written back empty and the map
 * is cleared. The info block, the header and the emptied header pass through one shared block
 * buffer, so each use overwrites the one before.
 */
#include "resizer/hfsplus/journal/hfsplus_journal.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/journal/transaction_reader.h"

namespace resizer {

using hfsplus::SectorRun;

namespace {

// The accepted sizes run from 8 MiB to 512 MiB, both included.
constexpr uint64_t kSmallestJournal = 0x800000;
constexpr uint64_t kLargestJournal = 0x20000000;

[[noreturn]] void HeaderCorrupted() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Journal header is corrupted"); }

}  // namespace

// Sector and block sizes are copied here once, so the processor must have read its volume header
// before a journal is made for it.
HFSPlusJournal::HFSPlusJournal(HFSPlusProcessor& processor)
    : processor_(processor),
      sectorSize_(processor.SectorSize()),
      blockBytes_(processor.SectorSize() * processor.SectorsPerBlock()) {
  AllocateAlignedBuffer(block_, std::max<uint32_t>(blockBytes_, 4), std::max<uint32_t>(sectorSize_, 4));
  std::memset(block_.data, 0, block_.capacity);
}

void HFSPlusJournal::ReadInfoBlock() {
  // The qualified call takes the base class's read, not one HFSPlusProcessor may define itself.
  // The info block is what leads to the journal, so it is read straight from the volume.
  processor_.FSProcessor::ReadSectors(static_cast<uint64_t>(processor_.journalInfoBlock) * processor_.SectorsPerBlock(),
                                      processor_.SectorsPerBlock(), block_.data);
  info_ = hfsplus::JournalInfoBlock::Parse(block_.data);
}

void HFSPlusJournal::ReadHeader() {
  processor_.FSProcessor::ReadSectors(info_.offset / sectorSize_, processor_.SectorsPerBlock(), block_.data);
  header_ = hfsplus::JournalHeader::Parse(block_.data);
}

bool HFSPlusJournal::IsSizeOutOfVolume(uint64_t size) const { return IsSizeOutOfVolume(info_.offset, size); }

// The last two blocks are kept out, and the end must stay below the limit, not merely reach it.
// With 1000 blocks of 4096 bytes the limit is 998 * 4096 = 4087808, and a journal ending exactly
// there is refused.
bool HFSPlusJournal::IsSizeOutOfVolume(uint64_t offset, uint64_t size) const {
  const uint64_t volumeBytes = static_cast<uint64_t>(processor_.BlockCount()) * blockBytes_;
  const uint64_t usable = processor_.BlockCount() < 2 ? 0 : (processor_.BlockCount() - 2ull) * blockBytes_;
  return size >= volumeBytes || offset + size >= usable;
}

bool HFSPlusJournal::ReplayToVolume() {
  const bool walked = Replay(true);
  // The volume now holds the newest copies and the journal's first block
  // is zeroed: later reads must see the volume.
  map_.Clear();
  return walked;
}

// False means there was nothing to walk: no journal, a map already loaded, a journal still to be
// initialised, or an empty one. Damage throws instead. A call with write set goes on even when the
// map is loaded, since loading put nothing on the volume.
bool HFSPlusJournal::Replay(bool write) {
  if ((processor_.attributes & hfsplus::kAttributeJournaled) == 0 || processor_.journalInfoBlock == 0) return false;
  if (map_.Size() != 0 && !write) return false;
  ReadInfoBlock();
  if ((info_.flags & hfsplus::kJournalInfoOnOtherDevice) != 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Journal on other device is not supported");
  // Such a journal has no header to rely on yet, so this returns before one is read.
  if ((info_.flags & hfsplus::kJournalInfoNeedsInit) != 0) return false;
  if ((info_.flags & hfsplus::kJournalInfoInFileSystem) == 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Journal info block is corrupted");
  const uint64_t usable = processor_.BlockCount() < 2 ? 0 : (processor_.BlockCount() - 2ull) * blockBytes_;
  if (info_.offset < blockBytes_ || info_.offset >= usable)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Journal header is out of the volume");
  if (info_.size < kSmallestJournal || info_.size > kLargestJournal || IsSizeOutOfVolume(info_.size))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Journal size has invalid value");
  // The header must lie on a sector of its own.
  if (info_.offset % sectorSize_ != 0) HeaderCorrupted();
  ReadHeader();
  if (header_.magic != hfsplus::kJournalMagic || header_.endian != hfsplus::kJournalEndian) HeaderCorrupted();
  if (header_.size != info_.size) HeaderCorrupted();
  if (header_.blhdrSize < 4096 || header_.blhdrSize > 65536) HeaderCorrupted();
  // With a header of exactly one sector, the transaction area starts on a sector boundary.
  if (header_.jhdrSize != sectorSize_) HeaderCorrupted();
  if (header_.start < header_.jhdrSize || header_.start >= header_.size) HeaderCorrupted();
  if (header_.end < header_.jhdrSize || header_.end >= header_.size) HeaderCorrupted();
  // Works on the raw bytes ReadHeader left in block_, so nothing may reuse that buffer in between.
  if (!hfsplus::JournalHeader::ChecksumMatches(block_.data)) HeaderCorrupted();
  if (header_.start == header_.end) return false;

  // A walk never covers more than the bytes from start to end, so a
  // journal whose transactions run round the area without meeting its end
  // stops.
  const uint64_t area = header_.size - header_.jhdrSize;
  // When the end lies before the start, the live bytes wrap. With size 8388608, header 512, start
  // 8388096 and end 1536, the area is 8388096 and the distance 8388096 - 8386560 = 1536: 512 bytes
  // up to the end of the journal and 1024 from its first transaction byte.
  const uint64_t distance =
      header_.end > header_.start ? header_.end - header_.start : area - (header_.start - header_.end);
  const uint64_t endPosition = info_.offset + header_.end;
  // A replay first walks the journal without writing, so that a journal
  // that fails anywhere is refused before any block is written.
  if (write) {
    // The trial has its own map, so a failure in it leaves map_ as it was.
    hfsplus::HFSPlusReplayItemsMap trial;
    Walk(trial, false, distance, endPosition);
  }
  Walk(map_, write, distance, endPosition);
  if (write) {
    // Every block is stable before the journal stops describing it.
    processor_.FlushWrites();
    WriteEmptyHeader();
  }
  return true;
}

void HFSPlusJournal::Walk(hfsplus::HFSPlusReplayItemsMap& map, bool write, uint64_t distance, uint64_t endPosition) {
  hfsplus::HFSPlusJournalCircularBuffer circular(processor_, sectorSize_, info_.offset + header_.jhdrSize,
                                                 info_.offset + header_.size, info_.offset + header_.start);
  Buffer blockList;
  AllocateAlignedBuffer(blockList, header_.blhdrSize, std::max<uint32_t>(sectorSize_, 4));
  uint64_t walked = 0;
  while (circular.Position() != endPosition) {
    hfsplus::HFSPlusTransaction transaction(processor_, sectorSize_, header_.blhdrSize, circular, blockList, map,
                                            write);
    walked += transaction.Span();
    // Checked before Replay, so a transaction reaching past the live bytes is never applied.
    if (walked > distance) ThrowInternal(COMMON_LINE_TAG, "Internal error: Journal buffer is corrupted");
    transaction.Replay();
    // A broken transaction ends the walk without an error; what the earlier ones did stands.
    if (transaction.Broken()) break;
  }
}

void HFSPlusJournal::WriteEmptyHeader() {
  // Equal start and end mark the journal empty, which a later Replay answers with false.
  header_.start = header_.end;
  std::memset(block_.data, 0, blockBytes_);
  header_.Build(block_.data);
  // Build puts the checksum only into the buffer, so the member is brought into line from there.
  header_.checksum = Common::GetLE32(block_.data + 36);
  processor_.WriteSectors(info_.offset / sectorSize_, processor_.SectorsPerBlock(), block_.data);
  processor_.FlushWrites();
}

// Reads the whole range from the volume first, then overwrites the parts the journal has newer.
// For sectors 100 to 107 and an item covering 104 to 111 with its source at 5000, a is 104 and b
// is 107: four sectors from 5000 go in four sectors into the buffer.
void HFSPlusJournal::ReadSectors(const SectorRun& range, void* buffer) {
  if (range.IsEmpty()) return;
  auto* bytes = static_cast<uint8_t*>(buffer);
  processor_.FSProcessor::ReadSectors(range.first, static_cast<uint32_t>(range.count), bytes);
  if (map_.Size() == 0) return;
  for (hfsplus::HFSPlusReplaySequence sequence(range, map_); !sequence.Done(); sequence.Next()) {
    const hfsplus::HFSPlusReplayItem& item = sequence.Current();
    const uint64_t a = std::max(item.Target().first, range.first);
    const uint64_t b = std::min(item.Target().Last(), range.Last());
    if (a > b) continue;
    processor_.FSProcessor::ReadSectors(item.Source().first + (a - item.Target().first),
                                        static_cast<uint32_t>(b - a + 1),
                                        bytes + (a - range.first) * static_cast<uint64_t>(sectorSize_));
  }
}

}  // namespace resizer
