/*
 * Builds a journaled volume image in memory. The constructor prepares the caller's buffer,
 * AddTransaction writes at end_ and moves it on, and Finish stores start_ and end_ in the journal
 * header, so it comes after the last transaction. Journal fields are little-endian, the volume
 * header and info block big-endian.
 */
#include "tests/resizer/hfsplus/support/hfsplus_journal_writer.h"

#include <cstring>
#include <stdexcept>

#include "tests/resizer/hfsplus/support/hfsplus_checker.h"

namespace HfsChecker {

namespace {

void PutLe(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutBe64(uint8_t* p, uint64_t v) {
  PutBe32(p, static_cast<uint32_t>(v >> 32));
  PutBe32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace

// The complement is taken last: bytes 01 02 give 0x1, then 0x100 ^ 0x3 = 0x103, returned as
// 0xFFFFFEFC; no bytes give 0xFFFFFFFF.
uint32_t JournalSum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = (sum << 8) ^ (sum + data[i]);
  return ~sum;
}

JournalWriter::JournalWriter(std::vector<uint8_t>& volume, uint64_t volumeBytes, uint32_t infoBlock,
                             uint64_t journalOffset, uint64_t journalBytes, uint32_t sectorSize, uint32_t blhdrSize,
                             uint64_t startAt)
    : volume_(volume), offset_(journalOffset), size_(journalBytes), sectorSize_(sectorSize), blhdrSize_(blhdrSize) {
  volume_.resize(volumeBytes, 0);
  // Taken after the resize, which may move the buffer. The block size must already be in this
  // header.
  uint8_t* header = volume_.data() + 1024;
  const uint32_t blockSize = Be32(header + 40);
  PutBe32(header + 44, static_cast<uint32_t>(volumeBytes / blockSize));
  PutBe32(header + 4, Be32(header + 4) | 0x2000);
  PutBe32(header + 12, infoBlock);
  uint8_t* info = volume_.data() + static_cast<uint64_t>(infoBlock) * blockSize;
  std::memset(info, 0, 180);
  PutBe32(info, 1);
  PutBe64(info + 36, journalOffset);
  PutBe64(info + 44, journalBytes);
  // Equal start and end mean an empty journal.
  start_ = end_ = startAt != 0 ? startAt : sectorSize;
  original_ = volume_;
}

// The journal's first sector holds its header, so positions wrap to sectorSize_, not 0: with
// 512-byte sectors and size_ 8192, position 8192 lands at 512.
void JournalWriter::PutCircular(uint64_t at, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    uint64_t position = at + i;
    while (position >= size_) position -= size_ - sectorSize_;
    volume_[offset_ + position] = data[i];
  }
}

// The counts include the reserved entry at byte 16, so the first block's entry lies at 32. The
// caller must keep 16 * (blocks + 2) within blhdrSize_, and all transactions together within the
// circular area.
void JournalWriter::AddTransaction(const std::vector<JournalBlock>& blocks, bool checked, uint32_t spoilBlock) {
  std::vector<uint8_t> list(blhdrSize_, 0);
  uint64_t used = blhdrSize_;
  for (const JournalBlock& block : blocks) used += block.data.size();
  PutLe(list.data(), blocks.size() + 1, 2);
  PutLe(list.data() + 2, blocks.size() + 1, 2);
  PutLe(list.data() + 4, used, 4);
  PutLe(list.data() + 12, checked ? 1 : 0, 4);
  for (size_t i = 0; i < blocks.size(); ++i) {
    uint8_t* entry = list.data() + 16 + 16 * (i + 1);
    PutLe(entry, blocks[i].sector, 8);
    PutLe(entry + 8, blocks[i].data.size(), 4);
    uint32_t sum = checked ? JournalSum(blocks[i].data.data(), blocks[i].data.size()) : 0;
    if (spoilBlock == i + 1) sum ^= 1;
    PutLe(entry + 12, sum, 4);
  }
  // Covers the first 32 bytes with its own field still zero, so it must follow the fields above.
  PutLe(list.data() + 8, JournalSum(list.data(), 32), 4);
  uint64_t at = end_;
  PutCircular(at, list.data(), list.size());
  at += list.size();
  for (const JournalBlock& block : blocks) {
    PutCircular(at, block.data.data(), block.data.size());
    at += block.data.size();
  }
  while (at >= size_) at -= size_ - sectorSize_;
  end_ = at;
  // Stays set: later transactions still reach the journal but not applied_, as replay stops here.
  if (spoilBlock != 0) broken_ = true;
  if (!broken_)
    for (const JournalBlock& block : blocks) applied_.push_back(block);
}

void JournalWriter::Finish() {
  uint8_t* h = volume_.data() + offset_;
  std::memset(h, 0, 44);
  PutLe(h, 0x4A4E4C78, 4);
  PutLe(h + 4, 0x12345678, 4);
  PutLe(h + 8, start_, 8);
  PutLe(h + 16, end_, 8);
  PutLe(h + 24, size_, 8);
  PutLe(h + 32, blhdrSize_, 4);
  PutLe(h + 40, sectorSize_, 4);
  // Summed last, over all 44 bytes with this field still zero from the memset.
  PutLe(h + 36, JournalSum(h, 44), 4);
}

std::vector<uint8_t> JournalWriter::Replayed() const {
  std::vector<uint8_t> replayed = volume_;
  for (const JournalBlock& block : applied_) {
    // Cancelled blocks take up journal space but change nothing on the volume.
    if (block.sector == ~0ull) continue;
    const uint64_t at = block.sector * sectorSize_;
    if (at + block.data.size() > replayed.size()) throw std::runtime_error("journaled block outside the volume");
    std::memcpy(replayed.data() + at, block.data.data(), block.data.size());
  }
  return replayed;
}

}  // namespace HfsChecker
