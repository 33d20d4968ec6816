/*
 * Overlays the committed journal copies of a volume's blocks on an inner disk. Reads are split so
 * that remapped blocks come from their journal place and the rest straight from the inner disk.
 * Writing home copies the blocks in chunks, flushes, and only then empties the list; the ext3
 * device goes on to mark the journal empty and clear the volume's recovery flag, in that order.
 * Inner failures travel as exceptions and become returned errors in IoOp and WriteBlocksHome.
 */
#include "resizer/ext2/block_remap_disk.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

namespace {

// Upper bound of the copy buffer in MoveHome, which still takes one whole block if a block is
// larger.
constexpr uint32_t kMoveBytes = 0x400000;

}  // namespace

BlockRemapDisk::BlockRemapDisk(Fdisk::SimpleDisk* inner, uint64_t start, uint32_t sectorsPerBlock,
                               JournalBlockList& list)
    : sectorsPerBlock_(sectorsPerBlock), start_(start), inner_(inner) {
  // The swap leaves the caller with this object's fresh, empty list.
  list_.Swap(list);
  Fdisk::Locus locus = *inner->GetMaxLocus();
  // The highest sector number serves as the track length; at least 1 keeps the division below from
  // failing on a zero geometry.
  const uint64_t track = std::max<uint64_t>(locus.sector, 1);
  locus.cylinder = inner->GetMaxAbsSector() / (uint64_t{locus.head} + 1) / track;
  SetGeometry(inner->GetSectorSize(), inner->GetMaxAbsSector(), locus);
}

void BlockRemapDisk::ReadInner(uint64_t first, void* buffer, uint64_t count) {
  const Common::Error error = inner_->IoOp(Fdisk::DiskOp::Read, first, buffer, count);
  if (error.Failed()) throw ReadError(COMMON_LINE_TAG, error);
}

void BlockRemapDisk::WriteInner(uint64_t first, const void* buffer, uint64_t count) {
  const Common::Error error = inner_->IoOp(Fdisk::DiskOp::Write, first, const_cast<void*>(buffer), count);
  if (error.Failed()) throw WriteError(COMMON_LINE_TAG, error);
}

void BlockRemapDisk::Read(uint64_t first, void* buffer, uint64_t count) {
  // Callers pass absolute sectors, while the list counts blocks from the volume's start, so a
  // sector before it has no block number.
  if (first < start_) ThrowInternal(COMMON_LINE_TAG, "Internal error: read outside of partition");
  const uint32_t spb = sectorsPerBlock_;
  const uint32_t sectorSize = GetSectorSize();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t at = first - start_;
  const uint64_t end = at + count;
  while (at < end) {
    const uint64_t block = at / spb;
    // The list is keyed by 32-bit block numbers, so a block beyond them cannot be remapped and is
    // treated as having no entry.
    const JournalBlockList::Found found =
        block > 0xFFFFFFFFu ? JournalBlockList::Found{JournalBlockList::kRevoked, JournalBlockList::kRevoked, 0}
                            : list_.FindFrom(static_cast<uint32_t>(block));
    const uint64_t homeStart = found.journal == JournalBlockList::kRevoked ? end : uint64_t{found.home} * spb;
    if (homeStart >= end || found.journal == JournalBlockList::kRevoked) {
      ReadInner(start_ + at, out, end - at);
      return;
    }
    // The entry found may lie ahead, and the gap up to it is read in one piece. With 8 sectors per
    // block, a read at 20 and an entry for block 3, sectors 20 to 23 come from the inner disk and
    // the journal copy takes over at 24.
    if (homeStart > at) {
      ReadInner(start_ + at, out, homeStart - at);
      out += (homeStart - at) * sectorSize;
      at = homeStart;
    }
    const uint64_t offset = at - homeStart;
    // Never past the end of this block or of the request: at sector 26 of home block 3, with 8
    // sectors per block, offset is 2 and at most 6 sectors follow.
    const uint64_t n = std::min<uint64_t>(end, homeStart + spb) - at;
    const uint64_t journalStart = start_ + uint64_t{found.journal} * spb;
    if (found.escaped == 0) {
      ReadInner(journalStart + offset, out, n);
    } else if (offset == 0 && n == spb) {
      ReadInner(journalStart, out, spb);
      UnescapeBlock(out);
    } else {
      Buffer scratch;
      // A partial read of an escaped block goes through a scratch block, since the restored bytes
      // may or may not lie in the part asked for.
      AllocateAlignedBuffer(scratch, spb * sectorSize, std::max<uint32_t>(sectorSize, 4));
      ReadInner(journalStart, scratch.data, spb);
      UnescapeBlock(scratch.data);
      std::memcpy(out, scratch.data + offset * sectorSize, n * sectorSize);
    }
    out += n * sectorSize;
    at += n;
  }
}

Common::Error BlockRemapDisk::IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  try {
    // Thrown inside the try, so a write or other operation comes back as an error and nothing
    // reaches the inner disk.
    if (op != Fdisk::DiskOp::Read) ThrowInternal(COMMON_LINE_TAG, "Internal error: unsupported operation");
    Read(first, buffer, count);
    return Common::NoError;
  } catch (const Common::Error& error) {
    return error;
  }
}

void BlockRemapDisk::Barrier() {
  const Common::Error error = Fdisk::FlushWrites(*inner_);
  if (error.Failed()) throw WriteError(COMMON_LINE_TAG, error);
}

void BlockRemapDisk::MoveHome() {
  const uint32_t total = list_.CommittedCount();
  if (total == 0) return;
  const uint32_t sectorSize = GetSectorSize();
  const uint32_t blockBytes = sectorsPerBlock_ * sectorSize;
  // Blocks of 4096 bytes give chunks of up to 1024 blocks.
  const uint32_t chunk = std::max<uint32_t>(1, std::min<uint32_t>(total, kMoveBytes / blockBytes));
  Buffer buffer;
  AllocateAlignedBuffer(buffer, chunk * blockBytes, std::max<uint32_t>(sectorSize, 4));
  for (uint32_t first = 0; first < total; first += chunk) {
    const uint32_t n = std::min(chunk, total - first);
    // Consecutive journal blocks in one read, consecutive homes in one write.
    for (uint32_t i = 0; i < n;) {
      // Journal blocks 100, 101, 102, 200 take two reads, of three blocks and of one. Each block
      // lands at its list position in the buffer, so the home runs can be formed independently
      // below.
      uint32_t run = 1;
      while (i + run < n && list_.GetJournal(first + i + run) == list_.GetJournal(first + i) + run) ++run;
      ReadInner(start_ + uint64_t{list_.GetJournal(first + i)} * sectorsPerBlock_,
                buffer.data + size_t{i} * blockBytes, uint64_t{run} * sectorsPerBlock_);
      i += run;
    }
    // Escaped copies must be restored before the write, or the home block would keep the altered
    // first bytes.
    for (uint32_t i = 0; i < n; ++i)
      if (list_.IsEscaped(first + i) != 0) UnescapeBlock(buffer.data + size_t{i} * blockBytes);
    for (uint32_t i = 0; i < n;) {
      uint32_t run = 1;
      while (i + run < n && list_.GetHome(first + i + run) == list_.GetHome(first + i) + run) ++run;
      WriteInner(start_ + uint64_t{list_.GetHome(first + i)} * sectorsPerBlock_, buffer.data + size_t{i} * blockBytes,
                 uint64_t{run} * sectorsPerBlock_);
      i += run;
    }
  }
  // The copies are home for good before anything says the journal is empty.
  Barrier();
  // Cleared last: if a read, write or flush above throws, the list is still whole and reads keep
  // coming from the journal copies.
  list_.Clear();
}

Common::Error BlockRemapDisk::WriteBlocksHome() {
  try {
    MoveHome();
    return Common::NoError;
  } catch (const Common::Error& error) {
    return error;
  }
}

void BlockRemapDisk::UnescapeBlock(uint8_t*) {
  // This class knows no journal format, so an escaped copy fails the read or move that meets it
  // unless a derived class overrides this.
  ThrowInternal(COMMON_LINE_TAG, "Internal error: escaped journal blocks are not supported");
}

Ext3BlockRemapDisk::Ext3BlockRemapDisk(Fdisk::SimpleDisk* inner, uint64_t start, uint32_t sectorsPerBlock,
                                       JournalBlockList& list, uint32_t journalSuperblockBlock, uint32_t nextSequence)
    : BlockRemapDisk(inner, start, sectorsPerBlock, list),
      journalSuperblockBlock_(journalSuperblockBlock),
      nextSequence_(nextSequence) {}

// The journal stores a block that begins with its own magic number with those bytes zeroed, lest
// it pass for a journal header; the value is put back in the journal's big-endian order.
void Ext3BlockRemapDisk::UnescapeBlock(uint8_t* block) { Common::PutBE32(block, journal::kMagic); }

Common::Error Ext3BlockRemapDisk::WriteBlocksHome() {
  const Common::Error moved = BlockRemapDisk::WriteBlocksHome();
  // With blocks not yet home, the journal must keep its contents and the volume its recovery flag,
  // so nothing further is touched.
  if (moved.Failed()) return moved;
  try {
    const uint32_t sectorSize = GetSectorSize();
    Buffer buffer;
    AllocateAlignedBuffer(buffer, std::max<uint32_t>(sectorSize, 2048), std::max<uint32_t>(sectorSize, 4));
    // Block 0 stands for no journal superblock to update; the volume's flag is still cleared
    // below.
    if (journalSuperblockBlock_ != 0) {
      const uint64_t sector = start_ + uint64_t{journalSuperblockBlock_} * sectorsPerBlock_;
      ReadInner(sector, buffer.data, 1);
      const uint32_t type = JournalBlockType(buffer.data);
      if (JournalMagic(buffer.data) != journal::kMagic ||
          (type != journal::kSuperblockV1 && type != journal::kSuperblockV2))
        ThrowInternal(COMMON_LINE_TAG, "Internal error: journal superblock got corrupted");
      // A start of 0 marks the journal empty, and the sequence number tells it where to go on.
      Common::PutBE32(buffer.data + journal::kSbStart, 0);
      Common::PutBE32(buffer.data + journal::kSbSequence, nextSequence_);
      WriteInner(sector, buffer.data, 1);
      Barrier();
    }
    // The journal is empty before the primary superblock says so.
    const uint64_t sectors = 2047 / sectorSize + 1;
    // Read only now because the replay may itself have rewritten this block; an earlier copy would
    // undo that when written back.
    ReadInner(start_, buffer.data, sectors);
    if (Common::GetLE16(buffer.data + kSuperblockOffset + sb::kMagic) != kSuperMagic)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: superblock got corrupted");
    // The field is little-endian and the flag lies in its lowest byte, so changing one byte is
    // enough.
    buffer.data[kSuperblockOffset + sb::kFeatureIncompat] &= static_cast<uint8_t>(~feature::kIncompatRecover);
    WriteInner(start_, buffer.data, sectors);
    Barrier();
    return Common::NoError;
  } catch (const Common::Error& error) {
    return error;
  }
}

}  // namespace resizer
