/*
 * Moves the used blocks of an NTFS volume to their new places and rewrites marked MFT records on
 * the way. A batch of source block numbers is read into slots, its records are patched there, and
 * the list is turned in place into destination numbers for the write. If source and destination
 * overlap, the order of the batches keeps unread data from being overwritten; otherwise the blocks
 * stream upwards through a writer. A marked record that never lies whole in one batch keeps its
 * mark, and RewriteRecordBatch handles it on the destination afterwards.
 */
#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/sector_writer.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kCopyBytes = 0x400000;
constexpr uint32_t kHole = 0xFFFFFFFFu;

}  // namespace

// The list comes in with source block numbers and leaves with count / g destination numbers. Slot
// i of the buffer receives the data of entry i, or zeros for a hole. A block here is a source
// cluster divided by r.
void NTFSProcessor::ReadRemappedBlocks(uint32_t* list, uint32_t count, uint8_t* buffer, uint32_t& rewritten) {
  const uint32_t r = blockRatio_;
  const uint32_t g = clusterGrowth_;
  const uint32_t blockSectors = sectorsPerBlock_ / r;
  const uint64_t slotBytes = uint64_t{blockSectors} * sectorSize_;

  // Neighbouring numbers share one read: 5, 6, 7, hole, 9 gives a read of three blocks, a cleared
  // slot and a read of one block.
  for (uint32_t i = 0; i < count;) {
    uint32_t j = i + 1;
    if (list[i] == kHole) {
      while (j < count && list[j] == kHole) ++j;
      std::memset(buffer + i * slotBytes, 0, (j - i) * slotBytes);
    } else {
      while (j < count && list[j] != kHole && list[j] == list[j - 1] + 1) ++j;
      ReadSectors(uint64_t{list[i]} * blockSectors, (j - i) * blockSectors, buffer + i * slotBytes);
      // A growing cluster holds it back once its boot code is settled.
      if (list[i] == 0 && g == 1) HoldBackBootSector(buffer);
    }
    i = j;
  }

  // Marked records among the blocks of the MFT are rewritten on their way.
  auto mftBlockOf = [&](uint32_t i) -> uint64_t {
    if (list[i] == kHole) return ~0ull;
    // The runlist counts whole source clusters. With r = 4, block 22 is part 2 of cluster 5; if
    // that cluster is VCN 3 of the MFT, the result is 14.
    const uint32_t vcn = mftRunlist_.LookupLcn(list[i] / r);
    if (vcn == kNone) return ~0ull;
    return uint64_t{vcn} * r + list[i] % r;
  };
  auto rewrite = [&](uint32_t number, uint8_t* image) {
    FileRecord record(*this, false);
    record.Load(number, image);
    if (RewriteRecord(record, nullptr)) record.Save(image);
    // RunResize later scans for marks that are left, so a mark kept here would have the record
    // rewritten twice.
    rewriteRecords_.Set(number, false);
    ++rewritten;
  };
  auto marked = [&](uint64_t number) {
    return number < mftRecordCount_ && number < rewriteRecords_.BitCount() &&
           rewriteRecords_.Test(static_cast<uint32_t>(number));
  };
  if (blockSectors >= sectorsPerRecord_) {
    // With 512-byte sectors, 8-sector blocks and 1024-byte records a block holds 4 records, so MFT
    // block 5 carries records 20 to 23.
    const uint64_t perBlock = bytesPerRecord_ >= sectorSize_ ? blockSectors / sectorsPerRecord_
                                                             : uint64_t{sectorSize_ / bytesPerRecord_} * blockSectors;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t mftBlock = mftBlockOf(i);
      if (mftBlock == ~0ull) continue;
      for (uint64_t k = 0; k < perBlock; ++k) {
        const uint64_t number = mftBlock * perBlock + k;
        if (marked(number))
          rewrite(static_cast<uint32_t>(number), buffer + i * slotBytes + k * bytesPerRecord_);
      }
    }
  } else {
    // A record spans m blocks here and can be patched only if all of them sit in consecutive slots
    // in MFT order. If the batch ends or the sequence breaks first, the record stays marked.
    const uint32_t m = sectorsPerRecord_ / blockSectors;
    for (uint32_t i = 0; i < count;) {
      const uint64_t mftBlock = mftBlockOf(i);
      if (mftBlock == ~0ull || mftBlock % m != 0 || !marked(mftBlock / m)) {
        ++i;
        continue;
      }
      uint32_t k = 1;
      while (k < m && i + k < count && mftBlockOf(i + k) == mftBlock + k) ++k;
      if (k < m) {
        // A break: the check starts again where the sequence broke.
        i += k;
        continue;
      }
      rewrite(static_cast<uint32_t>(mftBlock / m), buffer + i * slotBytes);
      i += m;
    }
  }

  // Each group of g entries becomes one destination block, located by its first entry that is not
  // a hole; a group of holes stays a hole. Folding in place works because k never passes k * g.
  for (uint32_t k = 0; k < count / g; ++k) {
    uint32_t block = kHole;
    for (uint32_t e = k * g; e < k * g + g && block == kHole; ++e) block = list[e];
    list[k] = block == kHole ? kHole : RemapBlock(block);
  }
}

void NTFSProcessor::WriteMovedBlocks(uint32_t* list, uint32_t count, uint8_t* buffer) {
  uint32_t rewritten = 0;
  ReadRemappedBlocks(list, count, buffer, rewritten);
  NTFSProcessor& d = *destination_;
  // Records patched in the buffer cause no writes of their own, so their planned sectors are
  // credited here to keep the final sector check balanced.
  d.copiedSectors_ += RecordSectors(rewritten);
  d.WriteSectorRuns(list, count, buffer);
}

void NTFSProcessor::CopyRemappedBlocks() {
  NTFSProcessor& d = *destination_;
  const uint32_t r = blockRatio_;
  const uint64_t clusterBytes = uint64_t{d.sectorsPerBlock_} * sectorSize_;
  // Each slot needs a cluster of data plus 4 bytes of list. Clusters of 4096 bytes give 1023
  // slots; clusters of 65536 bytes would give 63 and are raised to 64.
  const uint32_t n = std::max<uint32_t>(64, static_cast<uint32_t>(kCopyBytes / (clusterBytes + 4)));
  const uint64_t total = uint64_t{n} * (clusterBytes + 4);
  if (total > 0xFFFFFFFFull) throw NotEnoughMemory(COMMON_LINE_TAG);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, static_cast<uint32_t>(total), sectorSize_);
  uint8_t* slots = buffer.data;
  uint32_t* list = reinterpret_cast<uint32_t*>(buffer.data + uint64_t{n} * clusterBytes);

  const uint32_t clusterEnd = std::min(blockCount_, usedClusters_.BitCount());
  const uint64_t blockEnd = uint64_t{clusterEnd} * r;
  // Calls op(block) for every block of a used cluster, upwards from `from`.
  auto forUsedBlocks = [&](uint64_t from, auto&& op) {
    for (uint64_t c = from / r; c < clusterEnd; ++c) {
      const uint32_t next = usedCounter_->FindNthSetBit(static_cast<uint32_t>(c), 0, clusterEnd);
      if (next == BitmapCounter::kNone) return;
      c = next;
      for (uint64_t b = std::max<uint64_t>(from, c * r); b < (c + 1) * r; ++b)
        if (!op(static_cast<uint32_t>(b))) return;
    }
  };

  if (OverlapsDestination()) {
    const uint64_t spc = d.sectorsPerBlock_;
    auto sourceSector = [&](uint32_t b) { return start_ + uint64_t{b} * spc; };
    auto destinationSector = [&](uint32_t b) { return d.start_ + uint64_t{RemapBlock(b)} * spc; };
    // The split is the first block whose destination lies below its source. Blocks before it may
    // only stay or go up, blocks from it on may only stay or go down; the second pass throws if
    // that does not hold. If no block goes down, the split stays at the end and the second pass
    // visits nothing.
    uint64_t split = blockEnd;
    uint64_t moving = 0;
    forUsedBlocks(0, [&](uint32_t b) {
      const uint64_t from = sourceSector(b);
      const uint64_t to = destinationSector(b);
      if (to < from) {
        split = b;
        return false;
      }
      if (to > from) ++moving;
      return true;
    });
    forUsedBlocks(split, [&](uint32_t b) {
      const uint64_t from = sourceSector(b);
      const uint64_t to = destinationSector(b);
      if (to > from) ThrowInternal(COMMON_LINE_TAG, "Internal error: NTFS block remap function is incorrect");
      if (to < from) ++moving;
      return true;
    });
    d.countedSectors_ = CountRemapSectors() + moving * spc;
    d.progress_.Begin(d.countedSectors_, d.sectorSize_);

    // Below the split every moving block goes up: highest first.
    uint32_t front = n;
    if (split > 0) {
      for (uint64_t c = std::min<uint64_t>((split - 1) / r + 1, clusterEnd); c-- > 0;) {
        if (!usedClusters_.Test(static_cast<uint32_t>(c))) {
          // Skip free clusters a counted step at a time.
          const uint32_t used = usedCounter_->CountSetBits(0, static_cast<uint32_t>(c));
          if (used == 0) break;
          // This lands one above the nearest used cluster, because the loop condition steps down
          // once more. With clusters 2 and 5 used and c = 9, the count is 2, the search finds 5,
          // and c goes 6, then 5.
          c = usedCounter_->FindNthSetBit(0, used - 1, static_cast<uint32_t>(c)) + 1;
          continue;
        }
        // The split can fall inside a cluster: with r = 4 and a split of 10, cluster 2 yields only
        // blocks 9 and 8.
        for (uint64_t b = std::min<uint64_t>((c + 1) * r, split); b-- > c * r;) {
          const uint32_t block = static_cast<uint32_t>(b);
          if (destinationSector(block) == sourceSector(block)) continue;
          // Filling from the back leaves the list ascending although blocks arrive highest first,
          // so neighbours can still be read as one run.
          list[--front] = block;
          if (front == 0) {
            WriteMovedBlocks(list, n, slots);
            front = n;
          }
        }
      }
    }
    if (front != n) WriteMovedBlocks(list + front, n - front, slots);

    // From the split on every moving block goes down: lowest first.
    uint32_t filled = 0;
    forUsedBlocks(split, [&](uint32_t b) {
      if (destinationSector(b) == sourceSector(b)) return true;
      list[filled++] = b;
      if (filled == n) {
        WriteMovedBlocks(list, n, slots);
        filled = 0;
      }
      return true;
    });
    if (filled != 0) WriteMovedBlocks(list, filled, slots);
    return;
  }

  // Without overlap every used block is written, even one that keeps its number, so whole used
  // clusters are counted.
  d.countedSectors_ = CountRemapSectors() + uint64_t{usedCounter_->CountSetBits(0, clusterEnd)} * sectorsPerBlock_;
  d.progress_.Begin(d.countedSectors_, d.sectorSize_);
  uint32_t rewritten = 0;
  SectorWriter writer(list, n, slots, d, drive_, 1);
  uint32_t count = 0;
  forUsedBlocks(0, [&](uint32_t b) {
    writer.Blocks()[count++] = b;
    if (count == writer.Capacity()) {
      ReadRemappedBlocks(writer.Blocks(), count, writer.Buffer(), rewritten);
      writer.Write(count);
      count = 0;
    }
    return true;
  });
  if (count != 0) {
    ReadRemappedBlocks(writer.Blocks(), count, writer.Buffer(), rewritten);
    writer.Write(count);
  }
  writer.Finish();
  d.copiedSectors_ += RecordSectors(rewritten);
}

void NTFSProcessor::RewriteRecordBatch(uint32_t* numbers, uint32_t count, uint8_t* buffer) {
  NTFSProcessor& d = *destination_;
  const uint32_t size = bytesPerRecord_;
  // The images come from the destination, since the blocks have already moved; its MFT runlist
  // must be built before this call.
  for (uint32_t i = 0; i < count; ++i) d.ReadMftRecord(buffer + uint64_t{i} * size, numbers[i]);
  uint32_t packed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* image = buffer + uint64_t{i} * size;
    FileRecord record(d, false);
    record.Load(numbers[i], image);
    if (RewriteRecord(record, nullptr)) {
      // Changed records are packed to the front. As packed never exceeds i, a save cannot
      // overwrite an image still to be processed.
      record.Save(buffer + uint64_t{packed} * size);
      numbers[packed++] = numbers[i];
    } else {
      d.copiedSectors_ += sectorsPerRecord_;
    }
  }
  // Records smaller than a sector share it, so the count drops to 1 + (count - 1) / perSector. For
  // 8 records at 4 per sector, 7 - 1 = 6 comes off and 2 remain.
  if (size < sectorSize_ && count > 0) {
    const uint32_t perSector = sectorSize_ / size;
    d.copiedSectors_ -= (count - 1) - (count - 1) / perSector;
  }
  for (uint32_t i = 0; i < packed; ++i) d.WriteMftRecord(buffer + uint64_t{i} * size, numbers[i]);
  d.UpdateProgress();
}

}  // namespace resizer
