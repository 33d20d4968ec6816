// The pending journal: a remap table of every block that committed
// transactions replace, built without writing, and reads that go through
// it so that the volume is seen as a replay would leave it.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/block_remap_disk.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"
#include "resizer/reiserfs/reiserfs_processor.h"
#include "resizer/reiserfs/reiserfs_structures.h"

namespace resizer {

using namespace reiserfs;

namespace {

constexpr uint32_t kScanBytes = 1u << 17;

}  // namespace

// Reads a description block and its commit block and accepts them when id and length agree. buffer
// must hold two blocks and keeps both for the caller. limit, 0 for none, drops to the id of a
// transaction whose commit does not match; larger ids are then refused, since nothing after an
// unfinished transaction may be applied. transactionLimit_ must be set first.
bool ReiserFSProcessor::CheckJournalTransaction(uint8_t* buffer, uint32_t block, uint32_t& limit,
                                                uint32_t minimumMountId) {
  const uint32_t start = JournalStart();
  ReadSectors(uint64_t{block} * sectorsPerBlock_, sectorsPerBlock_, buffer);
  const uint32_t id = Common::GetLE32(buffer + jd::kTransactionId);
  const uint32_t length = Common::GetLE32(buffer + jd::kLength);
  const uint32_t mount = Common::GetLE32(buffer + jd::kMountId);
  // Block numbers beyond what the description and commit blocks hold
  // would be read past them.
  const uint32_t perBlock = (blockSize_ - 24) / 4;
  if (length == 0 || length > 2 * perBlock) return false;
  if (std::memcmp(buffer + blockSize_ - jd::kMagicFromEnd, kDescriptionMagic, 8) != 0) return false;
  if (limit != 0 && limit < id) return false;
  if (mount < minimumMountId || length > transactionLimit_) return false;
  // The journal is a ring. With 8192 blocks, a description at offset 8190 and length 3, the logged
  // blocks are at 8191, 0 and 1, the commit at 8194 % 8192 = 2 and the next description at 3.
  const uint32_t commit =
      start + static_cast<uint32_t>((uint64_t{block} - start + length + 1) % journalSize_);
  uint8_t* second = buffer + blockSize_;
  ReadSectors(uint64_t{commit} * sectorsPerBlock_, sectorsPerBlock_, second);
  if (Common::GetLE32(second + jc::kTransactionId) == id && Common::GetLE32(second + jc::kLength) == length)
    return true;
  limit = id;
  return false;
}

// Adds one committed transaction to remap_ and moves nextDescriptionOffset_ past it. False ends
// the caller's walk: the block starts no complete transaction, or one with too low an id or of
// another mount.
bool ReiserFSProcessor::ReplayTransaction(uint8_t* buffer, uint32_t block, uint32_t minimumTransactionId,
                                          uint32_t mountId) {
  uint32_t limit = 0;
  if (!CheckJournalTransaction(buffer, block, limit, mountId)) return false;
  const uint32_t id = Common::GetLE32(buffer + jd::kTransactionId);
  const uint32_t length = Common::GetLE32(buffer + jd::kLength);
  if (id < minimumTransactionId || Common::GetLE32(buffer + jd::kMountId) != mountId) return false;
  const uint32_t start = JournalStart();
  const uint32_t perBlock = (blockSize_ - 24) / 4;
  const uint8_t* commit = buffer + blockSize_;
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t journalBlock =
        start + static_cast<uint32_t>((uint64_t{block} - start + 1 + i) % journalSize_);
    // The list of homes runs on from the description into the commit block; with 4096-byte blocks
    // the first 1018 are in the description.
    const uint32_t home = i < perBlock ? Common::GetLE32(buffer + jd::kRealBlocks + 4 * i)
                                       : Common::GetLE32(commit + jc::kRealBlocks + 4 * (i - perBlock));
    // A home must lie in the volume and outside the journal, whose header block at start +
    // journalSize_ is included; a replay would otherwise write over the log.
    if (home >= blockCount_ || (home >= start && home <= start + journalSize_))
      throw UnfinishedTransactions(COMMON_LINE_TAG);
    remap_.Add(home, journalBlock, 0);
  }
  nextDescriptionOffset_ = static_cast<uint32_t>((uint64_t{block} - start + length + 2) % journalSize_);
  lastTransactionId_ = id;
  return true;
}

// Does its work once, guarded by stage_. The journal header tells where to begin if its fields are
// usable; otherwise the whole journal is scanned for the lowest transaction id. The walk from
// there fills remap_.
void ReiserFSProcessor::ReplayJournal() {
  if (stage_ >= kJournalReplayed) return;
  remap_.Clear();
  Buffer buffer;
  AllocateAlignedBuffer(buffer, 2 * blockSize_, Alignment());
  const uint32_t start = JournalStart();
  const uint32_t end = start + journalSize_;
  ReadSectors(uint64_t{end} * sectorsPerBlock_, sectorsPerBlock_, buffer.data);
  const uint32_t lastFlushed = Common::GetLE32(buffer.data + jh::kLastFlushed);
  const uint32_t firstUnflushed = Common::GetLE32(buffer.data + jh::kFirstUnflushed);
  const uint32_t headerMount = Common::GetLE32(buffer.data + jh::kMountId);
  const uint32_t maxTransaction = Common::GetLE32(buffer.data + jh::kMaxTransaction);
  transactionLimit_ = maxTransaction != 0 ? maxTransaction : kDefaultTransactionLimit;

  uint32_t startBlock = start;
  uint32_t minimumId = 0;
  uint32_t mountId = 0;
  if (firstUnflushed != 0 && firstUnflushed < journalSize_ && lastFlushed != 0) {
    nextDescriptionOffset_ = firstUnflushed;
    lastTransactionId_ = lastFlushed;
    startBlock = start + firstUnflushed;
    mountId = headerMount;
    uint32_t limit = 0;
    // Without a complete transaction at that place minimumId stays 0 and nothing is replayed.
    if (CheckJournalTransaction(buffer.data, startBlock, limit, 0)) minimumId = lastFlushed + 1;
  } else {
    // Lowest mount id the scan accepts. The first transaction found replaces it, and after that it
    // only rises, which shuts out older mounts met later.
    mountId = 9;
    uint32_t limit = 0;
    bool found = false;
    // The journal is read ahead in large runs; only a block that carries
    // the description magic and a length is read again and checked.
    const uint32_t ahead = std::max<uint32_t>(1, kScanBytes / blockSize_);
    Buffer run;
    AllocateAlignedBuffer(run, ahead * blockSize_, Alignment());
    uint64_t runFirst = 0, runEnd = 0;
    for (uint64_t block = start; block < end;) {
      const uint32_t b = static_cast<uint32_t>(block);
      if (block < runFirst || block >= runEnd) {
        runFirst = block;
        runEnd = std::min<uint64_t>(end, block + ahead);
        ReadSectors(block * sectorsPerBlock_, static_cast<uint32_t>(runEnd - block) * sectorsPerBlock_, run.data);
      }
      const uint8_t* candidate = run.data + (block - runFirst) * blockSize_;
      if (Common::GetLE32(candidate + jd::kLength) == 0 ||
          std::memcmp(candidate + blockSize_ - jd::kMagicFromEnd, kDescriptionMagic, 8) != 0 ||
          !CheckJournalTransaction(buffer.data, b, limit, mountId)) {
        ++block;
        continue;
      }
      const uint32_t id = Common::GetLE32(buffer.data + jd::kTransactionId);
      const uint32_t length = Common::GetLE32(buffer.data + jd::kLength);
      const uint32_t mount = Common::GetLE32(buffer.data + jd::kMountId);
      if (!found || id < minimumId) {
        startBlock = b;
        minimumId = id;
      }
      if (!found || mount > mountId) mountId = mount;
      found = true;
      // Steps over description, logged blocks and commit, so that logged contents are not tried as
      // descriptions. For a transaction that wraps, this passes end and stops the scan.
      block += uint64_t{length} + 2;
    }
  }

  if (minimumId != 0) {
    // The walk must come back to where it began; spans that add up to more
    // than the journal without doing so are a cycle that skips the start.
    uint64_t span = 0;
    uint32_t block = startBlock;
    // minimumId stays fixed, so leftovers of an earlier lap, with smaller ids, end the walk. The
    // buffer still holds the description afterwards, which gives the length added to span.
    while (ReplayTransaction(buffer.data, block, minimumId, mountId)) {
      span += uint64_t{Common::GetLE32(buffer.data + jd::kLength)} + 2;
      block = start + nextDescriptionOffset_;
      if (block == startBlock) break;
      if (span > journalSize_) throw UnfinishedTransactions(COMMON_LINE_TAG);
    }
  }
  mountId_ = mountId + 1;
  // ReadBlocks goes by the committed entries, so this has to come before the superblock is read
  // through the table.
  remap_.CommitPending();

  // FindFrom gives the first entry at or after a block, so its home has to be compared. If the log
  // does not replace the superblock, the values already held stand.
  const JournalBlockList::Found found = remap_.FindFrom(superblockBlock_);
  if (found.home != superblockBlock_) {
    stage_ = kJournalReplayed;
    return;
  }
  ReadBlocks(superblockBlock_, 1, buffer.data);
  // stage_ is set only after this check, so after a throw the next call starts over with a cleared
  // table.
  CheckReplayedSuperblock(buffer.data);
  stage_ = kJournalReplayed;
}

// Takes label, volume id, root and free count from the logged superblock, but demands the block
// size, block count and journal place already in use.
void ReiserFSProcessor::CheckReplayedSuperblock(const uint8_t* b) {
  const uint16_t version = Common::GetLE16(b + sb::kVersion);
  if (oldFormat_) {
    if (std::memcmp(b + sb::kMagic, kMagic35, 8) != 0 || version != 0) throw UnfinishedTransactions(COMMON_LINE_TAG);
  } else {
    if (std::memcmp(b + sb::kMagic, kMagic36, 9) != 0 || (version & 0xFFFD) != 0)
      throw UnfinishedTransactions(COMMON_LINE_TAG);
    LabelFromUtf8(label_, reinterpret_cast<const char*>(b + sb::kLabel), LabelLength(b + sb::kLabel));
    std::memcpy(volumeId_, b + sb::kUuid, sizeof volumeId_);
  }
  rootBlock_ = Common::GetLE32(b + sb::kRootBlock);
  freeBlocks_ = 0;
  const uint32_t bits = BitsPerBitmap();
  const uint32_t oidMax = Common::GetLE16(b + sb::kOidMaxSize);
  const uint32_t oidCurrent = Common::GetLE16(b + sb::kOidCurrentSize);
  const uint32_t oidLimit = (blockSize_ - (oldFormat_ ? kOldStyleSuperblockBytes : kSuperblockReadBytes)) / 4;
  const uint32_t free = Common::GetLE32(b + sb::kFreeBlocks);
  // A root at a multiple of bits would lie on a bitmap block. The free count is added to the
  // bitmaps in 64 bits, so a huge value cannot wrap and pass.
  if (Common::GetLE16(b + sb::kBlockSize) != blockSize_ || Common::GetLE32(b + sb::kJournalFirst) != JournalStart() ||
      oidMax > oidLimit || oidMax < oidCurrent || Common::GetLE32(b + sb::kBlockCount) != blockCount_ ||
      Common::GetLE32(b + sb::kJournalSize) != journalSize_ ||
      Common::GetLE16(b + sb::kBitmapCount) != BitmapCount() || rootBlock_ < metadataEnd_ ||
      rootBlock_ >= blockCount_ || rootBlock_ % bits == 0 || uint64_t{free} + BitmapCount() >= blockCount_)
    throw UnfinishedTransactions(COMMON_LINE_TAG);
  freeBlocks_ = free;
}

// Reads a range as a replay would leave it. For blocks 10 to 14 with 12 logged at block 500, it
// reads 10 and 11, then 500 into the third slot, then 13 and 14. A count of 0 reads nothing.
void ReiserFSProcessor::ReadBlocks(uint32_t first, uint32_t count, uint8_t* buffer) {
  uint32_t block = first;
  const uint64_t end = uint64_t{first} + count;
  while (block < end) {
    const JournalBlockList::Found found = remap_.CommittedCount() == 0
                                              ? JournalBlockList::Found{JournalBlockList::kRevoked, 0, 0}
                                              : remap_.FindFrom(block);
    uint8_t* slot = buffer + uint64_t{block - first} * blockSize_;
    if (found.journal == JournalBlockList::kRevoked || found.home >= end) {
      ReadSectors(uint64_t{block} * sectorsPerBlock_, static_cast<uint32_t>(end - block) * sectorsPerBlock_, slot);
      return;
    }
    if (found.home > block) {
      ReadSectors(uint64_t{block} * sectorsPerBlock_, (found.home - block) * sectorsPerBlock_, slot);
      slot = buffer + uint64_t{found.home - first} * blockSize_;
    }
    ReadSectors(uint64_t{found.journal} * sectorsPerBlock_, sectorsPerBlock_, slot);
    block = found.home + 1;
  }
}

// Joins neighbours into one read: 5, 6, 7, 20 becomes a run of three and a run of one. The buffer
// follows the list, so unsorted or repeated numbers only cost more reads.
void ReiserFSProcessor::ReadBlockList(const uint32_t* blocks, uint32_t count, uint8_t* buffer) {
  for (uint32_t i = 0; i < count;) {
    uint32_t k = 1;
    while (i + k < count && blocks[i + k] == blocks[i + k - 1] + 1) ++k;
    ReadBlocks(blocks[i], k, buffer + uint64_t{i} * blockSize_);
    i += k;
  }
}

void ReiserFSProcessor::GetJournalBlocks(NumberArray& blocks) {
  ReplayJournal();
  remap_.ExportHomes(blocks);
}

// Null means that there is nothing to replay; otherwise the caller receives a newly allocated
// disk.
Fdisk::SimpleDisk* ReiserFSProcessor::CreateJournalReplayDisk() {
  ReplayJournal();
  if (remap_.CommittedCount() == 0) return nullptr;
  return new BlockRemapDisk(drive_, start_, sectorsPerBlock_, remap_);
}

}  // namespace resizer
