// The data move of a growing cluster: the moved blocks are read in the
// block map's order, in batches, and each batch is written up to the gap
// size before its end, so that no block is written before every block the
// planner counted on has been read. Units to decode are decoded on the way;
// exact blocks stay and only their holes are zeroed afterwards.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/sector_writer.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kBatchBytes = 0x400000;
const char16_t kI30[] = u"$I30";

}  // namespace

void NTFSProcessor::ReadBlockSlots(uint32_t first, uint32_t count, uint8_t* data) {
  const uint32_t g = clusterGrowth_;
  const uint64_t scb = uint64_t{sectorsPerBlock_} * sectorSize_;
  for (uint64_t s = uint64_t{first} * g; s < uint64_t{first + count} * g; ++s) {
    uint8_t* at = data + (s - uint64_t{first} * g) * scb;
    const uint32_t v = blockMap_.Get(static_cast<uint32_t>(s));
    if (v < kFirstRankSlot) {
      std::memset(at, 0, scb);
      continue;
    }
    ReadSectors(uint64_t{RankToCluster(v - kFirstRankSlot)} * sectorsPerBlock_, sectorsPerBlock_, at);
  }
}

void NTFSProcessor::CheckCompressedUnits() {
  if (compressedDataSeen_ == 0) return;
  const uint32_t dcb = destination_->sectorsPerBlock_ * sectorSize_;
  const bool continuation = HasContinuationCode();
  const uint32_t n = movedBlocks_;
  // A unit to decode is at most 64 KiB.
  Buffer scratch;
  AllocateAlignedBuffer(scratch, std::max<uint32_t>(65536, dcb), std::max(sectorSize_, 4u));
  for (uint32_t b = 0; b < n;) {
    const uint32_t code = decompressMap_.Get(b);
    if (code == 0) {
      ++b;
      continue;
    }
    uint32_t e = b + 1;
    if (continuation && code == 1)
      while (e < n && decompressMap_.Get(e) == 2) ++e;
    if (uint64_t{e - b} * dcb > std::max<uint32_t>(65536, dcb))
      ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid size to decompress");
    // Read only: a unit that does not decode refuses the move before the
    // first write.
    ReadBlockSlots(b, e - b, scratch.data);
    DecompressBlocks(scratch.data, b, e - b);
    b = e;
  }
}

void NTFSProcessor::ChooseBootCode() {
  NTFSProcessor& d = *destination_;
  SetBootCode(0, BootLoader::kNone);
  FileRecord record(*this, false);
  record.Load(record::kRoot);
  AttrSet set(record);
  const uint8_t* root = set.FindAttr(type::kIndexRoot, 0, kI30, 4);
  if (root == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: index root disappeared");
  CheckIndexRoot(root);
  const uint32_t indexSectors = Common::GetLE32(AttributeValue(root) + ir::kBlockSize) / sectorSize_;
  // The loader reads index records in clusters: only when they stop
  // filling one does its code have to change.
  if (indexSectors < sectorsPerBlock_ || indexSectors >= d.sectorsPerBlock_ ||
      uint64_t{bootFileClusters_} * sectorsPerBlock_ <= 1)
    return;
  Buffer sector;
  AllocateAlignedBuffer(sector, sectorSize_, std::max(sectorSize_, 4u));
  ReadSectors(1, 1, sector.data);
  const BootLoader loader =
      RecognizeBootLoader(sector.data, sectorSize_, d.sectorsPerBlock_ * sectorSize_, d.bootFileClusters_);
  if (loader != BootLoader::kNone) SetBootCode(d.bootFileClusters_, loader);
}

void NTFSProcessor::MoveGrowingBlocks() {
  NTFSProcessor& d = *destination_;
  const uint32_t g = clusterGrowth_;
  const uint32_t dcb = d.sectorsPerBlock_ * sectorSize_;
  const uint32_t scb = sectorsPerBlock_ * sectorSize_;
  const uint32_t moved = movedBlocks_;
  const bool continuation = HasContinuationCode();
  if (!bootCodeChosen_) ChooseBootCode();
  const uint32_t bootBlocks = bootCodeBlocks_;

  if (OverlapsDestination()) CheckCompressedUnits();

  const uint32_t holes = exactHoles_.BitCount() == 0 ? 0 : CountBitsInRange(exactHoles_.Bytes(), 0, exactHoles_.BitCount());
  d.countedSectors_ = uint64_t{holes} * sectorsPerBlock_ + uint64_t{d.sectorsPerBlock_} * moved + CountRemapSectors();
  d.progress_.Begin(d.countedSectors_, d.sectorSize_);

  const uint64_t perBlock = uint64_t{dcb} + 4ull * g;
  const uint32_t capacity = std::max<uint32_t>(gapSize_ + 64, static_cast<uint32_t>(kBatchBytes / perBlock));
  const uint64_t total = uint64_t{capacity} * perBlock;
  if (total > 0xFFFFFFFFull) throw NotEnoughMemory(COMMON_LINE_TAG);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, static_cast<uint32_t>(total), std::max(sectorSize_, 4u));
  uint32_t* listArea = reinterpret_cast<uint32_t*>(buffer.data + uint64_t{capacity} * dcb);

  uint32_t rewritten = 0;
  {
    SectorWriter writer(listArea, capacity, buffer.data, d, drive_, g);
    uint32_t e = 0;
    uint32_t carried = 0;
    while (e < moved) {
      uint8_t* data = writer.Buffer();
      uint32_t* list = writer.Blocks();
      uint32_t n = std::min(writer.Capacity() - carried, moved - e);
      if (n < moved - e && continuation && decompressMap_.Get(e + n) == 2) {
        // A batch never ends inside a unit that is decoded whole.
        while (n > 0 && decompressMap_.Get(e + n) != 1) --n;
      }
      if (n == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: less data then gap size");
      uint32_t* read = list + carried;
      for (uint64_t s = uint64_t{e} * g; s < uint64_t{e + n} * g; ++s) {
        const uint32_t v = blockMap_.Get(static_cast<uint32_t>(s));
        *read++ = v >= kFirstRankSlot ? RankToCluster(v - kFirstRankSlot) : kNone;
      }
      ReadRemappedBlocks(list + carried, n * g, data + uint64_t{carried} * dcb, rewritten);
      DecompressBlocks(data + uint64_t{carried} * dcb, e, n);
      if (e < bootBlocks) {
        const uint32_t m = std::min(bootBlocks - e, n);
        for (uint32_t i = 0; i < m; ++i)
          if (list[carried + i] != e + i) ThrowInternal(COMMON_LINE_TAG, "Internal error: boot code incorrectly relocated");
        LayBootCode(bootLoader_, uint64_t{e} * dcb, data + uint64_t{carried} * dcb, uint64_t{m} * dcb);
      }
      if (e == 0) HoldBackBootSector(data);
      e += n;
      const uint32_t t = carried + n;
      uint32_t keep = 0;
      if (e < moved) {
        keep = gapSize_;
        if (t < keep) ThrowInternal(COMMON_LINE_TAG, "Internal error: less data then gap size");
      }
      writer.Write(t - keep);
      if (keep != 0) {
        // The last blocks wait for the next batch: blocks after them that
        // they overlay are not read yet.
        std::memmove(writer.Blocks(), list + (t - keep), keep * sizeof(uint32_t));
        std::memmove(writer.Buffer(), data + uint64_t{t - keep} * dcb, uint64_t{keep} * dcb);
      }
      carried = keep;
    }
    writer.Finish();
  }
  d.copiedSectors_ += RecordSectors(rewritten);

  if (holes != 0) {
    // Holes inside exact blocks read as zeros afterwards.
    const uint32_t w = std::min(holes, 2 * g - 2);
    std::memset(buffer.data, 0, uint64_t{w} * scb);
    const uint32_t bits = exactBitmap_.BitCount();
    uint32_t before = 0;
    for (uint32_t i = 0; i < bits;) {
      if (!exactBitmap_.Test(i)) {
        ++i;
        continue;
      }
      uint32_t j = i;
      while (j < bits && exactBitmap_.Test(j)) ++j;
      const uint32_t c0 = exactBase_ + i;
      const uint32_t base = before * g;
      const uint32_t end = base + (j - i) * g;
      for (uint32_t u = base; u < end;) {
        if (!exactHoles_.Test(u)) {
          ++u;
          continue;
        }
        uint32_t v = u;
        while (v < end && exactHoles_.Test(v)) ++v;
        if (v - u > w) ThrowInternal(COMMON_LINE_TAG, "Internal error: too many continuous sparse blocks");
        d.WriteSectors(uint64_t{sectorsPerBlock_} * (uint64_t{c0} * g - base + u), sectorsPerBlock_ * (v - u),
                       buffer.data);
        u = v;
      }
      before += j - i;
      i = j;
    }
  }
}

void NTFSProcessor::RunGrowthPhase() {
  NTFSProcessor& d = *destination_;
  if (d.sectorsPerBlock_ <= sectorsPerBlock_ || d.sectorsPerBlock_ % sectorsPerBlock_ != 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: cluster does not grow");
  blockRatio_ = 1;
  clusterGrowth_ = d.sectorsPerBlock_ / sectorsPerBlock_;
  BuildBlockCounter(1);
  BuildBlockMap();
  ChooseStartShift();
  PlanBlockMoves();
  RemapMftPlacement();
  // Every record with clusters changes with the cluster size.
  CheckFileRecords(false, nullptr);
  HideDestinationUntilDone();
  MoveGrowingBlocks();
}

}  // namespace resizer
