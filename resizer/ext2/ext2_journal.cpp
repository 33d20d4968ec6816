// Reads through the journal's remap table: a block whose newest committed
// copy sits in the journal is read from there, so the volume is seen as it
// will be after the replay without a byte written.
#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/crc.hpp>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/block_remap_disk.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

// Serves volume reads as if the journal had already been replayed, while the volume itself stays
// untouched. ReplayJournal finds the journal through its inode, walks the log once and fills
// journalList_ with pairs of home block and journal block; ReadBlocks then consults that list on
// each read. Raw journal blocks go through ReadJournalBlock instead, which bypasses the list. Once
// the list is complete, the in-memory superblock and group descriptors are refreshed from their
// journaled copies, so the group descriptors must have been read before the replay. The finished
// list also feeds the remap disk, the list of home blocks and the metadata bitmap.
void Ext2fsProcessor::ReadBlocks(uint32_t first, uint32_t count, void* buffer) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // The sum is kept in 64 bits so that a range ending at the top of the 32-bit block space does
  // not wrap to a small number.
  const uint64_t end = static_cast<uint64_t>(first) + count;
  uint64_t block = first;
  while (block < end) {
    const JournalBlockList::Found found = journalList_.FindFrom(static_cast<uint32_t>(block));
    // Everything before the next remapped block can be read in one go. For first 10, count 5 and a
    // single entry for home 12, the passes read 10-11 from the volume, 12 from the journal and
    // 13-14 from the volume.
    const uint64_t direct = found.journal == JournalBlockList::kRevoked || found.home >= end ? end : found.home;
    if (direct > block) {
      ReadSectors(block * sectorsPerBlock_, static_cast<uint32_t>((direct - block) * sectorsPerBlock_), out);
      out += (direct - block) * blockSize_;
      block = direct;
      continue;
    }
    ReadSectors(static_cast<uint64_t>(found.journal) * sectorsPerBlock_, sectorsPerBlock_, out);
    // A data block that itself starts with the journal magic would look like a journal header, so
    // the log stores it with that word altered and a flag; the copy is only right once the magic
    // is put back.
    if (found.escaped != 0) Common::PutBE32(out, journal::kMagic);
    out += blockSize_;
    ++block;
  }
}

// Joins consecutive block numbers into single reads while keeping the output in list order: {7, 8,
// 9, 20} becomes a read of three blocks and a read of one. The buffer must hold count whole
// blocks.
void Ext2fsProcessor::ReadBlockList(const uint32_t* blocks, uint32_t count, void* buffer) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t i = 0;
  while (i < count) {
    uint32_t run = 1;
    while (i + run < count && blocks[i + run] == blocks[i] + run) ++run;
    ReadBlocks(blocks[i], run, out);
    out += static_cast<size_t>(run) * blockSize_;
    i += run;
  }
}

// Reads a block from its literal place on the volume, without the remap table. A journal block
// that overlaps known group metadata is refused; while usedBlocks_ is still unsized, only the
// volume bound is checked. The read is recorded in metadataRead_ if that bitmap is being
// collected.
void Ext2fsProcessor::ReadJournalBlock(uint32_t block, uint8_t* buffer) {
  if (block >= blockCount_ || (block < usedBlocks_.BitCount() && usedBlocks_.Test(block)))
    throw InvalidBlockList(COMMON_LINE_TAG);
  ReadSectors(static_cast<uint64_t>(block) * sectorsPerBlock_, sectorsPerBlock_, buffer);
  if (block < metadataRead_.BitCount()) metadataRead_.Set(block, true);
}

void Ext2fsProcessor::ReadJournalInode(uint8_t* inodeCopy) {
  // The index counts from zero, one below the inode number in the superblock.
  if (journalInodeIndex_ >= inodesCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid journal inode");
  Buffer block;
  AllocateAlignedBuffer(block, blockSize_, std::max<uint32_t>(sectorSize_, 4));
  ReadInode(journalInodeIndex_, block.data, inodeCopy);
}

void Ext2fsProcessor::BuildJournalBlockList(BlockList& list) {
  std::vector<uint8_t> raw(inodeSize_);
  ReadJournalInode(raw.data());
  if (InodeType(raw.data()) != inode::kRegular || InodeLinks(raw.data()) == 0) throw CorruptInode(COMMON_LINE_TAG);
  const uint64_t size = InodeFileSize(raw.data());
  // The journal must be a whole, non-zero number of blocks, and the block count must fit the
  // 32-bit length computed next.
  if (size == 0 || size % blockSize_ != 0 || size / blockSize_ > 0xFFFFFFFFu) throw CorruptInode(COMMON_LINE_TAG);
  const uint32_t length = static_cast<uint32_t>(size / blockSize_);
  LocateInodeBlocks(raw.data(), list);
  // A hole would leave a journal position with no volume block behind it. Blocks mapped beyond the
  // file size are tolerated and cut off, so that the list has exactly one entry per journal
  // position.
  if (!list.IsDense() || list.MappedCount() < length) throw CorruptInode(COMMON_LINE_TAG);
  list.Truncate(length);
}

// Scans the log in a single pass: descriptor and revoke blocks queue pending entries, and a good
// commit block makes them count. Does nothing if the volume needs no recovery or the scan has
// already completed. Journals it cannot interpret fully end in an exception rather than a partial
// view.
void Ext2fsProcessor::ReplayJournal() {
  if (!HasRecoverFeature() || journalReplayed_ != 0) return;
  journalList_.Clear();
  BlockList journal;
  BuildJournalBlockList(journal);
  if (journal.MappedCount() == 0) throw MakeKindRecord(COMMON_LINE_TAG, CorruptInode::kCode - kFacility);
  const uint32_t length = journal.LogicalSize();
  Buffer buffer;
  AllocateAlignedBuffer(buffer, blockSize_, std::max<uint32_t>(sectorSize_, 4));
  uint8_t* block = buffer.data;
  ReadJournalBlock(journal.Lookup(0), block);
  const uint32_t type = JournalBlockType(block);
  if (JournalMagic(block) != journal::kMagic || (type != journal::kSuperblockV1 && type != journal::kSuperblockV2))
    throw UnfinishedTransactions(COMMON_LINE_TAG);
  const bool v2 = type == journal::kSuperblockV2;
  // A version 1 superblock carries no feature words, so they count as zero, which selects short
  // tags and no commit checksums.
  const uint32_t compat = v2 ? Common::GetBE32(block + journal::kSbCompat) : 0;
  const uint32_t incompat = v2 ? Common::GetBE32(block + journal::kSbIncompat) : 0;
  const uint32_t roCompat = v2 ? Common::GetBE32(block + journal::kSbRoCompat) : 0;
  if (v2 && Common::GetBE32(block + journal::kSbUsers) > 1) throw UnfinishedTransactions(COMMON_LINE_TAG);
  // Only the three lowest incompatible bits are accepted. Two of them steer the parsing below; the
  // lowest needs no branch, because revoke blocks are handled whether or not it is set.
  if ((incompat & ~0x7u) != 0 || roCompat != 0 || Common::GetBE32(block + journal::kSbBlockSize) != blockSize_)
    throw UnfinishedTransactions(COMMON_LINE_TAG);
  const uint32_t maxLength = Common::GetBE32(block + journal::kSbMaxLength);
  const uint32_t first = Common::GetBE32(block + journal::kSbFirst);
  // Position 0 holds the journal superblock, so the log area is first to maxLength - 1 and has to
  // lie inside the journal file.
  if (first < 1 || first >= maxLength || maxLength > length) throw UnfinishedTransactions(COMMON_LINE_TAG);
  const uint32_t start = Common::GetBE32(block + journal::kSbStart);
  if (start < first || start >= maxLength) {
    // Nothing logged: the volume is clean as it stands.
    Common::PutLE32(superblock_.data() + sb::kFeatureIncompat,
                    SbWord(sb::kFeatureIncompat) & ~feature::kIncompatRecover);
    return;
  }
  const bool wide = (incompat & 0x2) != 0;
  const bool asynchronous = (incompat & 0x4) != 0;
  const uint32_t tagSize = wide ? 12 : 8;
  const uint32_t revokeSize = wide ? 8 : 4;
  uint32_t expected = Common::GetBE32(block + journal::kSbSequence);
  uint32_t position = start;
  bool badChecksum = false;
  // The volume block of the next journal position, which then advances.
  // A log never holds more blocks than the journal: a scan that goes round
  // it is reading blocks that only look like a log.
  uint64_t taken = 0;
  auto take = [&]() {
    if (position >= length) throw MakeKindRecord(COMMON_LINE_TAG, CorruptInode::kCode - kFacility);
    // One full round is maxLength - first blocks, and the extra one allows for reading the block
    // that ends the log. With first 1 and maxLength 1024, the 1025th call throws.
    if (++taken > uint64_t{maxLength} - first + 1) throw UnfinishedTransactions(COMMON_LINE_TAG);
    const uint32_t at = journal.Lookup(position);
    // The log is circular and wraps to first, not to 0, which keeps the superblock out of the
    // scan.
    position = position + 1 >= maxLength ? first : position + 1;
    return at;
  };
  for (;;) {
    const uint32_t here = take();
    ReadJournalBlock(here, block);
    // This is the normal end of the log: stale or foreign content shows a different magic or
    // sequence number. Entries still pending here belong to a transaction without a commit block
    // and stay uncommitted.
    if (JournalMagic(block) != journal::kMagic || JournalSequence(block) != expected) break;
    const uint32_t kind = JournalBlockType(block);
    if (kind == journal::kDescriptorBlock) {
      // The descriptor block is queued as well, because the commit checksum covers it along with
      // the data blocks it describes.
      journalList_.Add(JournalBlockList::kDescriptor, here, 0);
      // Tags follow the 12-byte header. With 8-byte tags, a first tag without flag 0x2 takes 8
      // bytes plus 16 more, so the second starts at 36; if that one has the flag, the third starts
      // at 44.
      for (uint32_t offset = 12; offset + tagSize <= blockSize_;) {
        const uint32_t home = Common::GetBE32(block + offset);
        const uint32_t flags = Common::GetBE32(block + offset + 4);
        // A home past the volume would be written outside it.
        if ((wide && Common::GetBE32(block + offset + 8) != 0) || home == 0xFFFFFFFF || home >= blockCount_)
          throw UnfinishedTransactions(COMMON_LINE_TAG);
        offset += tagSize;
        if ((flags & 0x2) == 0) {
          if (offset + 16 > blockSize_) break;
          offset += 16;
        }
        // Each tag consumes the next log position. The data block is only located, not read, so
        // the descriptor stays intact in the buffer, and after the last tag the scan stands on the
        // next header.
        journalList_.Add(home, take(), static_cast<uint8_t>(flags & 0x1));
        if ((flags & 0x8) != 0) break;
      }
    } else if (kind == journal::kCommitBlock) {
      // A transaction with a bad checksum is tolerated only as the last one. Another commit after
      // it means the log continues past damaged data.
      if (badChecksum) throw UnfinishedTransactions(COMMON_LINE_TAG);
      bool good = true;
      if ((compat & 0x1) != 0) {
        const uint8_t checksumType = block[12];
        const uint8_t checksumSize = block[13];
        if (!((checksumType == 0 && checksumSize == 0) || (checksumType == 1 && checksumSize == 4)))
          throw UnfinishedTransactions(COMMON_LINE_TAG);
        if (checksumType == 1) {
          const uint32_t stored = Common::GetBE32(block + 16);
          good = TransactionChecksum() == stored;
        }
      }
      if (!good) {
        // With asynchronous commits the commit block may reach the disk before its data, so a
        // mismatch can simply mean an interrupted final transaction. Its entries then stay pending
        // and are never committed.
        if (!asynchronous) throw UnfinishedTransactions(COMMON_LINE_TAG);
        badChecksum = true;
      } else {
        journalList_.CommitPending();
      }
      ++expected;
    } else if (kind == journal::kRevokeBlock) {
      // The stored value is the number of bytes in use, header included, and is capped at the
      // block size. With 4-byte records, 24 means two of them, at 16 and 20.
      const uint32_t end = std::min<uint32_t>(Common::GetBE32(block + 12), blockSize_);
      for (uint32_t offset = 16; offset + revokeSize <= end; offset += revokeSize) {
        // Wide records put the high half first. A block number beyond the volume cannot match any
        // accepted home, so it is skipped here, whereas a descriptor tag with one is an error.
        if (wide && Common::GetBE32(block + offset) != 0) continue;
        const uint32_t revoked = Common::GetBE32(block + offset + (wide ? 4 : 0));
        if (revoked >= blockCount_) continue;
        journalList_.Add(revoked, JournalBlockList::kRevoked, 0);
      }
    } else {
      break;
    }
  }
  journalSuperblockBlock_ = journal.Lookup(0);
  nextJournalSequence_ = expected + 1;
  journalReplayed_ = 1;
  if (journalList_.CommittedCount() == 0) return;
  // The superblock starts at byte 1024, which is block 1 with 1 KiB blocks and block 0 with larger
  // ones.
  const uint32_t superBlock = kSuperblockOffset / blockSize_;
  if (journalList_.FindFrom(superBlock).home == superBlock) ReloadSuperblockFromJournal();
  ReloadGroupDescriptorsFromJournal();
  // The descriptors may just have changed, so a map built from the old ones has to be checked and
  // rebuilt.
  if (usedBlocks_.BitCount() != 0) ValidateGroupDescriptors();
}

// Runs over the pending entries, so it must be called before CommitPending. Blocks are hashed
// exactly as they lie in the journal, with escaped ones left unrestored. Revoke entries have no
// journal block and are skipped.
uint32_t Ext2fsProcessor::TransactionChecksum() {
  // CRC-32 most significant bit first, no final inversion.
  boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> crc;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, blockSize_, std::max<uint32_t>(sectorSize_, 4));
  for (uint32_t i = 0; i < journalList_.PendingCount(); ++i) {
    const uint32_t journal = journalList_.GetPendingJournal(i);
    if (journal == JournalBlockList::kRevoked) continue;
    ReadJournalBlock(journal, buffer.data);
    crc.process_bytes(buffer.data, blockSize_);
  }
  return crc.checksum();
}

// Returns a newly allocated disk on each call. The descriptors are loaded first because the replay
// needs them to find the journal inode.
Fdisk::SimpleDisk* Ext2fsProcessor::CreateJournalReplayDisk() {
  if (journalReplayed_ == 0) {
    ReadGroupDescriptors();
    ReplayJournal();
  }
  return new Ext3BlockRemapDisk(drive_, start_, sectorsPerBlock_, journalList_, journalSuperblockBlock_,
                                nextJournalSequence_);
}

void Ext2fsProcessor::GetJournalBlocks(NumberArray& blocks) {
  ReplayJournal();
  journalList_.ExportHomes(blocks);
}

// Takes over the journaled superblock only if it describes the same volume layout, since members
// derived from the old one are not recomputed. Only the recovery and large-file flags, the
// counters, the orphan head, the label and the volume id may differ.
void Ext2fsProcessor::ReloadSuperblockFromJournal() {
  const uint32_t home = kSuperblockOffset / blockSize_;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, blockSize_, std::max<uint32_t>(sectorSize_, 4));
  ReadBlocks(home, 1, buffer.data);
  const uint8_t* copy = buffer.data + kSuperblockOffset % blockSize_;
  auto word = [&](uint32_t offset) { return Common::GetLE32(copy + offset); };
  const uint32_t revision = SbWord(sb::kRevLevel);
  bool same = Common::GetLE16(copy + sb::kMagic) == kSuperMagic;
  for (const uint32_t offset : {sb::kLogBlockSize, sb::kBlocksCount, sb::kRevLevel, sb::kBlocksPerGroup,
                                sb::kInodesPerGroup, sb::kFirstDataBlock, sb::kInodesCount, sb::kFeatureCompat})
    same = same && word(offset) == SbWord(offset);
  same = same && word(sb::kJournalInum) == journalInodeIndex_ + 1 && word(sb::kJournalDev) == 0 &&
         word(sb::kLogFragSize) == SbWord(sb::kLogBlockSize) && word(sb::kFragsPerGroup) == blocksPerGroup_ &&
         ((word(sb::kFeatureIncompat) ^ SbWord(sb::kFeatureIncompat)) & ~feature::kIncompatRecover) == 0 &&
         ((word(sb::kFeatureRoCompat) ^ SbWord(sb::kFeatureRoCompat)) & ~feature::kRoCompatLargeFile) == 0;
  // These two fields have a meaning only from revision 1 on.
  if (revision >= 1)
    same = same && word(sb::kFirstIno) == SbWord(sb::kFirstIno) &&
           Common::GetLE16(copy + sb::kInodeSize) == SbHalf(sb::kInodeSize);
  if ((word(sb::kFeatureIncompat) & feature::kIncompatMetaBg) != 0)
    same = same && word(sb::kFirstMetaBg) == descriptorBlocks_;
  if (!same) throw UnfinishedTransactions(COMMON_LINE_TAG);
  Common::PutLE32(superblock_.data() + sb::kFeatureIncompat, word(sb::kFeatureIncompat));
  Common::PutLE32(superblock_.data() + sb::kFeatureRoCompat, word(sb::kFeatureRoCompat));
  UpdateFeatureWord();
  const uint32_t lastOrphan = word(sb::kLastOrphan);
  const uint32_t freeInodes = word(sb::kFreeInodesCount);
  const uint32_t freeBlocks = word(sb::kFreeBlocksCount);
  // The counters are checked before use in later subtractions. With 100 inodes and
  // lastReservedInode_ 10, at most 89 may be free.
  if (lastOrphan >= inodesCount_ || freeInodes > inodesCount_ - 1 - lastReservedInode_ || freeBlocks >= blockCount_)
    throw UnfinishedTransactions(COMMON_LINE_TAG);
  Common::PutLE32(superblock_.data() + sb::kLastOrphan, lastOrphan);
  Common::PutLE32(superblock_.data() + sb::kFreeInodesCount, freeInodes);
  Common::PutLE32(superblock_.data() + sb::kFreeBlocksCount, freeBlocks);
  freeInodes_ = freeInodes;
  freeBlocks_ = freeBlocks;
  std::memcpy(superblock_.data() + sb::kVolumeName, copy + sb::kVolumeName, sb::kVolumeNameSize);
  std::memcpy(superblock_.data() + sb::kUuid, copy + sb::kUuid, sizeof volumeId_);
  LoadLabel(copy);
  std::memcpy(volumeId_, copy + sb::kUuid, sizeof volumeId_);
  // Has to come last, as it is computed from the new freeBlocks_ and feature word.
  UpdateUsedDataBlocks();
}

void Ext2fsProcessor::ReloadGroupDescriptorsFromJournal() {
  const uint32_t perBlock = blockSize_ / kDescriptorSize;
  // Inclusive end of the descriptor table: with firstDataBlock_ 1 and two descriptor blocks, the
  // table is blocks 2 and 3.
  const uint64_t classicEnd = uint64_t{firstDataBlock_} + descriptorBlocks_;
  const JournalBlockList::Found first = journalList_.FindFrom(firstDataBlock_ + 1);
  Buffer blocks;
  // At least one block is allocated even without a classic table, because the loop below reuses
  // the buffer for single blocks.
  AllocateAlignedBuffer(blocks, std::max<uint32_t>(descriptorBlocks_, 1) * blockSize_, std::max<uint32_t>(sectorSize_, 4));
  if (first.journal != JournalBlockList::kRevoked && first.home <= classicEnd && descriptorBlocks_ > 0) {
    ReadBlocks(firstDataBlock_ + 1, descriptorBlocks_, blocks.data);
    // The last descriptor block may be only partly used, so the copy stops at the number of
    // groups.
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(perBlock) * descriptorBlocks_, groupCount_);
    std::memcpy(descriptors_.data, blocks.data, static_cast<size_t>(n) * kDescriptorSize);
  }
  // Descriptors beyond the classic table sit one block per perBlock groups, in the first group of
  // each such set, right after its superblock copy if it has one. Only blocks with a journal entry
  // are read again.
  for (uint64_t g = static_cast<uint64_t>(perBlock) * descriptorBlocks_; g < groupCount_; g += perBlock) {
    const uint32_t group = static_cast<uint32_t>(g);
    const uint64_t block = GroupStart(group) + HasSuperblockCopy(group);
    const JournalBlockList::Found found = journalList_.FindFrom(static_cast<uint32_t>(block));
    if (found.journal == JournalBlockList::kRevoked || found.home != block) continue;
    ReadBlocks(static_cast<uint32_t>(block), 1, blocks.data);
    const uint32_t n = std::min<uint32_t>(perBlock, groupCount_ - group);
    std::memcpy(descriptors_.data + static_cast<size_t>(group) * kDescriptorSize, blocks.data,
                static_cast<size_t>(n) * kDescriptorSize);
  }
}

// Hands over the collected bitmap and leaves metadataRead_ empty, so a second call throws until
// collection starts again.
void Ext2fsProcessor::GetMetadataBitmap(Bitmap& bitmap) {
  if (metadataRead_.BitCount() == 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: fs metadata bitmap wasn't collected during GetIncremetalHash()");
  // Metadata that was read through the remap table really came from the journal, so the block
  // holding that copy is marked too.
  for (uint32_t i = 0; i < journalList_.CommittedCount(); ++i) {
    const uint32_t home = journalList_.GetHome(i);
    const uint32_t journal = journalList_.GetJournal(i);
    if (home < metadataRead_.BitCount() && metadataRead_.Test(home) && journal < metadataRead_.BitCount())
      metadataRead_.Set(journal, true);
  }
  bitmap.Reset(0);
  bitmap.Swap(metadataRead_);
}

}  // namespace resizer
