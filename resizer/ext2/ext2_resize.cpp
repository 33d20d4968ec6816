// Rebuilds a volume read by one processor on the placement of another:
// grows, shrinks or moves it in place, or copies it elsewhere, changing the
// inode count and adding or dropping the journal on the way. Data that must
// leave the new inode tables goes first, then every inode, then the rest of
// the data, the bitmaps and last the superblocks and descriptors, with the
// primary superblock alone behind a barrier.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext2_resize_maps.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/framework/drive_place.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/sector_writer.h"

namespace resizer {

using namespace ext2;

namespace {

constexpr uint32_t kMinimumWorkBytes = 4194304;
constexpr uint32_t kBadBlocksIndex = 0;
constexpr uint32_t kResizeInodeIndex = 6;

// The maps live in the source for the length of the resize only.
struct PlanGuard {
  Ext2fsProcessor& source;
  ~PlanGuard() { source.ReleaseResizeMaps(); }
};

}  // namespace

void Ext2fsProcessor::CheckResizeSupported() const {}

void Ext2fsProcessor::Resize(FSProcessor& sourceBase) {
  Ext2fsProcessor* sourcePointer = dynamic_cast<Ext2fsProcessor*>(&sourceBase);
  if (sourcePointer == nullptr) throw ResizeImpossible(COMMON_LINE_TAG);
  sourcePointer->ResizeFrom(*this);
}

void Ext2fsProcessor::ResizeFrom(Ext2fsProcessor& dest) {
  peer_ = &dest;
  resizePlan_.reset(new Ext2ResizePlan);
  PlanGuard guard{*this};
  Ext2ResizePlan& plan = *resizePlan_;

  // Blocks that are not carried over.
  ReleaseInodeBlocks(kBadBlocksIndex, badBlocks_, false);
  ReleaseInodeBlocks(kResizeInodeIndex, 0xFFFFFFFF, false);
  uint8_t recovery = 0;
  if (journalBlocks_ != 0) {
    if (dest.journalBlocks_ != 0) {
      recovery = HasRecoverFeature() ? 1 : 0;
    } else {
      ReleaseInodeBlocks(journalInodeIndex_, journalBlocks_, false);
      usedDataBlocks_ -= journalBlocks_;
      freeBlocks_ += journalBlocks_;
      journalBlocks_ = 0;
      journalSize_ = 0;
    }
  }
  dest.highestUsedBlock_ = dest.blockCount_;

  const DrivePlace from(drive_, start_, fsSize_);
  const DrivePlace to(dest.drive_, dest.start_, dest.fsSize_);
  const bool overlap = to.Overlaps(from);
  if (overlap) {
    if (dest.start_ < start_) {
      plan.sourceOffset = static_cast<uint32_t>((start_ - dest.start_) / sectorsPerBlock_);
      plan.destinationOffset = 0;
    } else {
      plan.sourceOffset = 0;
      plan.destinationOffset = static_cast<uint32_t>((dest.start_ - start_) / sectorsPerBlock_);
    }
  } else {
    plan.sourceOffset = 0;
    plan.destinationOffset = blockCount_;
  }
  positionOffset_ = plan.sourceOffset;
  dest.positionOffset_ = plan.destinationOffset;

  const uint32_t released = GetReleasedBlocks();
  dest.usedDataBlocks_ -= released;
  dest.freeBlocks_ += released;

  const uint32_t R = reservedInodeTableBlocks_;
  dest.reservedInodeImage_.assign(static_cast<size_t>(R) * blockSize_, 0);
  dest.superblock_ = superblock_;
  dest.BuildSuperblock();
  // In place, the groups that stay keep their metadata where it lies.
  if (overlap && drive_ == dest.drive_ && plan.sourceOffset == plan.destinationOffset) dest.KeepGroupPlacesOf(*this);

  // Reserved blocks keep their share of the blocks files may use.
  const uint64_t f = uint64_t{freeBlocks_} + usedDataBlocks_;
  const uint64_t r = std::min<uint64_t>(GetSbReservedBlocksCount(), f);
  const uint64_t f2 = uint64_t{dest.freeBlocks_} + usedDataBlocks_;
  uint32_t reserved = 0;
  if (f != 0) {
    const long double share = static_cast<long double>(f2) * (static_cast<long double>(r) / f) + 0.5L;
    reserved = static_cast<uint32_t>(std::min<long double>(std::floor(share), dest.blockCount_ - 1));
  }
  dest.SetSbReservedBlocksCount(reserved);

  // From here on the used-block bitmap holds the blocks of files only.
  usedBlocks_.SetRange(0, std::min(firstDataBlock_, usedBlocks_.BitCount()), false);
  for (uint32_t g = 0; g < groupCount_; ++g) {
    const uint32_t start = static_cast<uint32_t>(GroupStart(g));
    const uint32_t head = GetGroupHeadBlocks(g);
    if (uint64_t{start} + head > usedBlocks_.BitCount()) Bitmap::ThrowInvalidIndex();
    usedBlocks_.SetRange(start, start + head, false);
    usedBlocks_.Set(GetBlockBitmapBlock(g), false);
    usedBlocks_.Set(GetInodeBitmapBlock(g), false);
    const uint32_t table = GetInodeTableBlock(g);
    if (uint64_t{table} + inodeTableBlocks_ > usedBlocks_.BitCount()) Bitmap::ThrowInvalidIndex();
    usedBlocks_.SetRange(table, table + inodeTableBlocks_, false);
  }

  BuildResizeMaps();

  // The journal of the destination.
  if (journalBlocks_ == 0 && dest.journalBlocks_ != 0) {
    dest.usedDataBlocks_ -= dest.journalBlocks_;
    dest.freeBlocks_ += dest.journalBlocks_;
    std::vector<uint32_t> blocks(dest.journalSize_);
    AllocateDestBlocks(blocks.data(), dest.journalSize_);
    BlockList list;
    for (uint32_t i = 0; i < dest.journalSize_; ++i) list.InsertBlock(i, blocks[i]);
    const uint32_t m = GetBlockListBlocksWithIndirects(list);
    if (m > dest.journalBlocks_)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: journal size was incorrectly calculated");
    dest.journalBlocks_ = m;
    blocks.resize(m);
    AllocateDestBlocks(blocks.data() + dest.journalSize_, m - dest.journalSize_);
    dest.journalBlockNumbers_ = std::move(blocks);
    dest.nextJournalSequence_ = 0;
    dest.journalSuperblockBlock_ = dest.journalBlockNumbers_[0];
  } else if (journalBlocks_ != 0 && dest.journalBlocks_ != 0) {
    dest.nextJournalSequence_ = nextJournalSequence_;
    if (journalSuperblockBlock_ != 0) dest.journalSuperblockBlock_ = RemapBlock(journalSuperblockBlock_);
    // A journal in an ordinary inode may take another number.
    if (journalInodeIndex_ >= lastReservedInode_) {
      dest.journalInodeIndex_ = RemapInode(journalInodeIndex_);
      Common::PutLE32(dest.superblock_.data() + sb::kJournalInum, dest.journalInodeIndex_ + 1);
    }
  }

  const uint32_t extra = ResizeQueryHook();
  uint32_t inPlaceRewrites = 0;
  for (uint64_t b = 0; b < rewriteBlocks_.BitCount(); b += 64) {
    const uint64_t marked = rewriteBlocks_.Word(static_cast<int64_t>(b));
    if (marked != 0)
      inPlaceRewrites += static_cast<uint32_t>(__builtin_popcountll(marked & DestDataBlockBits(b + plan.sourceOffset)));
  }

  const uint64_t workBytes = std::max<uint64_t>(uint64_t{8196} * R, kMinimumWorkBytes);
  if (workBytes > 0xFFFFFFFFull) ThrowNotEnoughMemory();
  Buffer work;
  AllocateAlignedBuffer(work, static_cast<uint32_t>(workBytes), std::max<uint32_t>({sectorSize_, dest.sectorSize_, 4}));
  const uint32_t batch = static_cast<uint32_t>(workBytes / (blockSize_ + 4));
  uint8_t* batchData = work.data;
  uint32_t* batchList = reinterpret_cast<uint32_t*>(work.data + static_cast<size_t>(batch) * blockSize_);

  const uint32_t replayed = overlap && drive_ == dest.drive_ ? journalList_.CommittedCount() : 0;
  plan.bitmapsOnDiskAsRead = overlap && drive_ == dest.drive_ && plan.sourceOffset == plan.destinationOffset &&
                             journalList_.CommittedCount() == 0 && blockSize_ == dest.blockSize_;
  plan.tablesOnDiskAsRead = plan.bitmapsOnDiskAsRead && plan.A == 0;
  if (fileTypesChange_ != 0 && (dest.featureWord_ & word::kFiletype) != 0) CollectEntryTypes(batchData, batch);

  const uint64_t plannedBlocks = uint64_t{dest.GetMetadataBlockCount()} + allocatedBlocks_ + plan.E +
                                 2ull * plan.A - plan.S + recovery + extra + inPlaceRewrites;
  dest.countedSectors_ = plannedBlocks * dest.sectorsPerBlock_ + uint64_t{replayed} * sectorsPerBlock_;
  dest.progress_.Begin(dest.countedSectors_, dest.sectorSize_);

  // Replayed blocks go home first, while the journal still holds them.
  if (replayed != 0) {
    uint32_t n = 0;
    auto flush = [&] {
      if (n == 0) return;
      ReadBlockList(batchList, n, batchData);
      WriteSectorRuns(batchList, n, batchData);
      dest.copiedSectors_ += uint64_t{n} * sectorsPerBlock_;
      dest.UpdateProgress();
      n = 0;
    };
    for (uint32_t i = 0; i < journalList_.CommittedCount(); ++i) {
      if (journalList_.GetJournal(i) == JournalBlockList::kRevoked) {
        dest.copiedSectors_ += sectorsPerBlock_;
        continue;
      }
      batchList[n++] = journalList_.GetHome(i);
      if (n == batch) flush();
    }
    flush();
    journalList_.Clear();
  }

  // Data where the new inode tables go, exchanged with inode blocks where needed.
  if (plan.A > 0) {
    uint32_t n = 0;
    bool exchanged = false;
    auto flush = [&] {
      if (n == 0) return;
      if (exchanged) std::sort(batchList, batchList + n);
      RewriteBlocks(batchList, n, batchData);
      dest.WriteSectorRuns(batchList, n, batchData);
      n = 0;
      exchanged = false;
    };
    uint32_t inodeRank = 0;
    for (uint32_t k = 0; k < plan.A; ++k) {
      const uint32_t p = plan.dataOnDestInodeTables.Select(k);
      if (p == PositionCounter::kNone) ThrowInternal(COMMON_LINE_TAG, "Internal error: DI.Find() failed #1");
      batchList[n++] = p - plan.sourceOffset;
      if (k >= plan.S) {
        const uint32_t q = plan.inodeBlocksOnDestData.Select(inodeRank++);
        if (q == PositionCounter::kNone) ThrowInternal(COMMON_LINE_TAG, "Internal error: DI.Find() failed #2");
        batchList[n++] = q - plan.sourceOffset;
        exchanged = true;
      }
      if (n + 1 >= batch) flush();
    }
    flush();
  }

  MoveAllInodes(work.data, static_cast<uint32_t>(workBytes));

  // Data outside the new data area.
  if (plan.E > 0) {
    SectorWriter writer(batchList, batch, batchData, dest, drive_, 1);
    uint32_t n = 0;
    for (uint32_t k = 0; k < plan.E; ++k) {
      const uint32_t p = plan.dataOutsideDestData.Select(k);
      if (p == PositionCounter::kNone) ThrowInternal(COMMON_LINE_TAG, "Internal error: DU.Find() failed");
      writer.Blocks()[n++] = p - plan.sourceOffset;
      if (n == writer.Capacity() || k + 1 == plan.E) {
        RewriteBlocks(writer.Blocks(), n, writer.Buffer());
        writer.Write(n);
        n = 0;
      }
    }
    writer.Finish();
  }

  // Indirect and directory blocks that stay where they are. Where no block
  // of a file and no inode in use takes another number (a grow that only
  // adds groups), their bytes stay as they are too: nothing to read or
  // write. Otherwise the blocks that come out as they were are not written.
  const bool inPlace = plan.sourceOffset == plan.destinationOffset && dest.drive_ == drive_;
  const bool blocksKeepNumbers = inPlace && plan.A == 0 && plan.E == 0;
  if (inPlaceRewrites != 0 && blocksKeepNumbers && !plan.inodesRenumbered && fileFilterSet_ == 0 &&
      fileTypesChange_ == 0) {
    dest.copiedSectors_ += uint64_t{inPlaceRewrites} * dest.sectorsPerBlock_;
    dest.UpdateProgress();
  } else if (inPlaceRewrites != 0) {
    uint32_t n = 0, left = inPlaceRewrites;
    for (uint64_t b = 0; b < rewriteBlocks_.BitCount() && left != 0; b += 64) {
      uint64_t marked = rewriteBlocks_.Word(static_cast<int64_t>(b));
      if (marked != 0) marked &= DestDataBlockBits(b + plan.sourceOffset);
      for (; marked != 0 && left != 0; marked &= marked - 1) {
        batchList[n++] = static_cast<uint32_t>(b) + static_cast<uint32_t>(__builtin_ctzll(marked));
        --left;
        if (n == batch || left == 0) {
          RewriteBlocks(batchList, n, batchData);
          const uint32_t changed = inPlace ? KeepChangedBlocks(batchList, n, batchData) : n;
          dest.WriteSectorRuns(batchList, changed, batchData);
          n = 0;
        }
      }
    }
    if (left != 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: BlockBitmap2.Find() failed");
  }

  // The reserved inodes, collected while the inodes moved.
  if (R != 0) {
    std::vector<uint32_t> blocks(R);
    for (uint32_t i = 0; i < R; ++i)
      blocks[i] = dest.GetInodeTableBlock(i / dest.inodeTableBlocks_) + i % dest.inodeTableBlocks_;
    std::memcpy(batchData, dest.reservedInodeImage_.data(), static_cast<size_t>(R) * blockSize_);
    dest.WriteSectorRuns(blocks.data(), R, batchData);
  }
  ResizeWriteHook();

  WriteGroupBitmaps(batchData, batchList);

  if (recovery != 0) {
    uint8_t* j = batchData;
    dest.ReadSectors(uint64_t{dest.journalSuperblockBlock_} * dest.sectorsPerBlock_, dest.sectorsPerBlock_, j);
    const uint32_t type = JournalBlockType(j);
    if (JournalMagic(j) != journal::kMagic || (type != journal::kSuperblockV1 && type != journal::kSuperblockV2))
      ThrowInternal(COMMON_LINE_TAG, "Internal error: journal superblock got corrupted");
    Common::PutBE32(j + journal::kSbStart, 0);
    Common::PutBE32(j + journal::kSbSequence, dest.nextJournalSequence_);
    dest.WriteSectors(uint64_t{dest.journalSuperblockBlock_} * dest.sectorsPerBlock_, dest.sectorsPerBlock_, j);
  }

  dest.bootBlock_ = std::move(bootBlock_);
  bootBlock_.clear();
  dest.BeforeFinalWriteHook();
  dest.WriteFinalMetadata();
}

void Ext2fsProcessor::MoveAllInodes(uint8_t* work, uint32_t workBytes) {
  Ext2ResizePlan& plan = *resizePlan_;
  Ext2fsProcessor& dest = *peer_;
  const uint32_t ipb = inodesPerBlock_;
  const uint32_t slots = SectorWriter::PartCount(dest, drive_);
  const uint64_t perSlot64 =
      (uint64_t{workBytes} - blockSize_) / ((uint64_t{blockSize_} + 4) * slots + uint64_t{ipb} * 4);
  const uint32_t perSlot = static_cast<uint32_t>(std::max<uint64_t>(perSlot64, 1));
  uint8_t* writerData = work;
  uint8_t* readBuffer = writerData + static_cast<size_t>(slots) * perSlot * blockSize_;
  uint32_t* writerBlocks = reinterpret_cast<uint32_t*>(readBuffer + blockSize_);
  uint32_t* list = writerBlocks + static_cast<size_t>(slots) * perSlot;
  uint32_t count = 0;

  SectorWriter writer(writerBlocks, slots * perSlot, writerData, dest, drive_, 1);
  uint32_t cursor = dest.inodesCount_;
  const uint32_t blocks = std::min(plan.N, dest.inodesCount_) / ipb;
  for (uint32_t j = 0; j < blocks; ++j) {
    const uint32_t s0 = InodeInt2Src(j * ipb);
    for (uint32_t t = 0; t < ipb; ++t) {
      const uint32_t s = s0 + t;
      const uint32_t number = j * ipb + t;
      const bool inUse = s < usedInodes_.BitCount() && usedInodes_.Test(s);
      if (inUse) {
        list[count++] = s;
      } else if (number < plan.L) {
        const uint32_t i = plan.intermediateInodesInUse.Select(plan.intermediateInodesInUse.Rank(cursor));
        if (i == PositionCounter::kNone) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid inode in InodeInt2Src #1");
        list[count++] = InodeInt2Src(i);
        cursor = i + 1;
      }
    }
    if (j + 1 < blocks && count > (perSlot - 1) * ipb) MoveInodes(writer, list, count, readBuffer);
  }
  while (count != 0) MoveInodes(writer, list, count, readBuffer);
  writer.Finish();
}

void Ext2fsProcessor::WriteGroupBitmaps(uint8_t* data, uint32_t* list) {
  const Ext2ResizePlan& plan = *resizePlan_;
  Ext2fsProcessor& dest = *peer_;
  const uint32_t bs = dest.blockSize_;
  uint8_t* blockBitmap = data;
  uint8_t* inodeBitmap = data + bs;
  FreeBlockCountCheck check(dest.blockCount_ - dest.firstDataBlock_, dest.freeBlocks_, dest.blocksPerGroup_);
  const uint64_t taken = uint64_t{plan.A} + plan.E + allocatedBlocks_;
  uint64_t freeDataRank = 0, inodesOnDataRank = 0;
  // From here on no position holds a source block of any kind.
  const uint64_t pastSource =
      uint64_t{plan.sourceOffset} +
      std::max({blockCount_, currentBitmaps_[0]->BitCount(), currentBitmaps_[1]->BitCount()});
  DestTableRanks ranks(plan);
  for (uint32_t g = 0; g < dest.groupCount_; ++g) {
    uint32_t freeBlocks = 0, freeInodes = 0;
    dest.BuildGroupBlockBitmap(g, blockBitmap);
    // What DestBlockIsUsed answers, with the two ranks it asks for kept
    // running: the blocks come in position order, a word at a time. Of a
    // word's blocks the metadata stays as built, a file's block is used,
    // and of the free data and the inode blocks on data only as many as
    // the taken blocks still fill.
    const uint64_t first = dest.GroupStart(g);
    for (uint32_t j = 0; j < dest.blocksPerGroup_; j += 64) {
      const uint64_t open = ~BitsAt(blockBitmap, dest.blocksPerGroup_, j) & PositionBits(j, j, dest.blocksPerGroup_);
      if (open == 0) continue;
      const uint64_t p = first + j + plan.destinationOffset;
      uint64_t used = 0, freeData = open;
      // Past the source a group's blocks hold nothing of it.
      if (p < pastSource) {
        const uint64_t inodes = open & SourceInodeBlockInUseBits(p);
        const uint64_t files = open & ~inodes & SourceFileBlockBits(p);
        freeData = open & ~inodes & ~files;
        const uint64_t before = uint64_t{plan.G} + inodesOnDataRank;
        used = files | LowestBits(inodes, taken > before ? taken - before : 0);
        inodesOnDataRank += static_cast<uint32_t>(__builtin_popcountll(inodes));
      }
      used |= LowestBits(freeData, taken > freeDataRank ? taken - freeDataRank : 0);
      freeDataRank += static_cast<uint32_t>(__builtin_popcountll(freeData));
      freeBlocks += static_cast<uint32_t>(__builtin_popcountll(open & ~used));
      for (uint32_t k = 0; k < 8 && used >> (8 * k) != 0; ++k)
        blockBitmap[j / 8 + k] |= static_cast<uint8_t>(used >> (8 * k));
    }
    check.AddBitmap(blockBitmap);
    // What DestInodeIsUsed answers, one table block at a time: the inodes
    // of an intermediate block are one source block's, found once. Of a
    // block's inodes the reserved ones and the intermediate numbers below
    // L are in use, those from N on free (a grow's new groups hold only
    // such), and only those between are looked up in the source.
    std::memset(inodeBitmap, 0xFF, bs);
    const uint32_t ipb = inodesPerBlock_;
    for (uint32_t k = 0; k < dest.inodeTableBlocks_; ++k) {
      const uint32_t tableBlock = g * dest.inodeTableBlocks_ + k;
      const uint64_t firstInode = uint64_t{IntermediateOfDestTableBlock(tableBlock, ranks)} * ipb;
      const uint64_t firstDest = uint64_t{tableBlock} * ipb;
      uint32_t from = firstDest < dest.lastReservedInode_
                          ? static_cast<uint32_t>(std::min<uint64_t>(ipb, dest.lastReservedInode_ - firstDest))
                          : 0;
      if (firstInode < plan.L) from = std::max(from, static_cast<uint32_t>(std::min<uint64_t>(ipb, plan.L - firstInode)));
      const uint32_t looked =
          std::max(from, firstInode < plan.N ? static_cast<uint32_t>(std::min<uint64_t>(ipb, plan.N - firstInode)) : 0);
      uint32_t sourceFirst = PositionCounter::kNone;
      for (uint32_t o = from; o < looked; ++o) {
        if (sourceFirst == PositionCounter::kNone) sourceFirst = InodeInt2Src(static_cast<uint32_t>(firstInode + o)) - o;
        const uint32_t s = sourceFirst + o;
        if (s < usedInodes_.BitCount() && usedInodes_.Test(s)) continue;
        const uint32_t j = k * ipb + o;
        inodeBitmap[j / 8] &= static_cast<uint8_t>(~(1u << (j % 8)));
        ++freeInodes;
      }
      ClearBitsInRange(inodeBitmap, k * ipb + looked, (k + 1) * ipb);
      freeInodes += ipb - looked;
    }
    dest.SetGroupFreeBlocks(g, static_cast<uint16_t>(freeBlocks));
    dest.SetGroupFreeInodes(g, static_cast<uint16_t>(freeInodes));

    list[0] = dest.GetBlockBitmapBlock(g);
    list[1] = dest.GetInodeBitmapBlock(g);
    // A group that stays in place mostly comes out as it was: a bitmap
    // whose block already holds these bytes is not written again.
    uint32_t n = 0;
    for (uint32_t kind = 0; kind < 2; ++kind) {
      const uint8_t* asRead = plan.bitmapsOnDiskAsRead && g < groupCount_ &&
                                      list[kind] == (kind == 0 ? GetBlockBitmapBlock(g) : GetInodeBitmapBlock(g))
                                  ? BitmapAsRead(g, kind)
                                  : nullptr;
      uint8_t* built = data + static_cast<size_t>(kind) * bs;
      if (asRead != nullptr && std::memcmp(asRead, built, bs) == 0) {
        dest.copiedSectors_ += dest.sectorsPerBlock_;
        continue;
      }
      if (n != kind) std::memcpy(data + static_cast<size_t>(n) * bs, built, bs);
      list[n++] = list[kind];
    }
    dest.WriteSectorRuns(list, n, data);
    // Table blocks that must read as unused inodes, cleared run by run.
    const uint32_t table = dest.GetInodeTableBlock(g);
    uint32_t runFirst = 0, runLength = 0;
    auto flush = [&] {
      if (runLength == 0) return;
      dest.ZeroSectors(uint64_t{runFirst} * dest.sectorsPerBlock_, uint64_t{runLength} * dest.sectorsPerBlock_);
      runLength = 0;
    };
    for (uint32_t k = 0; k < dest.inodeTableBlocks_; ++k) {
      const uint32_t index = g * dest.inodeTableBlocks_ + k;
      bool skip = index < plan.R ||
                  CountBitsInRange(inodeBitmap, k * inodesPerBlock_, (k + 1) * inodesPerBlock_) != 0;
      const uint32_t p = table + k + plan.destinationOffset;
      if (!skip && p >= plan.sourceOffset && p - plan.sourceOffset < blockCount_) {
        const uint32_t sourceIndex = GetInodeTableBlockIndex(p - plan.sourceOffset);
        if (sourceIndex != PositionCounter::kNone && sourceIndex >= plan.R && MustClearInodeTableBlock(sourceIndex) == 0 &&
            sourceIndex < plan.usedTableBlocks.BitCount() && !plan.usedTableBlocks.Test(sourceIndex)) {
          dest.copiedSectors_ += dest.sectorsPerBlock_;
          skip = true;
        }
      }
      if (skip) {
        flush();
        continue;
      }
      if (runLength == 0) runFirst = table + k;
      ++runLength;
    }
    flush();
    dest.UpdateProgress();
  }
  dest.dataAreaEnd_ = (uint64_t{check.Verify()} + dest.firstDataBlock_) * dest.sectorsPerBlock_;
}

}  // namespace resizer
