// Reads through the journal's remap table: a block whose newest committed
// copy sits in the journal is read from there, so the volume is seen as it
// will be after the replay without a byte written.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

void Ext2fsProcessor::ReadBlocks(uint32_t first, uint32_t count, void* buffer) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint64_t end = static_cast<uint64_t>(first) + count;
  uint64_t block = first;
  while (block < end) {
    const JournalBlockList::Found found = journalList_.FindFrom(static_cast<uint32_t>(block));
    const uint64_t direct = found.journal == JournalBlockList::kRevoked || found.home >= end ? end : found.home;
    if (direct > block) {
      ReadSectors(block * sectorsPerBlock_, static_cast<uint32_t>((direct - block) * sectorsPerBlock_), out);
      out += (direct - block) * blockSize_;
      block = direct;
      continue;
    }
    ReadSectors(static_cast<uint64_t>(found.journal) * sectorsPerBlock_, sectorsPerBlock_, out);
    if (found.escaped != 0) Common::PutBE32(out, journal::kMagic);
    out += blockSize_;
    ++block;
  }
}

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

void Ext2fsProcessor::ReplayJournal() {
  if (!HasRecoverFeature() || journalReplayed_ != 0) return;
  // Committed transactions that are not home yet: reading around them would
  // show a volume that never existed.
  throw UnfinishedTransactions(COMMON_LINE_TAG);
}

void Ext2fsProcessor::GetJournalBlocks(NumberArray& blocks) {
  ReplayJournal();
  journalList_.ExportHomes(blocks);
}

void Ext2fsProcessor::ReloadSuperblockFromJournal() {
  if (journalList_.CommittedCount() == 0) return;
  NotYet("Internal error: ReloadSuperblockFromJournal is not supported for ext2 yet");
}

void Ext2fsProcessor::ReloadGroupDescriptorsFromJournal() {
  const uint32_t perBlock = blockSize_ / kDescriptorSize;
  const uint64_t classicEnd = uint64_t{firstDataBlock_} + descriptorBlocks_;
  const JournalBlockList::Found first = journalList_.FindFrom(firstDataBlock_ + 1);
  Buffer blocks;
  AllocateAlignedBuffer(blocks, std::max<uint32_t>(descriptorBlocks_, 1) * blockSize_, std::max<uint32_t>(sectorSize_, 4));
  if (first.journal != JournalBlockList::kRevoked && first.home <= classicEnd && descriptorBlocks_ > 0) {
    ReadBlocks(firstDataBlock_ + 1, descriptorBlocks_, blocks.data);
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(perBlock) * descriptorBlocks_, groupCount_);
    std::memcpy(descriptors_.data, blocks.data, static_cast<size_t>(n) * kDescriptorSize);
  }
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

void Ext2fsProcessor::GetMetadataBitmap(Bitmap& bitmap) {
  if (metadataRead_.BitCount() == 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: fs metadata bitmap wasn't collected during GetIncremetalHash()");
  for (uint32_t i = 0; i < journalList_.CommittedCount(); ++i) {
    const uint32_t home = journalList_.GetHome(i);
    const uint32_t journal = journalList_.GetJournal(i);
    if (home < metadataRead_.BitCount() && metadataRead_.Test(home) && journal < metadataRead_.BitCount())
      metadataRead_.Set(journal, true);
  }
  bitmap.Reset(0);
  bitmap.Assign(metadataRead_);
  metadataRead_.Reset(0);
}

}  // namespace resizer
