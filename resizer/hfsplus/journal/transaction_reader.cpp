#include "resizer/hfsplus/journal/transaction_reader.h"

#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/fs_processor.h"

namespace resizer {
namespace hfsplus {

namespace {

[[noreturn]] void BufferCorrupted() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Journal buffer is corrupted"); }

[[noreturn]] void BufferTooSmall() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Journal buffer is more small as requested");
}

}  // namespace

HFSPlusJournalCircularBuffer::HFSPlusJournalCircularBuffer(FSProcessor& processor, uint32_t sectorSize, uint64_t begin,
                                                           uint64_t end, uint64_t position)
    : processor_(processor), sectorSize_(sectorSize), begin_(begin), end_(end), position_(position), pending_(8) {
  if (position < begin || position >= end) ThrowInternal(COMMON_LINE_TAG, "Internal error: Journal header is corrupted");
  AllocateAlignedBuffer(cache_, kCacheBytes, std::max<uint32_t>(sectorSize, 4));
  std::memset(cache_.data, 0, kCacheBytes);
}

void HFSPlusJournalCircularBuffer::DropPending() {
  pending_.Clear();
  pendingCount_ = 0;
}

void HFSPlusJournalCircularBuffer::Prepare(uint64_t n) {
  DropPending();
  if (n >= end_ - begin_) BufferTooSmall();
  const uint64_t first = std::min(n, end_ - position_);
  AddPieces(position_, first);
  Advance(first);
  if (n > first) {
    AddPieces(begin_, n - first);
    Advance(n - first);
  }
}

void HFSPlusJournalCircularBuffer::AddPieces(uint64_t first, uint64_t length) {
  while (length != 0) {
    const uint64_t piece = std::min<uint64_t>(length, kCacheBytes);
    pending_.Append(SectorArea(first, first + piece - 1));
    ++pendingCount_;
    first += piece;
    length -= piece;
  }
}

void HFSPlusJournalCircularBuffer::Advance(uint64_t n) {
  if (n >= end_ - begin_) BufferTooSmall();
  position_ += n;
  if (position_ >= end_) position_ = begin_ + (position_ - end_);
}

void HFSPlusJournalCircularBuffer::StepBack(uint64_t n) {
  DropPending();
  if (n > end_ - begin_) BufferCorrupted();
  if (position_ - begin_ >= n)
    position_ -= n;
  else
    position_ = position_ + (end_ - begin_) - n;
}

uint8_t* HFSPlusJournalCircularBuffer::Fetch(uint32_t& length, uint64_t& sector, bool read) {
  length = 0;
  sector = 0;
  if (pendingCount_ == 0) return nullptr;
  const SectorArea head = pending_.At(0);
  sector = head.begin / sectorSize_;
  if (!read) {
    const uint64_t bytes = head.end - head.begin + 1;
    if (head.begin % sectorSize_ != 0 || bytes % sectorSize_ != 0 || bytes > kCacheBytes) BufferCorrupted();
    length = static_cast<uint32_t>(bytes);
    pending_.Remove(0);
    --pendingCount_;
    return cache_.data;
  }
  while (pendingCount_ != 0 && length < kCacheBytes) {
    SectorArea& range = pending_.At(0);
    const uint64_t bytes = range.end - range.begin + 1;
    if (range.begin % sectorSize_ != 0 || bytes % sectorSize_ != 0 || bytes > kCacheBytes) BufferCorrupted();
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(bytes, kCacheBytes - length));
    processor_.ReadSectors(range.begin / sectorSize_, take / sectorSize_, cache_.data + length);
    length += take;
    if (take == bytes) {
      pending_.Remove(0);
      --pendingCount_;
    } else {
      range.begin += take;
    }
  }
  return cache_.data;
}

HFSPlusTransaction::HFSPlusTransaction(FSProcessor& processor, uint32_t sectorSize, uint32_t blhdrSize,
                                       HFSPlusJournalCircularBuffer& circular, Buffer& blockList,
                                       HFSPlusReplayItemsMap& map, bool write)
    : processor_(processor),
      sectorSize_(sectorSize),
      blhdrSize_(blhdrSize),
      circular_(circular),
      blockList_(blockList),
      map_(map),
      write_(write) {
  std::memset(blockList_.data, 0, blhdrSize_);
  circular_.Prepare(blhdrSize_);
  uint32_t length = 0;
  uint64_t sector = 0;
  const uint8_t* data = circular_.Fetch(length, sector, true);
  if (data == nullptr || length < kBlockListChecksummed || !BlockListHeader::ChecksumMatches(data)) BufferCorrupted();
  header_ = BlockListHeader::Parse(data);
  // The entries must lie inside the header's own bytes.
  const uint64_t wanted = kBlockListHeaderBytes + static_cast<uint64_t>(kBlockInfoBytes) * header_.numBlocks;
  if (wanted > blhdrSize_) BufferCorrupted();
  uint64_t copied = 0;
  while (copied < wanted) {
    const uint64_t take = std::min<uint64_t>(length, wanted - copied);
    std::memcpy(blockList_.data + copied, data, static_cast<size_t>(take));
    copied += take;
    if (copied < wanted) {
      data = circular_.Fetch(length, sector, true);
      if (data == nullptr || length == 0) BufferCorrupted();
    }
  }
  circular_.DropPending();
  span_ = blhdrSize_;
  const uint64_t volumeSectors = processor_.FileSystemSize();
  for (uint32_t i = 1; i < header_.numBlocks; ++i) {
    const BlockInfo entry = Entry(i);
    span_ += entry.bsize;
    // A block's home must lie on the volume.
    const uint64_t sectors = (static_cast<uint64_t>(entry.bsize) + sectorSize_ - 1) / sectorSize_;
    if (entry.bnum != kCancelledBlock && (entry.bnum > volumeSectors || sectors > volumeSectors - entry.bnum))
      BufferCorrupted();
  }
}

void HFSPlusTransaction::Replay() {
  uint32_t length = 0;
  uint64_t sector = 0;
  if ((header_.flags & kBlockListFlagCheckBlocks) != 0) {
    for (uint32_t i = 1; i < header_.numBlocks; ++i) {
      const BlockInfo entry = Entry(i);
      circular_.Prepare(entry.bsize);
      if (entry.bnum == kCancelledBlock) continue;
      const uint8_t* data = circular_.Fetch(length, sector, true);
      if (data == nullptr || length != entry.bsize) BufferCorrupted();
      if (JournalChecksum(data, length) != entry.next) {
        broken_ = true;
        return;
      }
    }
    circular_.StepBack(static_cast<uint64_t>(header_.bytesUsed) - blhdrSize_);
  }
  for (uint32_t i = 1; i < header_.numBlocks; ++i) {
    const BlockInfo entry = Entry(i);
    circular_.Prepare(entry.bsize);
    if (entry.bnum == kCancelledBlock) continue;
    uint64_t done = 0;
    while (circular_.HasPending()) {
      const uint8_t* data = circular_.Fetch(length, sector, write_);
      const uint64_t count = length / sectorSize_;
      if (write_)
        processor_.WriteSectors(entry.bnum + done, static_cast<uint32_t>(count), data);
      else
        map_.Add(HFSPlusReplayItem({entry.bnum + done, count}, {sector, count}));
      done += count;
      if (entry.bsize - done * sectorSize_ == 0 && circular_.HasPending()) BufferCorrupted();
    }
  }
}

}  // namespace hfsplus
}  // namespace resizer
