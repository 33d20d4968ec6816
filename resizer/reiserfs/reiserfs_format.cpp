// A new version 3.6 volume: the plan of block size, count and journal for
// a placement, and the writes of the reserved area, bitmaps, empty journal
// and root directory.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/random.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"
#include "resizer/reiserfs/reiserfs_processor.h"
#include "resizer/reiserfs/reiserfs_structures.h"

namespace resizer {

using namespace reiserfs;

namespace {

constexpr uint32_t kFormatBufferBytes = 65536;
// kMinimalJournal plus three: the superblock, bitmap block 0 and the journal header. With
// superblockBlock_ added it is the metadataEnd_ of a minimized volume.
constexpr uint32_t kMinimumDataBlocks = 515;
constexpr uint32_t kMaximumJournal = 8192;
constexpr uint32_t kMinimalJournal = 512;

}  // namespace

// Starts with the wanted block size and halves it until the placement fits. BlockSize counts
// sectors, not bytes. freeBlocks_ is read on entry as an input to DataCapacity and replaced only
// at the end.
void ReiserFSProcessor::PlanFormat(const OperationParameters& parameters) {
  const uint32_t s = sectorSize_;
  uint32_t spb = parameters.BlockSize;
  if (spb == 0) {
    const uint32_t wanted = parameters.MinimizeSize != 0 ? 512 : 4096;
    spb = wanted >= s ? wanted / s : 1;
  }
  // The product is clamped, not truncated, so an oversized request cannot wrap round to a size
  // that IsBlockSize accepts.
  if (!IsBlockSize(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s} * spb, 0xFFFFFFFFu))))
    throw FormatImpossible(COMMON_LINE_TAG);
  const uint32_t entryFree = freeBlocks_;
  uint32_t capacity = 0;
  for (;;) {
    sectorsPerBlock_ = spb;
    blockSize_ = s * spb;
    superblockBlock_ = kReservedBytes / blockSize_;
    const uint32_t bits = BitsPerBitmap();
    const uint32_t blocks = RoundedBlocks(placementSize_, spb);
    capacity = DataCapacity(blocks, bits, entryFree);
    // reiserfsck takes a journal beside the superblock ("ReIsEr2Fs") of
    // its standard size only, and a volume whose journal leaves no free
    // block holds nothing: such a placement does not fit this block size.
    const uint32_t standard = std::min(bits - superblockBlock_ - 3, kMaximumJournal);
    // capacity leaves out bitmap blocks while metadataEnd_ counts bitmap block 0, and that one
    // extra stands for the root. Equality is therefore a full volume, enough when minimizing;
    // otherwise a free block must remain.
    const bool fits = parameters.MinimizeSize != 0 ? capacity >= superblockBlock_ + kMinimumDataBlocks
                                                   : capacity > superblockBlock_ + standard + 3;
    if (fits) {
      blockCount_ = blocks;
      // Without minimizing this comes out as the standard size. With 1024-byte blocks a bitmap
      // covers 8192 blocks; if the superblock is block 64, the journal gets 8192 - 64 - 3 = 8125
      // blocks and metadataEnd_ becomes 8192, which is a bitmap position.
      journalSize_ = parameters.MinimizeSize != 0
                         ? kMinimalJournal
                         : std::min(std::min(bits, capacity) - superblockBlock_ - 3, kMaximumJournal);
      metadataEnd_ = superblockBlock_ + journalSize_ + 3;
      usedExtentEnd_ = metadataEnd_ + 1;
      break;
    }
    if (spb < 2 || blockSize_ < 1024) {
      blockCount_ = blocks;
      throw FormatImpossible(COMMON_LINE_TAG);
    }
    spb /= 2;
  }
  if (parameters.LabelGiven != 0) std::memcpy(label_, parameters.VolumeLabel, sizeof label_);
  // Cuts the volume until no block is free. One pass may not do: a cut across a bitmap position
  // also drops a block that capacity never counted, so some surplus is left for the next round.
  if (parameters.MinimizeSize != 0)
    while (metadataEnd_ < capacity) {
      blockCount_ -= capacity - metadataEnd_;
      capacity = DataCapacity(blockCount_, BitsPerBitmap(), entryFree);
    }
  fsSize_ = uint64_t{blockCount_} * sectorsPerBlock_;
  freeBlocks_ = capacity - metadataEnd_;
  oldFormat_ = false;
}

// Needs the fields set by PlanFormat. Apart from the superblock, blocks are written in ascending
// order.
void ReiserFSProcessor::Format() {
  const uint32_t b = blockSize_;
  const uint32_t n = kFormatBufferBytes / b;
  const uint32_t bits = BitsPerBitmap();
  const uint32_t spb = sectorsPerBlock_;
  // The superblock block is cleared first and written last, so a cut
  // anywhere between leaves a region no reader takes for a volume.
  countedSectors_ = (uint64_t{blockCount_} - freeBlocks_) * spb + spb;
  // Each used block is written once and the superblock's block twice, zeroed and final, hence the
  // extra block in the total. A write added to this method has to be counted too.
  progress_.Begin(countedSectors_, sectorSize_);

  Buffer buffer;
  AllocateAlignedBuffer(buffer, kFormatBufferBytes, Alignment());
  uint8_t* data = buffer.data;
  std::memset(data, 0, kFormatBufferBytes);
  WriteSectors(uint64_t{superblockBlock_} * spb, spb, data);
  FlushWrites();
  WriteSectors(0, superblockBlock_ * spb, data);
  UpdateProgress();

  // metadataEnd_ equals bits when the journal fills the first bitmap's range. That block then
  // holds bitmap 1, and the root goes one further.
  rootBlock_ = metadataEnd_ == bits ? bits + 1 : metadataEnd_;
  // These bytes go into both the superblock and the journal header, so the two carry the same
  // random value.
  uint8_t journal[sb::kJournalBytes] = {};
  Common::PutLE32(journal + 0, superblockBlock_ + 2);
  Common::PutLE32(journal + 8, journalSize_);
  Common::GetRandomBytes(journal + 16, 4);

  Buffer superblock;
  AllocateAlignedBuffer(superblock, b, Alignment());
  uint8_t* s = superblock.data;
  std::memset(s, 0, b);
  Common::PutLE32(s + sb::kBlockCount, blockCount_);
  Common::PutLE32(s + sb::kFreeBlocks, freeBlocks_);
  Common::PutLE32(s + sb::kRootBlock, rootBlock_);
  std::memcpy(s + sb::kJournal, journal, sizeof journal);
  Common::PutLE16(s + sb::kBlockSize, static_cast<uint16_t>(b));
  // The object id map fills the rest of the block with 32-bit entries, rounded down to an even
  // count because they form pairs: 973 would become 972.
  Common::PutLE16(s + sb::kOidMaxSize, static_cast<uint16_t>(((b - kSuperblockReadBytes) / 4) & ~1u));
  Common::PutLE16(s + sb::kOidCurrentSize, 2);
  Common::PutLE16(s + sb::kUnmountState, 1);
  std::memcpy(s + sb::kMagic, kMagic36, 9);
  Common::PutLE32(s + sb::kHashCode, 3);
  Common::PutLE16(s + sb::kTreeHeight, 2);
  Common::PutLE16(s + sb::kBitmapCount, static_cast<uint16_t>(BitmapCount()));
  Common::PutLE16(s + sb::kVersion, 2);
  std::memcpy(s + sb::kUuid, volumeId_, 16);
  LabelToUtf8(reinterpret_cast<char*>(s + sb::kLabel), label_, sb::kLabelBytes);
  Common::PutLE32(s + sb::kOidMap, 1);
  Common::PutLE32(s + sb::kOidMap + 4, 3);

  // Bitmap block 0: blocks 0 .. root in use, bits beyond the end set.
  uint8_t* bitmap0 = data + b;
  std::memset(bitmap0, 0xFF, b);
  for (uint32_t i = rootBlock_ + 1; i < std::min(bits, blockCount_); ++i)
    bitmap0[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
  const uint32_t headerBlock = metadataEnd_ - 1;
  const uint32_t headRun = std::min(superblockBlock_ + n, headerBlock) - superblockBlock_;
  // The superblock's slot of the run stays zero until the end.
  if (headRun > 1) WriteSectors(uint64_t{superblockBlock_ + 1} * spb, (headRun - 1) * spb, bitmap0);
  UpdateProgress();
  // The rest of the buffer is still zero, so the journal blocks below go out empty.
  std::memset(data, 0, 2 * b);
  for (uint32_t at = superblockBlock_ + headRun; at < headerBlock;) {
    const uint32_t k = std::min(n, headerBlock - at);
    WriteSectors(uint64_t{at} * spb, k * spb, data);
    UpdateProgress();
    at += k;
  }

  std::memset(data, 0, kFormatBufferBytes);
  std::memcpy(data + jh::kParameters, journal, sizeof journal);
  // The buffer mirrors the disk from the journal header on: the root is one block in, or two when
  // bitmap 1 lies between.
  uint8_t* root = data + uint64_t{rootBlock_ - headerBlock} * b;
  Common::PutLE16(root + 0, 1);
  Common::PutLE16(root + 2, 2);
  // Free space, 4096 - 164 = 3932 for 4096-byte blocks. The 164 bytes are the block head of 24,
  // two item heads of 24 and the item bodies of 44 and 48, which are packed from the block's end.
  Common::PutLE16(root + 4, static_cast<uint16_t>(b - 164));
  uint8_t* head = root + 24;
  Common::PutLE32(head + ih::kDirectoryId, 1);
  Common::PutLE32(head + ih::kObjectId, 2);
  Common::PutLE16(head + ih::kLength, 44);
  Common::PutLE16(head + ih::kLocation, static_cast<uint16_t>(b - 44));
  Common::PutLE16(head + ih::kVersion, 1);
  head = root + 48;
  Common::PutLE32(head + ih::kDirectoryId, 1);
  Common::PutLE32(head + ih::kObjectId, 2);
  Common::PutLE32(head + ih::kOffset, 1);
  Common::PutLE32(head + ih::kTypeWord, 0x30000000u);
  Common::PutLE16(head + ih::kEntryCount, 2);
  Common::PutLE16(head + ih::kLength, 48);
  Common::PutLE16(head + ih::kLocation, static_cast<uint16_t>(b - 92));
  Common::PutLE16(head + ih::kVersion, 1);
  // Two 16-byte entry heads come first, then the names, last entry lowest: ".." at 32 and "." at
  // 40, as the heads say.
  uint8_t* dir = root + b - 92;
  Common::PutLE32(dir + 0, 1);
  Common::PutLE32(dir + 4, 1);
  Common::PutLE32(dir + 8, 2);
  Common::PutLE16(dir + 12, 40);
  Common::PutLE16(dir + 14, 4);
  Common::PutLE32(dir + 16, 2);
  Common::PutLE32(dir + 20, 0);
  Common::PutLE32(dir + 24, 1);
  Common::PutLE16(dir + 28, 32);
  Common::PutLE16(dir + 30, 4);
  dir[32] = '.';
  dir[33] = '.';
  dir[40] = '.';
  uint8_t* stat = root + b - 44;
  const uint32_t now = GetCurrentTime();
  Common::PutLE16(stat + 0, 0x41ED);
  Common::PutLE32(stat + 4, 3);
  Common::PutLE64(stat + 8, 48);
  Common::PutLE32(stat + 24, now);
  Common::PutLE32(stat + 28, now);
  Common::PutLE32(stat + 32, now);
  Common::PutLE32(stat + 36, 1);

  uint32_t next = bits;
  if (bits > rootBlock_) {
    WriteSectors(uint64_t{headerBlock} * spb, 2 * spb, data);
  } else {
    // The root was pushed past this bitmap, so its first two bits stand for the bitmap itself and
    // the root.
    uint8_t* bitmap1 = data + b;
    std::memset(bitmap1, 0, b);
    bitmap1[0] = 0x03;
    if (uint64_t{2} * bits > blockCount_)
      for (uint32_t i = blockCount_ - bits; i < bits; ++i) bitmap1[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    WriteSectors(uint64_t{headerBlock} * spb, 3 * spb, data);
    next = 2 * bits;
  }
  UpdateProgress();

  // Each remaining bitmap marks itself, and the last one also what lies past the end: with 32768
  // blocks per bitmap and 100000 in the volume, the one at 98304 sets bits 1696 to 32767. p has 64
  // bits so that the step cannot wrap.
  for (uint64_t p = next; p < blockCount_; p += bits) {
    std::memset(data, 0, b);
    data[0] = 0x01;
    if (p + bits > blockCount_)
      for (uint32_t i = static_cast<uint32_t>(blockCount_ - p); i < bits; ++i)
        data[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    WriteSectors(p * spb, spb, data);
    UpdateProgress();
  }
  FlushWrites();
  WriteSectors(uint64_t{superblockBlock_} * spb, spb, s);
  UpdateProgress();
  CheckCopiedSectors();
}

}  // namespace resizer
