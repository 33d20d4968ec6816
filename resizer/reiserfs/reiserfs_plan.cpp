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

// Without a source this plans an empty volume; otherwise the source must be ReiserFS by both type
// number and class.
void ReiserFSProcessor::CalculateParameters(const OperationParameters& parameters, FSProcessor* source) {
  if (source == nullptr) {
    PlanFormat(parameters);
    return;
  }
  ReiserFSProcessor* reiser = source->GetFSType() == kFSType ? dynamic_cast<ReiserFSProcessor*>(source) : nullptr;
  if (reiser == nullptr) throw ResizeImpossible(COMMON_LINE_TAG);
  PlanCopy(parameters, *reiser);
}

// Called on the destination. It first packs the used blocks into a plan that works on any drive;
// then, if both volumes share a drive, it tries PlanZone, which keeps overlapping blocks in place.
// source.partner_ is set because RemapBlock is asked of the source and finds the destination
// through it.
void ReiserFSProcessor::PlanCopy(const OperationParameters& parameters, ReiserFSProcessor& source) {
  if (sectorSize_ == 0 || source.blockSize_ % sectorSize_ != 0) throw ResizeImpossible(COMMON_LINE_TAG);
  const uint32_t spb = source.blockSize_ / sectorSize_;
  // The source's block size is kept, so a requested size can only confirm it: for 4096-byte blocks
  // on 512-byte sectors, 0 and 8 are accepted.
  if (spb == 0 || (parameters.BlockSize != 0 && parameters.BlockSize != spb)) throw ResizeImpossible(COMMON_LINE_TAG);
  sectorsPerBlock_ = spb;
  blockSize_ = source.blockSize_;
  const uint32_t bits = BitsPerBitmap();
  const uint32_t entryFree = freeBlocks_;
  const uint32_t blocks = RoundedBlocks(placementSize_, spb);
  uint32_t capacity = DataCapacity(blocks, bits, entryFree);
  blockCount_ = blocks;
  superblockBlock_ = kReservedBytes / blockSize_;
  // Bitmap blocks are left out, as the destination gets a set of its own to suit its size.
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
    // When a new serial number is wanted, volumeId_ keeps what this object already holds.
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
  ClearZone();
  source.ClearZone();
  partner_ = nullptr;
  source.partner_ = this;
  if (drive_ == nullptr || drive_ != source.drive_) return;
  const uint32_t fallbackCount = blockCount_;
  const uint32_t fallbackFree = freeBlocks_;
  const uint64_t fallbackSize = fsSize_;
  if (PlanZone(parameters, source, used)) return;
  // A refused plan may already have filled zone fields on both sides, and the block mapping would
  // follow them. start_ and placementSize_ need no restoring, since they change only when PlanZone
  // succeeds.
  ClearZone();
  source.ClearZone();
  usedExtentEnd_ = 0;
  blockCount_ = fallbackCount;
  freeBlocks_ = fallbackFree;
  fsSize_ = fallbackSize;
}

void ReiserFSProcessor::ClearZone() {
  zoneStart_ = zoneEnd_ = zoneStartSlot_ = zoneEndSlot_ = 0;
  zoneStartRank_ = zoneEndRank_ = zoneFreeSlots_ = displaced_ = firstZoneBitmap_ = 0;
  zoneBitmapsUsed_.clear();
  zoneBitmapsFree_.clear();
}

uint32_t ReiserFSProcessor::SlotsBelow(uint32_t block) const {
  // The data slot index of a non-bitmap block x is x - x / bits; counting
  // through block - 1 is exact at bitmap positions too.
  if (block <= metadataEnd_) return 0;
  // With 32768 blocks per bitmap and metadataEnd_ 8211, blocks 32768 and 32769 both give 24557,
  // because the one between them is a bitmap.
  const uint32_t slots = block - (block - 1) / BitsPerBitmap();
  return slots > metadataEnd_ ? slots - metadataEnd_ : 0;
}

// Same drive: where the destination's blocks can line up with the
// source's, the blocks already at their place in the overlap stay and only
// the rest is moved.
bool ReiserFSProcessor::PlanZone(const OperationParameters& parameters, ReiserFSProcessor& source, uint32_t used) {
  const uint32_t spb = sectorsPerBlock_;
  const uint32_t bits = BitsPerBitmap();
  const uint32_t sourceOffset = static_cast<uint32_t>(source.start_ % spb);
  const uint32_t ownOffset = static_cast<uint32_t>(start_ % spb);
  // Sectors to skip so that both starts agree modulo a block: with 8 sectors per block, the source
  // at 2048 and the destination at 2051, (0 + 8 - 3) % 8 = 5 and the start becomes 2056.
  const uint32_t shift = (sourceOffset + spb - ownOffset) % spb;
  if (shift != 0 && (parameters.DisableFitting != 0 || start_ == 0)) return false;
  if (placementSize_ <= shift) return false;
  const uint32_t blocks = RoundedBlocks(placementSize_ - shift, spb);
  const uint32_t capacity = DataCapacity(blocks, bits, 0);
  if (used > capacity) return false;
  const uint64_t shifted = start_ + shift;
  if (source.usedExtentEnd_ == 0) source.WalkTree();

  if (shifted == source.start_) {
    // With equal starts, nothing has to move if the used extent ends inside the new size, and no
    // zone is set. Otherwise the blocks beyond the new end need places in front of it.
    if (source.usedExtentEnd_ > blocks) return PlanZoneOverlap(source, used, blocks, capacity, shift);
    blockCount_ = blocks;
    freeBlocks_ = capacity - used;
    usedExtentEnd_ = source.usedExtentEnd_;
    start_ = shifted;
    placementSize_ -= shift;
    fsSize_ = uint64_t{blockCount_} * spb;
    return true;
  }
  return PlanZoneOverlap(source, used, blocks, capacity, shift);
}

// The zone is the stretch of the drive that both volumes cover, behind the metadata of the one
// starting later. Each side keeps its limits in its own block numbers; ranks, free slots and
// bitmap collisions are stored in the source, where RemapBlock uses them.
bool ReiserFSProcessor::PlanZoneOverlap(ReiserFSProcessor& source, uint32_t used, uint32_t blocks, uint32_t capacity,
                                        uint32_t shift) {
  const uint32_t spb = sectorsPerBlock_;
  const uint32_t bits = BitsPerBitmap();
  const uint64_t shifted = start_ + shift;
  source.WalkTree();
  const uint64_t lower = std::max(shifted, source.start_);
  const uint64_t zoneStartSector = lower + uint64_t{metadataEnd_} * spb;
  const uint64_t zoneEndSector =
      std::min(shifted + uint64_t{blocks} * spb, source.start_ + uint64_t{source.blockCount_} * spb);
  if (zoneStartSector >= zoneEndSector) return false;

  // The divisions are exact because the starts are aligned. With 8 sectors per block, starts at
  // 2048 and 10240 and metadataEnd_ 100, the zone begins at sector 11040: block 1124 of the
  // source, 100 of the destination.
  source.zoneStart_ = static_cast<uint32_t>((zoneStartSector - source.start_) / spb);
  source.zoneEnd_ = static_cast<uint32_t>((zoneEndSector - source.start_) / spb);
  zoneStart_ = static_cast<uint32_t>((zoneStartSector - shifted) / spb);
  zoneEnd_ = static_cast<uint32_t>((zoneEndSector - shifted) / spb);
  const uint32_t u = static_cast<uint32_t>(source.pointerNodes_.BitCount());
  const uint32_t startRank = source.RankOf(source.zoneStart_);
  const uint32_t endRank = source.RankOf(source.zoneEnd_);
  const uint32_t inZone = endRank - startRank;
  int64_t freeSlots = int64_t{zoneEnd_} - zoneStart_ - inZone;
  const uint32_t pointerEnd = std::min(u, endRank);
  // gain counts the zone's blocks that can stay untouched. Those marked in pointerNodes_, which is
  // indexed by rank, do not count, and the loop below takes off those on destination bitmap
  // positions.
  int64_t gain = int64_t{inZone} -
                 (pointerEnd > startRank ? CountBitsInRange(source.pointerNodes_.Bytes(), startRank, pointerEnd) : 0);
  // First destination bitmap position in the zone, or zoneEnd_ if there is none: 100 rounds up to
  // 32768. In source numbering that is 32768 - 100 + 1124 = 33792.
  const uint64_t roundedUp = (uint64_t{zoneStart_} + bits - 1) / bits * bits;
  firstZoneBitmap_ = static_cast<uint32_t>(std::min<uint64_t>(zoneEnd_, roundedUp));
  source.firstZoneBitmap_ = firstZoneBitmap_ - zoneStart_ + source.zoneStart_;
  for (uint64_t p = source.firstZoneBitmap_; p < source.zoneEnd_; p += bits) {
    const uint32_t at = static_cast<uint32_t>(p);
    // A used block here must give way to the destination's bitmap. A free one, which includes
    // places past the used map, is a slot that data may not take.
    if (at < source.used_.BitCount() && source.used_.Test(at)) {
      source.zoneBitmapsUsed_.push_back(at);
      if (!source.pointerNodes_.Test(source.RankOf(at))) --gain;
    } else {
      source.zoneBitmapsFree_.push_back(at);
      --freeSlots;
    }
  }
  source.displaced_ = static_cast<uint32_t>(source.zoneBitmapsUsed_.size());
  source.zoneStartRank_ = startRank;
  source.zoneEndRank_ = endRank;
  source.zoneFreeSlots_ = static_cast<uint32_t>(std::max<int64_t>(freeSlots, 0));
  // No block would gain by staying, so the caller falls back to plain packing.
  if (gain == 0) return false;
  zoneStartSlot_ = SlotsBelow(zoneStart_);
  zoneEndSlot_ = SlotsBelow(zoneEnd_);
  blockCount_ = blocks;
  freeBlocks_ = capacity - used;
  start_ = shifted;
  placementSize_ -= shift;
  fsSize_ = uint64_t{blockCount_} * spb;
  return true;
}

// Gives the destination's number for the same place on the drive. offset is negative when the
// destination starts later: for starts 2048 and 10240, block 1124 gives (-8192 + 8992) / 8 = 100.
uint64_t ReiserFSProcessor::PlaceInPartner(uint32_t block) const {
  // The shift made both starts the same modulo a block.
  const int64_t offset = static_cast<int64_t>(start_) - static_cast<int64_t>(partner_->start_);
  return static_cast<uint64_t>((offset + int64_t{block} * sectorsPerBlock_) / sectorsPerBlock_);
}

// n counts from 0, and the result is in source numbering. The caller keeps n below zoneFreeSlots_,
// so a search that runs to zoneEnd_ means that the counts disagree.
uint32_t ReiserFSProcessor::FindNthFreeSlot(uint32_t n) const {
  // Free slots below x: clear positions from the zone start, less the
  // destination's bitmap positions among them. The count rises by one at
  // each slot, so the n-th is the least x with n + 1 slots through x.
  auto freeThrough = [&](uint32_t x) {
    const uint32_t clear = x + 1 - zoneStart_ - counter_->CountSetBits(zoneStart_, std::min(x + 1, used_.BitCount()));
    const uint32_t bitmaps = static_cast<uint32_t>(
        std::upper_bound(zoneBitmapsFree_.begin(), zoneBitmapsFree_.end(), x) - zoneBitmapsFree_.begin());
    return clear - bitmaps;
  };
  uint32_t low = zoneStart_;
  uint32_t high = zoneEnd_;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (freeThrough(mid) > n)
      high = mid;
    else
      low = mid + 1;
  }
  if (low >= zoneEnd_) ThrowInternal(COMMON_LINE_TAG, "Internal error: ReiserFS block remap function is incorrect");
  return low;
}

// Hands out the destination's slots in three stretches: those before the zone, the free ones
// inside it, then those behind it.
uint32_t ReiserFSProcessor::MapRankToBlock(uint32_t rank) const {
  const ReiserFSProcessor& d = *partner_;
  const uint32_t bits = d.BitsPerBitmap();
  uint64_t v = uint64_t{d.metadataEnd_} + rank;
  if (HasZone() && rank >= d.zoneStartSlot_) {
    const uint32_t past = rank - d.zoneStartSlot_;
    if (past < zoneFreeSlots_) return FindNthFreeSlot(past) - zoneStart_ + d.zoneStart_;
    v = uint64_t{d.metadataEnd_} + d.zoneEndSlot_ + (past - zoneFreeSlots_);
  }
  // Steps over the bitmap positions: with 32768 blocks per bitmap, v = 32767 stays as it is and v
  // = 32768 becomes 32769.
  const uint64_t block = v + (v - 1) / (bits - 1);
  if (block > 0xFFFFFFFFull) ThrowInternal(COMMON_LINE_TAG, "Internal error: ReiserFS block remap function is incorrect");
  return static_cast<uint32_t>(block);
}

// Valid for used blocks only. Ranks go to the blocks below the zone, then to the displaced ones,
// then to those behind it; the other zone blocks keep their place and take no slot.
uint32_t ReiserFSProcessor::RemapBlock(uint32_t block) const {
  if (block >= blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block in ReiserFSProcessor::RemapBlock");
  if (block >= used_.BitCount() || !used_.Test(block))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: free block in ReiserFSProcessor::RemapBlock");
  if (!HasZone() || block < zoneStart_) return MapRankToBlock(RankOf(block));
  // With zoneStartRank_ 1000 and two displaced blocks, those two take ranks 1000 and 1001, and the
  // first used block behind the zone takes 1002.
  if (block >= zoneEnd_)
    return MapRankToBlock(displaced_ + zoneStartRank_ + counter_->CountSetBits(zoneEnd_, block));
  const uint64_t d = PlaceInPartner(block);
  if (d % partner_->BitsPerBitmap() != 0) return static_cast<uint32_t>(d);
  // A block on a destination bitmap position comes right after the blocks
  // below the zone, in the order of those positions.
  const uint32_t before = static_cast<uint32_t>(
      std::lower_bound(zoneBitmapsUsed_.begin(), zoneBitmapsUsed_.end(), block) - zoneBitmapsUsed_.begin());
  return MapRankToBlock(zoneStartRank_ + before);
}

// False just for the zone blocks that RemapBlock leaves in place, so a change to the test in one
// has to be made in the other.
bool ReiserFSProcessor::BlockIsCopied(uint32_t block) const {
  if (block >= blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block in BlockIsCopied");
  if (block >= used_.BitCount() || !used_.Test(block))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: free block in BlockIsCopied");
  if (!HasZone() || block < zoneStart_ || block >= zoneEnd_) return true;
  return PlaceInPartner(block) % partner_->BitsPerBitmap() == 0;
}

}  // namespace resizer
