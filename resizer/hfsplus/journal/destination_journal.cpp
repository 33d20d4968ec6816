// The journal of a destination volume after its journal files moved: its
// header emptied at the new place and an info block pointing there.
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"

namespace resizer {

namespace {

constexpr uint64_t kSmallestJournal = 0x800000;
constexpr uint64_t kLargestJournal = 0x20000000;
constexpr uint32_t kInfoOffsetField = 36;
constexpr uint32_t kInfoSizeField = 44;
constexpr uint8_t kInfoFill = 0xDB;

[[noreturn]] void CannotInitialize() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot initialize journal"); }

uint32_t FirstStartBlock(const uint8_t* fork) { return Common::GetBE32(fork + 16); }

bool UsableHeader(const hfsplus::JournalHeader& header, const uint8_t* bytes) {
  if (header.magic != hfsplus::kJournalMagic || header.endian != hfsplus::kJournalEndian) return false;
  if (!hfsplus::JournalHeader::ChecksumMatches(bytes)) return false;
  return header.jhdrSize <= header.start && header.start < header.size && header.jhdrSize <= header.end &&
         header.end < header.size;
}

}  // namespace

void HFSPlusJournal::WriteUncounted(uint64_t sector, uint32_t count) {
  const uint64_t copied = processor_.CopiedSectors();
  processor_.WriteSectors(sector, count, block_.data);
  processor_.RestoreCopiedSectors(copied);
}

void HFSPlusJournal::Initialize(const uint8_t* infoBlockFork, const uint8_t* journalFork) {
  const uint64_t spb = processor_.SectorsPerBlock();
  const uint64_t newSize = Common::GetBE64(journalFork);
  const uint64_t journalBlock = FirstStartBlock(journalFork);
  const uint64_t newOffset = journalBlock * blockBytes_;
  const uint64_t usable = processor_.BlockCount() < 2 ? 0 : (processor_.BlockCount() - 2ull) * blockBytes_;
  auto sizeFits = [&]() {
    return newSize >= kSmallestJournal && newSize <= kLargestJournal && !IsSizeOutOfVolume(newOffset, newSize);
  };

  // An info block at block 0 would overwrite the volume header, one past
  // the volume would fail only after the header was emptied: neither is a
  // place to write to.
  const uint32_t infoBlock = FirstStartBlock(infoBlockFork);
  if (infoBlock == 0 || infoBlock >= processor_.BlockCount()) CannotInitialize();

  std::memset(block_.data, 0, blockBytes_);
  processor_.FSProcessor::ReadSectors(journalBlock * spb, processor_.SectorsPerBlock(), block_.data);
  hfsplus::JournalHeader header = hfsplus::JournalHeader::Parse(block_.data);
  uint32_t flags = hfsplus::kJournalInfoInFileSystem | hfsplus::kJournalInfoNeedsInit;
  if (UsableHeader(header, block_.data)) {
    if (!sizeFits()) CannotInitialize();
    header.start = header.jhdrSize;
    header.end = header.jhdrSize;
    header.size = newSize;
    header.Build(block_.data);
    WriteUncounted(journalBlock * spb, 1);
    // The info block must never point at a header that still lists the
    // copied transactions: the empty header is stable first.
    processor_.FlushWrites();
    flags = hfsplus::kJournalInfoInFileSystem;
  }

  std::memset(block_.data, kInfoFill, blockBytes_);
  std::memset(block_.data, 0, hfsplus::kJournalInfoBytes);
  Common::PutBE32(block_.data, flags);
  Common::PutBE64(block_.data + kInfoOffsetField, newOffset);
  Common::PutBE64(block_.data + kInfoSizeField, newSize);
  if (newOffset < blockBytes_ || newOffset >= usable || !sizeFits()) CannotInitialize();
  WriteUncounted(static_cast<uint64_t>(infoBlock) * spb, processor_.SectorsPerBlock());
  processor_.FlushWrites();
}

}  // namespace resizer
