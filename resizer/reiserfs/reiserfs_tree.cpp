// The block bitmaps read through the journal, and the tree walk that
// proves every used data block is referenced exactly once, counting files
// by type on the way. The walk's bookkeeping is indexed by rank, one bit
// per used data block.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/reiserfs/reiserfs_processor.h"
#include "resizer/reiserfs/reiserfs_structures.h"

namespace resizer {

using namespace reiserfs;

// Loads the volume's block bitmaps into used_, then walks the tree from the root to check them
// against the references found there and to fill the file counts, or takes those counts from
// values the caller already has. stage_ records how far the work has come, so finished steps are
// not repeated. After loading, the metadata and bitmap blocks are cleared from used_, because a
// rank is a position among its set bits; pointerNodes_ and reached_ are indexed by rank and hold
// good only while used_ stays unchanged. GetBitmap marks those blocks again before it hands the
// map out.
void ReiserFSProcessor::MarkMetadataBlocks(bool value) {
  used_.SetRange(0, std::min(metadataEnd_, used_.BitCount()), value);
  const uint32_t bits = BitsPerBitmap();
  for (uint64_t p = bits; p < blockCount_ && p < used_.BitCount(); p += bits) used_.Set(static_cast<uint32_t>(p), value);
}

void ReiserFSProcessor::ReadBitmaps() {
  if (stage_ > kJournalReplayed) return;
  ReplayJournal();
  used_.Reset(blockCount_);
  counter_.reset();
  const uint32_t bits = BitsPerBitmap();
  Buffer block;
  AllocateAlignedBuffer(block, blockSize_, Alignment());
  uint32_t set = 0;
  for (uint64_t k = 0; k * bits < blockCount_; ++k) {
    const uint32_t first = static_cast<uint32_t>(k * bits);
    // Bitmap k is stored in the first block of the group it describes, except the first, which
    // follows the superblock. With 32768 bits per bitmap, k = 2 is read from block 65536.
    ReadBlocks(k == 0 ? superblockBlock_ + 1 : first, 1, block.data);
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(blockCount_, uint64_t{first} + bits));
    // Whole bytes are copied a word at a time; a zero word is left unwritten
    // so that the map's clear pages stay untouched. The bits of a last part
    // byte past the volume's end must not be taken.
    const uint32_t wholeBytes = (end - first) >> 3;
    uint8_t* to = used_.Bytes() + (first >> 3);
    uint32_t i = 0;
    for (; i + 8 <= wholeBytes; i += 8) {
      uint64_t word;
      std::memcpy(&word, block.data + i, sizeof word);
      if (word != 0) std::memcpy(to + i, &word, sizeof word);
    }
    for (; i < wholeBytes; ++i)
      if (block.data[i] != 0) to[i] = block.data[i];
    for (uint32_t b = first + (wholeBytes << 3); b < end; ++b)
      if ((block.data[(b - first) >> 3] >> ((b - first) & 7)) & 1) used_.Set(b, true);
    set += CountBitsInRange(block.data, 0, end - first);
    // The first bitmap must mark the whole metadata head as used, and each later one the block it
    // is stored in.
    if (k == 0) {
      if (CountBitsInRange(used_.Bytes(), 0, metadataEnd_) != metadataEnd_) throw CorruptBlockBitmap(COMMON_LINE_TAG);
    } else if (!used_.Test(first)) {
      throw CorruptBlockBitmap(COMMON_LINE_TAG);
    }
  }
  freeBlocks_ = blockCount_ - set;
  countedSectors_ = uint64_t{set} * sectorsPerBlock_;
  // Clearing comes after the checks above, which need these bits set, and before the root test,
  // which thereby also refuses a root inside the metadata.
  MarkMetadataBlocks(false);
  if (!used_.Test(rootBlock_)) throw CorruptBlockBitmap(COMMON_LINE_TAG);
  stage_ = kBitmapsRead;
}

void ReiserFSProcessor::BuildRankCounter() {
  counter_.reset(new BitmapCounter(used_));
  counter_->Build();
}

// The rank is the number of used data blocks below this one: with blocks 5, 7 and 9 used, block 7
// has rank 1. A clear block would get the rank of the next used one, so used_ has to be tested
// first.
uint32_t ReiserFSProcessor::RankOf(uint32_t block) const { return counter_->CountSetBits(0, block); }

uint32_t ReiserFSProcessor::BlockOfRank(uint32_t rank) const {
  const uint32_t block = counter_->FindNthSetBit(0, rank, used_.BitCount());
  if (block == BitmapCounter::kNone) ThrowInternal(COMMON_LINE_TAG, "Internal error: rank beyond the used blocks");
  return block;
}

void ReiserFSProcessor::WalkTree() {
  if (stage_ == kTreeWalked) return;
  ReadBitmaps();
  // An earlier walk that threw, or ReadControlStructures, may have left values here, and the walk
  // only adds to them.
  files_ = 0;
  directories_ = 0;
  usefulInformation_ = 0;
  std::fill(std::begin(statistics_), std::end(statistics_), 0u);
  BuildRankCounter();

  // The first bitmap block lies inside the metadata head and is subtracted twice, hence the + 1.
  // With 100000 blocks, 4 bitmaps, 50000 free and a head of 8211, 41786 data blocks remain.
  const uint64_t dataBlocks = uint64_t{blockCount_} - BitmapCount() - freeBlocks_ - metadataEnd_ + 1;
  const uint32_t u = static_cast<uint32_t>(dataBlocks);
  usedExtentEnd_ = u == 0 ? 0 : BlockOfRank(u - 1) + 1;
  pointerNodes_.Reset(u);
  reached_.Reset(u);
  // pointerNodes_ marks tree nodes, reached_ the blocks already collected for reading or named as
  // file data. A rank in the first but not the second is a node waiting to be read; the root
  // starts the walk.
  pointerNodes_.Set(RankOf(rootBlock_), true);

  const uint32_t n = std::max<uint32_t>(kBatchBytes / (blockSize_ + 4), 1);
  Buffer batch;
  AllocateAlignedBuffer(batch, n * (blockSize_ + 4), Alignment());
  uint32_t* list = reinterpret_cast<uint32_t*>(batch.data + uint64_t{n} * blockSize_);
  // Each pass gathers waiting nodes in ascending block order; the children they name wait for a
  // later pass. The loop ends when a pass finds none.
  for (;;) {
    uint32_t collected = 0;
    // Ranks already reached are passed over in whole words, so the scans
    // of all batches together stay near one pass over the bitmaps.
    for (uint32_t r = 0; collected < n && r < u; ++r) {
      if ((r & 7) == 0 && r + 8 <= u &&
          (pointerNodes_.Bytes()[r >> 3] & static_cast<uint8_t>(~reached_.Bytes()[r >> 3])) == 0) {
        r += 7;
        continue;
      }
      if (pointerNodes_.Test(r) && !reached_.Test(r)) {
        list[collected++] = BlockOfRank(r);
        reached_.Set(r, true);
      }
    }
    if (collected == 0) break;
    ReadBlockList(list, collected, batch.data);
    // A leaf without block pointers loses its mark, so pointerNodes_ ends up with just the nodes
    // that hold references. The leaf stays in reached_, so a second reference to it is still
    // refused.
    for (uint32_t i = 0; i < collected; ++i)
      if (!ProcessNode(batch.data + uint64_t{i} * blockSize_, false)) pointerNodes_.Set(RankOf(list[i]), false);
  }
  const uint32_t missing = FindNthClearBit(reached_, 0, 0, u);
  if (missing == BitmapCounter::kNone || missing >= u) {
    reached_.Reset(0);
    stage_ = kTreeWalked;
    return;
  }
  if (pointerNodes_.Test(missing)) ThrowInternal(COMMON_LINE_TAG, "Internal error: not all blocks are processed");
  throw CorruptBlockBitmap(COMMON_LINE_TAG);
}

void ReiserFSProcessor::CountStatData(const uint8_t* head, const uint8_t* body, uint32_t length) {
  const bool newKey = (Common::GetLE16(head + ih::kVersion) & 0x0FFF) != 0;
  if (length < (newKey ? item::kNewStatBytes : item::kOldStatBytes)) throw CorruptNode(COMMON_LINE_TAG);
  const uint16_t type = Common::GetLE16(body) & mode::kTypeMask;
  switch (type) {
    case mode::kFifo: ++statistics_[kFifos]; break;
    case mode::kCharDevice: ++statistics_[kCharDevices]; break;
    case mode::kBlockDevice: ++statistics_[kBlockDevices]; break;
    case mode::kSymlink: ++statistics_[kSymlinks]; break;
    case mode::kSocket: ++statistics_[kSockets]; break;
    case mode::kDirectory: ++directories_; break;
    case mode::kRegular: {
      ++files_;
      usefulInformation_ += newKey ? Common::GetLE64(body + 8) : Common::GetLE32(body + 8);
      const uint32_t links = newKey ? Common::GetLE32(body + 4) : Common::GetLE16(body + 2);
      // Only names beyond the first count: three links add 2. The guard also keeps a link count of
      // 0 from wrapping.
      if (links >= 2) statistics_[kHardLinks] += links - 1;
      break;
    }
    default: break;
  }
}

// With remap false, references are checked and recorded, and the result tells whether the node
// holds any. With remap true, each one is replaced in the buffer through RemapBlock and the result
// is false.
bool ReiserFSProcessor::ProcessNode(uint8_t* block, bool remap) {
  const uint16_t level = Common::GetLE16(block + node::kLevel);
  const uint32_t count = Common::GetLE16(block + node::kItemCount);
  // A reference must name a used data block that nothing else names.
  auto take = [&](uint32_t target, bool asNode) {
    if (target < metadataEnd_ || target >= blockCount_) throw CorruptNode(COMMON_LINE_TAG);
    if (target >= used_.BitCount() || !used_.Test(target)) throw CorruptBlockBitmap(COMMON_LINE_TAG);
    const uint32_t rank = RankOf(target);
    if (pointerNodes_.Test(rank) || reached_.Test(rank)) throw CorruptNode(COMMON_LINE_TAG);
    (asNode ? pointerNodes_ : reached_).Set(rank, true);
  };
  if (level == node::kLeafLevel) {
    if (count > (blockSize_ - node::kHeadBytes) / node::kItemHeadBytes) throw CorruptNode(COMMON_LINE_TAG);
    if (count == 0) return false;
    bool result = false;
    // Item bodies fill the block from its end downwards, so each must end at or before the start
    // of the previous one. After a body at 3996, a 44-byte body may start at 3952 at the latest.
    uint32_t limit = blockSize_;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* head = block + node::kHeadBytes + node::kItemHeadBytes * i;
      const uint32_t length = Common::GetLE16(head + ih::kLength);
      const uint32_t location = Common::GetLE16(head + ih::kLocation);
      if (length == 0) continue;
      if (location < node::kHeadBytes + node::kItemHeadBytes * count || location >= limit ||
          length > limit - location)
        throw CorruptNode(COMMON_LINE_TAG);
      limit = location;
      const bool newKey = (Common::GetLE16(head + ih::kVersion) & 0x0FFF) != 0;
      const uint32_t word = Common::GetLE32(head + ih::kTypeWord);
      uint32_t type;
      if (newKey) {
        type = word >> 28;
      } else {
        // Old keys use whole-word codes. An unknown one becomes 0xFF, which matches no branch
        // below, so the item is passed over once its bounds are checked.
        type = word == item::kOldIndirect   ? item::kIndirect
               : word == item::kOldDirect   ? item::kDirect
               : word == item::kOldDirectory ? item::kDirectory
               : word == 0                  ? item::kStatData
                                            : 0xFF;
      }
      uint8_t* body = block + location;
      if (type == item::kIndirect) {
        for (uint32_t at = 0; at + 4 <= length; at += 4) {
          const uint32_t target = Common::GetLE32(body + at);
          if (target == 0) continue;
          if (remap) {
            Common::PutLE32(body + at, RemapBlock(target));
          } else {
            take(target, false);
            result = true;
          }
        }
      } else if (type == item::kStatData && !remap) {
        CountStatData(head, body, length);
      }
    }
    return result;
  }
  if (level >= 2 && level <= node::kHighestLevel) {
    // There is one child more than there are keys, and all must fit: a 4096-byte block allows
    // (4096 - 32) / 24 = 169 keys.
    if (count > (blockSize_ - 32) / 24) throw CorruptNode(COMMON_LINE_TAG);
    uint8_t* children = block + node::kHeadBytes + node::kKeyBytes * count;
    for (uint32_t i = 0; i <= count; ++i) {
      uint8_t* child = children + node::kChildBytes * i;
      const uint32_t target = Common::GetLE32(child);
      if (remap)
        Common::PutLE32(child, RemapBlock(target));
      else
        take(target, true);
    }
    return !remap;
  }
  throw CorruptNode(COMMON_LINE_TAG);
}

// The two maps trade contents through taken: the caller gets the map with metadata included, and
// used_ is left with what the caller passed in.
void ReiserFSProcessor::GetBitmap(Bitmap& bitmap) {
  ReadBitmaps();
  MarkMetadataBlocks(true);
  Bitmap taken;
  taken.Assign(bitmap);
  bitmap.Assign(used_);
  used_.Assign(taken);
}

// Bit 0 of mode asks for the bitmaps alone. Otherwise known values replace the walk; that path
// reads nothing from the volume and leaves stage_ as it is.
void ReiserFSProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  if ((mode & 1) != 0) {
    ReadBitmaps();
    return;
  }
  if (known == nullptr) {
    WalkTree();
    return;
  }
  freeBlocks_ = static_cast<uint32_t>(known->FreeBlockCount);
  files_ = static_cast<uint32_t>(known->FilesCount);
  directories_ = static_cast<uint32_t>(known->DirectoriesCount);
  usefulInformation_ = known->UsefulInformation;
  statistics_[kHardLinks] = static_cast<uint32_t>(known->HardLinkCount);
  statistics_[kSymlinks] = static_cast<uint32_t>(known->SymLinkCount);
  statistics_[kBlockDevices] = static_cast<uint32_t>(known->BlockDeviceCount);
  statistics_[kCharDevices] = static_cast<uint32_t>(known->CharDeviceCount);
  statistics_[kSockets] = static_cast<uint32_t>(known->SocketCount);
  statistics_[kFifos] = static_cast<uint32_t>(known->FifoCount);
  usedExtentEnd_ = static_cast<uint32_t>(known->SafeShrinkSize / sectorsPerBlock_);
  countedSectors_ = known->DataAreaEnd;
}

}  // namespace resizer
