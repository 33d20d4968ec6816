// The copy onto a planned destination: every used block moves to the slot
// the remap function gives it with the block numbers inside tree nodes
// rewritten on the way, then the destination's superblock, reserved area,
// bitmaps and an empty journal are written. Where source and destination
// overlap, the order of the moves reads every block before anything can
// overwrite it.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/sector_writer.h"
#include "resizer/reiserfs/reiserfs_processor.h"
#include "resizer/reiserfs/reiserfs_structures.h"

namespace resizer {

using namespace reiserfs;

void ReiserFSProcessor::Resize(FSProcessor& source) {
  ReiserFSProcessor* reiser = source.GetFSType() == kFSType ? dynamic_cast<ReiserFSProcessor*>(&source) : nullptr;
  if (reiser == nullptr) throw ResizeImpossible(COMMON_LINE_TAG);
  reiser->ResizeTo(*this);
}

void ReiserFSProcessor::UpdateSuperblock(uint8_t* s) const {
  Common::PutLE32(s + sb::kBlockCount, blockCount_);
  Common::PutLE16(s + sb::kBitmapCount, static_cast<uint16_t>(BitmapCount()));
  Common::PutLE32(s + sb::kFreeBlocks, freeBlocks_);
  Common::PutLE32(s + sb::kRootBlock, rootBlock_);
  if (!oldFormat_) {
    std::memcpy(s + sb::kUuid, volumeId_, 16);
    LabelToUtf8(reinterpret_cast<char*>(s + sb::kLabel), label_, sb::kLabelBytes);
  }
}

void ReiserFSProcessor::WriteJournalHome() {
  const uint32_t entries = remap_.CommittedCount();
  const uint32_t n = std::min(entries, std::max<uint32_t>(1, kBatchBytes / (blockSize_ + 4)));
  Buffer buffer;
  AllocateAlignedBuffer(buffer, n * blockSize_, Alignment());
  std::vector<uint32_t> homes(n);
  for (uint32_t i = 0; i < entries;) {
    const uint32_t k = std::min(n, entries - i);
    for (uint32_t j = 0; j < k; ++j) homes[j] = remap_.GetHome(i + j);
    ReadBlockList(homes.data(), k, buffer.data);
    WriteSectorRuns(homes.data(), k, buffer.data);
    i += k;
  }
  // Every block is home before the header says nothing is pending; until
  // then a replay gives the same blocks again.
  FlushWrites();
  remap_.Clear();
  const uint32_t header = JournalStart() + journalSize_;
  ReadSectors(uint64_t{header} * sectorsPerBlock_, sectorsPerBlock_, buffer.data);
  Common::PutLE32(buffer.data + jh::kLastFlushed, lastTransactionId_);
  Common::PutLE32(buffer.data + jh::kFirstUnflushed, nextDescriptionOffset_);
  Common::PutLE32(buffer.data + jh::kMountId, mountId_);
  WriteSectors(uint64_t{header} * sectorsPerBlock_, sectorsPerBlock_, buffer.data);
  FlushWrites();
}

void ReiserFSProcessor::ResizeTo(ReiserFSProcessor& d) {
  partner_ = &d;
  const bool overlapping = drive_ != nullptr && drive_ == d.drive_ && d.start_ < start_ + fsSize_ &&
                           start_ < d.start_ + d.fsSize_;
  if (overlapping) {
    if (d.usedExtentEnd_ != 0)
      ReplayJournal();
    else
      WalkTree();
    if (remap_.CommittedCount() != 0) WriteJournalHome();
  }
  if (d.usedExtentEnd_ != 0)
    ResizeSameStart(d);
  else
    ResizeGeneral(d, overlapping);
}

void ReiserFSProcessor::ResizeSameStart(ReiserFSProcessor& d) {
  const uint32_t bits = BitsPerBitmap();
  d.rootBlock_ = rootBlock_;
  const uint32_t ld = (d.blockCount_ - 1) / bits;
  const uint32_t ls = (blockCount_ - 1) / bits;
  const uint32_t first = std::min(ld, ls);
  const uint32_t spb = sectorsPerBlock_;
  d.countedSectors_ = (uint64_t{ld} + 2 - first) * spb;
  d.progress_.Begin(d.countedSectors_, d.sectorSize_);

  Buffer superblock;
  AllocateAlignedBuffer(superblock, blockSize_, Alignment());
  ReadBlocks(superblockBlock_, 1, superblock.data);
  d.UpdateSuperblock(superblock.data);

  // Bitmap blocks only the new size has go first: the old volume never
  // looks at them. Then the superblock, and last the bitmap block both
  // sizes share. A cut before the superblock leaves the old volume; one
  // after it leaves the new size with that block as it was, which the
  // walk refuses (a grow: the old tail still marked used) or reads as the
  // new volume (a shrink: only bits beyond the end differ).
  Buffer block;
  AllocateAlignedBuffer(block, blockSize_, Alignment());
  uint8_t* bytes = block.data;
  auto position = [&](uint32_t k) { return k == 0 ? superblockBlock_ + 1 : k * bits; };
  auto setTail = [&](uint32_t k) {
    const uint64_t base = uint64_t{k} * bits;
    for (uint64_t i = d.blockCount_ - base; i < bits; ++i) bytes[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  };
  for (uint32_t k = first + 1; k <= ld; ++k) {
    std::memset(bytes, 0, blockSize_);
    bytes[0] = 1;
    if (k == ld) setTail(k);
    d.WriteSectors(uint64_t{position(k)} * spb, spb, bytes);
    d.UpdateProgress();
  }
  d.FlushWrites();
  d.WriteSectors(uint64_t{superblockBlock_} * spb, spb, superblock.data);
  d.UpdateProgress();
  d.FlushWrites();
  const uint64_t base = uint64_t{first} * bits;
  ReadBlocks(position(first), 1, bytes);
  for (uint64_t i = blockCount_ > base ? blockCount_ - base : 0; i < bits; ++i)
    bytes[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
  bytes[0] |= 1;
  if (first == ld) setTail(first);
  d.WriteSectors(uint64_t{position(first)} * spb, spb, bytes);
  d.UpdateProgress();
  d.CheckCopiedSectors();
}

void ReiserFSProcessor::ReadAndRemapNodes(uint32_t* blocks, uint32_t count, uint8_t* buffer) {
  ReadBlockList(blocks, count, buffer);
  for (uint32_t i = 0; i < count; ++i) {
    if (!pointerNodes_.Test(RankOf(blocks[i]))) continue;
    try {
      ProcessNode(buffer + uint64_t{i} * blockSize_, true);
    } catch (const CorruptNode&) {
      ThrowInternal(COMMON_LINE_TAG, "Internal error: node became corrupted");
    }
  }
  for (uint32_t i = 0; i < count; ++i) blocks[i] = RemapBlock(blocks[i]);
}

void ReiserFSProcessor::ResizeGeneral(ReiserFSProcessor& d, bool overlapping) {
  WalkTree();
  d.rootBlock_ = RemapBlock(rootBlock_);
  uint64_t planned = uint64_t{d.blockCount_} - d.freeBlocks_;
  const uint32_t u = static_cast<uint32_t>(pointerNodes_.BitCount());
  const bool zone = overlapping && HasZone();
  // Below this destination block every data slot receives a block; inside
  // the zone, besides, the blocks that stay.
  const uint32_t filledEnd = MapRankToBlock(zone ? displaced_ + zoneStartRank_ + (u - zoneEndRank_) : u);
  d.usedExtentEnd_ = filledEnd;
  const uint32_t bs = blockSize_;
  const uint32_t spb = sectorsPerBlock_;
  const uint32_t n = std::max<uint32_t>(kBatchBytes / (bs + 4), 64);
  Buffer batch;
  // Both drives' sector sizes: the buffers are read from one and written
  // to the other.
  const uint32_t alignment = std::max(Alignment(), d.Alignment());
  AllocateAlignedBuffer(batch, n * (bs + 4), alignment);
  uint8_t* slots = batch.data;
  uint32_t* list = reinterpret_cast<uint32_t*>(batch.data + uint64_t{n} * bs);
  Buffer reserved;
  AllocateAlignedBuffer(reserved, superblockBlock_ * bs, alignment);
  ReadSectors(0, superblockBlock_ * spb, reserved.data);
  uint8_t* superblock = slots + uint64_t{n - 1} * bs;
  ReadBlocks(superblockBlock_, 1, superblock);
  if (!zone) {
    d.countedSectors_ = planned * d.sectorsPerBlock_;
    d.progress_.Begin(d.countedSectors_, d.sectorSize_);
  }
  auto slot = [&](uint32_t i) { return slots + uint64_t{i} * bs; };
  // Ranks `first` onward in increasing order, each batch read before it is
  // written.
  auto moveInRankOrder = [&](uint32_t first) {
    uint32_t filled = 0;
    for (uint32_t r = first; r < u; ++r) {
      list[filled++] = BlockOfRank(r);
      if (filled < n - 1 && r + 1 < u) continue;
      ReadAndRemapNodes(list, filled, slots);
      d.WriteSectorRuns(list, filled, slots);
      filled = 0;
    }
  };

  if (zone) {
    // Blocks that stay are neither read nor written, except the nodes
    // among them, whose block numbers change.
    const uint32_t zoneRanks = std::min(zoneEndRank_, u);
    for (uint32_t r = zoneStartRank_; r < zoneRanks; ++r)
      if (!pointerNodes_.Test(r) && !BlockIsCopied(BlockOfRank(r))) --planned;
    for (uint32_t r = zoneRanks; r-- > zoneStartRank_;) {
      const uint32_t b = BlockOfRank(r);
      if (BlockIsCopied(b)) continue;
      d.usedExtentEnd_ = std::max(d.usedExtentEnd_, RemapBlock(b) + 1);
      break;
    }
    d.countedSectors_ = planned * d.sectorsPerBlock_;
    d.progress_.Begin(d.countedSectors_, d.sectorSize_);
    // Every move lands on a free slot of the zone or outside the source's
    // used blocks, so rank order is safe; the nodes that stay go last.
    uint32_t filled = 0;
    auto add = [&](uint32_t b) {
      list[filled++] = b;
      if (filled < n - 1) return;
      ReadAndRemapNodes(list, filled, slots);
      d.WriteSectorRuns(list, filled, slots);
      filled = 0;
    };
    for (uint32_t r = 0; r < u; ++r) {
      const uint32_t b = BlockOfRank(r);
      if (BlockIsCopied(b)) add(b);
    }
    for (uint32_t r = zoneStartRank_; r < zoneRanks; ++r) {
      if (!pointerNodes_.Test(r)) continue;
      const uint32_t b = BlockOfRank(r);
      if (!BlockIsCopied(b)) add(b);
    }
    if (filled != 0) {
      ReadAndRemapNodes(list, filled, slots);
      d.WriteSectorRuns(list, filled, slots);
    }
  } else if (overlapping) {
    // Physical sector of a source block and of its destination.
    auto from = [&](uint32_t b) { return start_ + uint64_t{b} * spb; };
    auto to = [&](uint32_t b) { return d.start_ + uint64_t{RemapBlock(b)} * spb; };
    uint32_t q = u;
    for (uint32_t r = 0; r < u; ++r) {
      const uint32_t b = BlockOfRank(r);
      if (from(b) >= to(b) + spb) {
        q = r;
        break;
      }
    }
    for (uint32_t r = q; r < u; ++r) {
      const uint32_t b = BlockOfRank(r);
      if (from(b) <= to(b)) ThrowInternal(COMMON_LINE_TAG, "Internal error: ReiserFS block remap function is incorrect");
    }
    // Upward moves, highest first; the lowest block of a batch waits for
    // the next batch, which reads the block its destination may cover.
    const uint32_t last = n - 2;
    int64_t top = last;
    bool carried = false;
    for (uint32_t r = q; r-- > 0;) {
      list[top--] = BlockOfRank(r);
      if (top >= 0) continue;
      ReadAndRemapNodes(list, carried ? last : last + 1, slots);
      d.WriteSectorRuns(list + 1, last, slot(1));
      std::memcpy(slot(last), slot(0), bs);
      list[last] = list[0];
      carried = true;
      top = last - 1;
    }
    const uint32_t low = static_cast<uint32_t>(top + 1);
    const uint32_t fresh = carried ? last - low : last + 1 - low;
    if (fresh != 0) ReadAndRemapNodes(list + low, fresh, slot(low));
    if (low <= last) d.WriteSectorRuns(list + low, last + 1 - low, slot(low));
    // Downward moves, lowest first.
    moveInRankOrder(q);
  } else {
    // Another place: the writes go on the writer's thread (at once on the
    // same drive) while this thread reads and remaps the next part.
    SectorWriter writer(list, n - 1, slots, d, drive_, 1);
    uint32_t filled = 0;
    for (uint32_t r = 0; r < u; ++r) {
      writer.Blocks()[filled++] = BlockOfRank(r);
      if (filled < writer.Capacity() && r + 1 < u) continue;
      ReadAndRemapNodes(writer.Blocks(), filled, writer.Buffer());
      writer.Write(filled);
      filled = 0;
    }
    writer.Finish();
  }
  d.UpdateSuperblock(superblock);

  const uint32_t dspb = d.sectorsPerBlock_;
  d.WriteSectors(0, superblockBlock_ * dspb, reserved.data);
  d.UpdateProgress();
  const uint32_t bits = BitsPerBitmap();
  FreeBlockCountCheck check(d.blockCount_, d.freeBlocks_, bits);
  uint8_t* bitmap = slot(0);
  for (uint64_t p = 0; p < d.blockCount_; p += bits) {
    std::memset(bitmap, 0xFF, bs);
    const uint64_t end = std::min<uint64_t>(p + bits, d.blockCount_);
    const uint64_t from = std::min<uint64_t>(end, std::max<uint64_t>(p + 1, filledEnd));
    for (uint64_t i = from; i < end; ++i)
      bitmap[(i - p) >> 3] &= static_cast<uint8_t>(~(1u << ((i - p) & 7)));
    if (zone) {
      // The blocks that stayed, also above the last filled slot.
      const uint64_t stayEnd = std::min<uint64_t>(end, d.zoneEnd_);
      for (uint64_t i = std::max<uint64_t>(from, d.zoneStart_); i < stayEnd; ++i)
        if (used_.Test(static_cast<uint32_t>(i - d.zoneStart_ + zoneStart_)))
          bitmap[(i - p) >> 3] |= static_cast<uint8_t>(1u << ((i - p) & 7));
    }
    const uint64_t at = p == 0 ? superblockBlock_ + 1 : p;
    d.WriteSectors(at * dspb, dspb, bitmap);
    d.UpdateProgress();
    check.AddBitmap(bitmap);
  }
  check.Verify();
  std::memset(slots, 0, uint64_t{n - 1} * bs);
  const uint32_t chunk = static_cast<uint32_t>(uint64_t{n - 1} * bs / d.sectorSize_);
  const uint64_t journalEnd = uint64_t{metadataEnd_} * dspb;
  for (uint64_t at = uint64_t{superblockBlock_ + 2} * dspb; at < journalEnd;) {
    const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(chunk, journalEnd - at));
    d.WriteSectors(at, k, slots);
    d.UpdateProgress();
    at += k;
  }
  // The superblock last, once everything it describes is down.
  d.FlushWrites();
  d.WriteSectors(uint64_t{superblockBlock_} * dspb, dspb, superblock);
  d.UpdateProgress();
  d.CheckCopiedSectors();
}

}  // namespace resizer
