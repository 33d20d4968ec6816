// The destination's plan for a copy or resize, and the function that tells
// every used source block where it goes: used data blocks are packed in
// rank order into the destination's data slots, which skip the bitmap
// positions.
#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/reiserfs/reiserfs_processor.h"
#include "resizer/reiserfs/reiserfs_structures.h"

namespace resizer {

using namespace reiserfs;

void ReiserFSProcessor::CalculateParameters(const OperationParameters& parameters, FSProcessor* source) {
  if (source == nullptr) {
    PlanFormat(parameters);
    return;
  }
  ReiserFSProcessor* reiser = source->GetFSType() == kFSType ? dynamic_cast<ReiserFSProcessor*>(source) : nullptr;
  if (reiser == nullptr) throw ResizeImpossible(COMMON_LINE_TAG);
  PlanCopy(parameters, *reiser);
}

void ReiserFSProcessor::PlanCopy(const OperationParameters& parameters, ReiserFSProcessor& source) {
  if (sectorSize_ == 0 || source.blockSize_ % sectorSize_ != 0) throw ResizeImpossible(COMMON_LINE_TAG);
  const uint32_t spb = source.blockSize_ / sectorSize_;
  if (spb == 0 || (parameters.BlockSize != 0 && parameters.BlockSize != spb)) throw ResizeImpossible(COMMON_LINE_TAG);
  sectorsPerBlock_ = spb;
  blockSize_ = source.blockSize_;
  const uint32_t bits = BitsPerBitmap();
  const uint32_t entryFree = freeBlocks_;
  const uint32_t blocks = RoundedBlocks(placementSize_, spb);
  uint32_t capacity = DataCapacity(blocks, bits, entryFree);
  blockCount_ = blocks;
  superblockBlock_ = kReservedBytes / blockSize_;
  const uint32_t used = source.blockCount_ - source.BitmapCount() - source.freeBlocks_;
  if (used > capacity) throw ResizeImpossible(COMMON_LINE_TAG);

  metadataEnd_ = source.metadataEnd_;
  files_ = source.files_;
  directories_ = source.directories_;
  usefulInformation_ = source.usefulInformation_;
  std::copy(std::begin(source.statistics_), std::end(source.statistics_), statistics_);
  journalSize_ = source.journalSize_;
  oldFormat_ = source.oldFormat_;
  if (oldFormat_) {
    std::memset(volumeId_, 0, sizeof volumeId_);
  } else {
    std::memcpy(label_, source.label_, sizeof label_);
    if (parameters.NewSerialNumber == 0) std::memcpy(volumeId_, source.volumeId_, sizeof volumeId_);
    if (parameters.LabelGiven != 0) std::memcpy(label_, parameters.VolumeLabel, sizeof label_);
  }
  if (parameters.MinimizeSize != 0)
    while (used < capacity) {
      blockCount_ -= capacity - used;
      capacity = DataCapacity(blockCount_, bits, entryFree);
    }
  fsSize_ = uint64_t{blockCount_} * spb;
  freeBlocks_ = capacity - used;
  usedExtentEnd_ = 0;

  // Only a volume that keeps its start on the same drive is planned in
  // place: its blocks stay and only the end moves. Every other overlap
  // packs the blocks in rank order and moves them in an order that reads
  // each before it is overwritten.
  if (drive_ == nullptr || drive_ != source.drive_ || start_ != source.start_) return;
  const uint32_t sameBlocks = RoundedBlocks(placementSize_, spb);
  const uint32_t sameCapacity = DataCapacity(sameBlocks, bits, entryFree);
  if (used > sameCapacity) return;
  if (source.usedExtentEnd_ == 0) source.WalkTree();
  if (source.usedExtentEnd_ > sameBlocks) return;
  blockCount_ = sameBlocks;
  freeBlocks_ = sameCapacity - used;
  usedExtentEnd_ = source.usedExtentEnd_;
  fsSize_ = uint64_t{blockCount_} * spb;
}

uint32_t ReiserFSProcessor::MapRankToBlock(uint32_t rank) const {
  const uint32_t bits = partner_->BitsPerBitmap();
  const uint64_t v = uint64_t{partner_->metadataEnd_} + rank;
  const uint64_t block = v + (v - 1) / (bits - 1);
  if (block > 0xFFFFFFFFull) ThrowInternal(COMMON_LINE_TAG, "Internal error: ReiserFS block remap function is incorrect");
  return static_cast<uint32_t>(block);
}

uint32_t ReiserFSProcessor::RemapBlock(uint32_t block) const {
  if (block >= blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block in ReiserFSProcessor::RemapBlock");
  if (block >= used_.BitCount() || !used_.Test(block))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: free block in ReiserFSProcessor::RemapBlock");
  return MapRankToBlock(RankOf(block));
}

bool ReiserFSProcessor::BlockIsCopied(uint32_t block) const {
  if (block >= blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block in BlockIsCopied");
  if (block >= used_.BitCount() || !used_.Test(block))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: free block in BlockIsCopied");
  // Without an in-place zone every used block moves.
  return true;
}

}  // namespace resizer
