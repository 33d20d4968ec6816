// The in-place grow of an ext4 volume whose metadata carries no checksums
// beyond the group descriptors' own. No block moves: new groups follow the
// last one, each holding its bitmaps and inode table after any superblock
// copy, and more descriptor blocks take reserved ones from the resize
// inode. Blocks past the old end are written first (the old volume never
// reads them); what the old volume holds and the grow changes (superblock,
// descriptors, the last group's bitmap, the resize inode) goes as one
// transaction of the volume's journal, then in place; the copies of the
// superblock and descriptors in the old groups follow, and the journal is
// emptied last. A cut leaves the old volume, or the new one once the
// journal is replayed.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_journal.h"
#include "resizer/ext2/ext4_layout.h"
#include "resizer/ext2/ext4_processor.h"
#include "resizer/framework/drive_place.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::PutLE16;
using Common::PutLE32;

using ext4fs::Half;
using ext4fs::PutHalf;
using ext4fs::PutWide;
using ext4fs::Refuse;
using ext4fs::SparseCopy;
using ext4fs::Wide;

}  // namespace

// Where the figures sit in a record's private part, behind a mark that
// tells them from a record of another reading.
constexpr uint32_t kFiguresMark = 0x34475745;  // "EWG4"
constexpr uint32_t kFiguresWords = 16;

void Ext4fsProcessor::FillFigures() {
  using namespace ext4fs;
  const uint8_t* s = superblock_.data();
  GrowFigures f;
  f.blockSize = blockSize_;
  f.blocksPerGroup = blocksPerGroup_;
  f.inodesPerGroup = inodesPerGroup_;
  f.inodeTableBlocks = inodeTableBlocks_;
  f.firstDataBlock = firstDataBlock_;
  f.groupCount = groupCount_;
  f.descriptorSize = descriptorSize_;
  f.descriptorBlocks = descriptorBlocks_;
  f.compat = GetLE32(s + kSbCompat);
  f.incompat = GetLE32(s + kSbIncompat);
  f.roCompat = GetLE32(s + kSbRoCompat);
  f.reservedGdt = (f.compat & kCompatResizeInode) ? GetLE16(s + kSbReservedGdt) : 0;
  f.recovering = recovering_;
  // Unknown where a bitmap cannot be read: the shrink reads them again.
  // A volume the shrink refuses anyway is not walked.
  if ((f.roCompat & (kGrowRoCompatMetadataCsum | kGrowRoCompatBigalloc)) == 0) {
    try {
      f.inodeGroups = InodeGroups();
    } catch (const Common::Error&) {
      f.inodeGroups = 0;
    }
  }
  f.valid = true;
  figures_ = f;
}

void Ext4fsProcessor::GetPartitionInformation(PartitionInformation& record) {
  using namespace ext4fs;
  NoResizeFSProcessor::GetPartitionInformation(record);
  if (!figures_.valid) return;
  const GrowFigures& f = figures_;
  const uint32_t words[kFiguresWords] = {kFiguresMark,     f.blockSize,     f.blocksPerGroup, f.inodesPerGroup,
                                         f.inodeTableBlocks, f.firstDataBlock, f.groupCount,   f.descriptorSize,
                                         f.descriptorBlocks, f.reservedGdt,   f.compat,         f.incompat,
                                         f.roCompat,         f.journalRoom,   f.recovering ? 1u : 0u, f.inodeGroups};
  for (uint32_t i = 0; i < kFiguresWords; ++i) PutLE32(record.PrivatePart + 4 * i, words[i]);
}

void Ext4fsProcessor::ReadFigures(const PartitionInformation& record) {
  using namespace ext4fs;
  figures_ = GrowFigures();
  const uint8_t* p = record.PrivatePart;
  if (GetLE32(p) != kFiguresMark) return;
  GrowFigures f;
  uint32_t* fields[] = {&f.blockSize,        &f.blocksPerGroup, &f.inodesPerGroup, &f.inodeTableBlocks,
                        &f.firstDataBlock,   &f.groupCount,     &f.descriptorSize, &f.descriptorBlocks,
                        &f.reservedGdt,      &f.compat,         &f.incompat,       &f.roCompat,
                        &f.journalRoom};
  for (uint32_t i = 0; i < 13; ++i) *fields[i] = GetLE32(p + 4 * (i + 1));
  f.recovering = GetLE32(p + 4 * 14) != 0;
  f.inodeGroups = GetLE32(p + 4 * 15);
  // A record that does not hold together plans no grow.
  if (f.blockSize < 1024 || f.blocksPerGroup == 0 || f.descriptorSize < 32 || f.blockSize % f.descriptorSize != 0 ||
      f.groupCount == 0)
    return;
  f.valid = true;
  figures_ = f;
}

void Ext4fsProcessor::CalculateParameters(const OperationParameters& parameters, FSProcessor* source) {
  using namespace ext4fs;
  grownBlocks_ = 0;
  shrunkBlocks_ = 0;
  Ext4fsProcessor* old = dynamic_cast<Ext4fsProcessor*>(source);
  // Smaller in place: the shrink. Elsewhere a smaller placement stays
  // refused, as a copy block for block cannot fit.
  if (old != nullptr && old->figures_.valid && sectorSize_ != 0 && old->sectorSize_ == sectorSize_ &&
      fsSize_ < uint64_t{old->sectorsPerBlock_} * old->blockCount_) {
    PartitionInformation record;
    old->GetPartitionInformation(record);
    if (!DrivePlace(drive_, start_, 0).SameStart(DrivePlace(record.Drive, record.Start, 0)) ||
        (parameters.BlockSize != 0 && parameters.BlockSize != record.BlockSize))
      throw ResizeImpossible(COMMON_LINE_TAG);
    SetPartitionInformation(record);
    PlanShrink(*old);
    return;
  }
  NoResizeFSProcessor::CalculateParameters(parameters, source);
  if (old == nullptr || !old->figures_.valid) return;
  // A processor that read the volume answers for its journal now.
  Ext4fsProcessor* live = old->superblock_.empty() || old->Drive() == nullptr ? nullptr : old;
  PlanGrow(old->figures_, old->BlockCount(), old->freeBlocks_, live);
}

void Ext4fsProcessor::PlanGrow(const GrowFigures& old, uint64_t oldBlocks, uint32_t oldFree, Ext4fsProcessor* live) {
  using namespace ext4fs;
  figures_ = old;
  if (old.blockSize % sectorSize_ != 0) return;
  const uint64_t spb = old.blockSize / sectorSize_;
  uint64_t target = placementSize_ / spb;
  // A size taken from the device is cut to whole pages, as resize2fs does.
  if (old.blockSize < 4096) target &= ~uint64_t{4096 / old.blockSize - 1};
  if (target <= oldBlocks) return;
  // What the grow does not build keeps the volume at its size, as a copy
  // block for block keeps it: checksummed metadata, meta groups, clusters,
  // fixed backup groups, a journal still to replay or none to log in.
  if ((old.roCompat & (kGrowRoCompatMetadataCsum | kGrowRoCompatBigalloc)) != 0 ||
      (old.incompat & kGrowIncompatMetaBg) != 0 || (old.compat & kGrowCompatSparseSuper2) != 0 || old.recovering ||
      (old.compat & kCompatJournal) == 0)
    return;
  target = std::min<uint64_t>(target, 0xFFFFFFFFull);

  const uint32_t perBlock = old.blockSize / old.descriptorSize;
  const uint32_t reserved = old.reservedGdt;
  const bool sparse = (old.roCompat & 0x1) != 0;
  // No block moves: the descriptors stay within the blocks reserved for
  // them, and the inodes within what the count holds. A larger placement
  // gets the largest volume these allow (what the engine asks as the
  // kind's maximum, and the range it checks a request against).
  const uint64_t mostGroups = std::min<uint64_t>(uint64_t{old.descriptorBlocks + reserved} * perBlock,
                                                 0xFFFFFFFFull / old.inodesPerGroup);
  uint64_t blocks = std::min<uint64_t>(target, old.firstDataBlock + mostGroups * old.blocksPerGroup);
  uint32_t groups = 0, descriptors = 0;
  for (;;) {
    groups = static_cast<uint32_t>((blocks - old.firstDataBlock + old.blocksPerGroup - 1) / old.blocksPerGroup);
    descriptors = (groups + perBlock - 1) / perBlock;
    uint64_t overhead = 2 + uint64_t{old.inodeTableBlocks};
    if (SparseCopy(groups - 1, sparse)) overhead += 1 + uint64_t{descriptors} + reserved;
    const uint64_t rest = (blocks - old.firstDataBlock) % old.blocksPerGroup;
    if (groups > 1 && rest != 0 && rest < overhead + 50) {
      blocks -= rest;
      continue;
    }
    break;
  }
  if (blocks <= oldBlocks) return;
  // At most the superblock, the descriptor blocks from the last old
  // group's on, its bitmap, the resize inode's table block, its double
  // indirect block and every reserved block.
  const uint64_t logged = 4 + (descriptors - (old.groupCount - 1) / perBlock) + uint64_t{reserved};
  uint32_t room = old.journalRoom;
  if (live != nullptr) {
    try {
      room = JournalRoom(*live);
    } catch (const Common::Error&) {
      room = 0;
    }
  }
  if (room != GrowFigures::kUnread && logged > room) return;
  grownBlocks_ = blocks;
  blockCount_ = static_cast<uint32_t>(blocks);
  fsSize_ = blocks * spb;
  // Every new group's blocks but its metadata are free.
  uint64_t added = 0;
  const uint32_t remaining = reserved - (descriptors - old.descriptorBlocks);
  for (uint32_t g = old.groupCount; g < groups; ++g) {
    const uint64_t start = old.firstDataBlock + uint64_t{g} * old.blocksPerGroup;
    const uint64_t length = std::min<uint64_t>(old.blocksPerGroup, blocks - start);
    uint64_t meta = 2 + uint64_t{old.inodeTableBlocks};
    if (SparseCopy(g, sparse)) meta += 1 + uint64_t{descriptors} + remaining;
    added += length - meta;
  }
  const uint64_t lastEnd =
      std::min<uint64_t>(blocks, old.firstDataBlock + uint64_t{old.groupCount} * old.blocksPerGroup);
  added += lastEnd - oldBlocks;
  freeBlocks_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{oldFree} + added, blocks));
  figures_.groupCount = groups;
  figures_.descriptorBlocks = descriptors;
  figures_.reservedGdt = remaining;
}

std::vector<uint64_t> Ext4fsProcessor::JournalBlocks(const Ext4fsProcessor& old, Ext4fsProcessor& reader) {
  using namespace ext4fs;
  const uint32_t blockSize_ = old.blockSize_, sectorSize_ = reader.sectorSize_;
  const auto ReadBlock = [&](uint64_t b, uint8_t* into) { reader.ReadBlock(b, into); };
  const uint8_t* s = old.superblock_.data();
  const uint32_t number = GetLE32(s + kSbJournalInode);
  const uint32_t inodeSize = GetLE16(s + kSbInodeSize);
  if (number == 0 || number > old.inodesPerGroup_) Refuse(COMMON_LINE_TAG, "ext4 journal inode out of place");
  Buffer block;
  AllocateAlignedBuffer(block, blockSize_, std::max<uint32_t>(sectorSize_, 4));
  const uint64_t at = uint64_t{number - 1} * inodeSize;
  ReadBlock(old.groups_[0].inodeTable + at / blockSize_, block.data);
  // The record's own bytes only: a 128-byte inode can end its block.
  const uint8_t* record = block.data + at % blockSize_;
  std::vector<uint8_t> inode(record, record + std::min<uint32_t>(inodeSize, 160));
  inode.resize(160, 0);
  if (!(GetLE32(inode.data() + kIFlags) & kGrowExtentsFlag))
    Refuse(COMMON_LINE_TAG, "ext4 journal not mapped by extents is not grown here");
  const uint64_t size = GetLE32(inode.data() + kISizeLo) | uint64_t{GetLE32(inode.data() + kISizeHi)} << 32;
  const uint64_t count = size / blockSize_;
  if (count < 1024 || count > old.blockCount_) throw InvalidFileSystem(COMMON_LINE_TAG);
  std::vector<uint64_t> blocks(count, 0);
  uint64_t mapped = 0;
  // The extent tree, depth first; a node that reads wrong ends the grow.
  const auto walk = [&](const auto& self, const uint8_t* node, uint32_t room, uint32_t depthLeft) -> void {
    if (room < 12 || GetLE16(node) != kExtentMagic) throw InvalidFileSystem(COMMON_LINE_TAG);
    const uint32_t entries = GetLE16(node + 2), depth = GetLE16(node + 6);
    if (depth > depthLeft || 12 + uint64_t{entries} * 12 > room) throw InvalidFileSystem(COMMON_LINE_TAG);
    for (uint32_t i = 0; i < entries; ++i) {
      const uint8_t* e = node + 12 + i * 12;
      if (depth == 0) {
        const uint32_t logical = GetLE32(e);
        uint32_t length = GetLE16(e + 4);
        if (length > 32768) length -= 32768;
        const uint64_t physical = GetLE32(e + 8) | uint64_t{GetLE16(e + 6)} << 32;
        if (physical + length > old.blockCount_) throw InvalidFileSystem(COMMON_LINE_TAG);
        for (uint32_t k = 0; k < length; ++k) {
          if (uint64_t{logical} + k >= count) break;
          if (blocks[logical + k] == 0) ++mapped;
          blocks[logical + k] = physical + k;
        }
      } else {
        const uint64_t child = GetLE32(e + 4) | uint64_t{GetLE16(e + 8)} << 32;
        Buffer below;
        AllocateAlignedBuffer(below, blockSize_, std::max<uint32_t>(sectorSize_, 4));
        ReadBlock(child, below.data);
        self(self, below.data, blockSize_, depth - 1);
      }
    }
  };
  walk(walk, inode.data() + kIBlock, 60, 5);
  if (mapped != count) throw InvalidFileSystem(COMMON_LINE_TAG);
  return blocks;
}

uint32_t Ext4fsProcessor::JournalRoom(Ext4fsProcessor& live) {
  using namespace ext4fs;
  const std::vector<uint64_t> blocks = JournalBlocks(live, live);
  Buffer head;
  AllocateAlignedBuffer(head, live.blockSize_, std::max<uint32_t>(live.sectorSize_, 4));
  live.ReadBlock(blocks[0], head.data);
  const extfs::JournalLog journal(head.data, live.blockSize_, blocks);
  if (!journal.Writable() || journal.HoldsLog()) return 0;
  return static_cast<uint32_t>(std::min<size_t>(journal.MostLogged(), 0xFFFFFFFEu));
}

void Ext4fsProcessor::Resize(FSProcessor& sourceBase) {
  using namespace ext4fs;
  // A copy elsewhere lands first; the grow then works on the copy.
  if (shrunkBlocks_ != 0) {
    Ext4fsProcessor* shrunk = dynamic_cast<Ext4fsProcessor*>(&sourceBase);
    if (shrunk == nullptr) throw ResizeImpossible(COMMON_LINE_TAG);
    Shrink(*shrunk);
    return;
  }
  NoResizeFSProcessor::Resize(sourceBase);
  if (grownBlocks_ == 0) return;
  const Ext4fsProcessor* old = dynamic_cast<const Ext4fsProcessor*>(&sourceBase);
  if (old == nullptr) throw ResizeImpossible(COMMON_LINE_TAG);
  Grow(*old);
}

void Ext4fsProcessor::Grow(const Ext4fsProcessor& old) {
  using namespace ext4fs;
  blockSize_ = old.blockSize_;
  const uint32_t bs = blockSize_;
  const uint32_t align = std::max<uint32_t>(sectorSize_, 4);
  const uint8_t* os = old.superblock_.data();
  const uint32_t compat = GetLE32(os + kSbCompat), incompat = GetLE32(os + kSbIncompat),
                 roCompat = GetLE32(os + kSbRoCompat);
  const bool wide = (incompat & kGrowIncompat64Bit) != 0;
  const bool csum = (roCompat & kGrowRoCompatGdtCsum) != 0;
  const bool sparse = (roCompat & 0x1) != 0;
  const uint32_t ds = old.descriptorSize_, perBlock = bs / ds;
  const uint32_t fdb = old.firstDataBlock_, bpg = old.blocksPerGroup_, ipg = old.inodesPerGroup_;
  const uint32_t itb = old.inodeTableBlocks_;
  const uint64_t oldBlocks = old.blockCount_, newBlocks = grownBlocks_;
  const uint32_t oldGroups = old.groupCount_;
  const uint32_t newGroups = static_cast<uint32_t>((newBlocks - fdb + bpg - 1) / bpg);
  const uint32_t oldDesc = old.descriptorBlocks_, newDesc = (newGroups + perBlock - 1) / perBlock;
  const uint32_t oldReserved = (compat & kCompatResizeInode) ? GetLE16(os + kSbReservedGdt) : 0;
  const uint32_t taken = newDesc - oldDesc;
  if (taken > oldReserved) Refuse(COMMON_LINE_TAG, "ext4 grown this far needs more descriptor blocks than it keeps reserved");
  const uint32_t newReserved = oldReserved - taken;
  const auto groupStart = [&](uint32_t g) { return fdb + uint64_t{g} * bpg; };
  const auto hasCopy = [&](uint32_t g) { return SparseCopy(g, sparse); };

  Buffer one;
  AllocateAlignedBuffer(one, bs, align);
  const auto read = [&](uint64_t b) {
    ReadBlock(b, one.data);
    return std::vector<uint8_t>(one.data, one.data + bs);
  };
  // Whole blocks to write, by number.
  BlockWrites fresh, logged, copies;


  // The descriptor table as it reads now, then as it will.
  std::vector<uint8_t> table(size_t{newDesc} * bs, 0);
  for (uint32_t i = 0; i < oldDesc; ++i) {
    const std::vector<uint8_t> b = read(fdb + 1 + i);
    std::memcpy(table.data() + size_t{i} * bs, b.data(), bs);
  }
  const auto descriptor = [&](uint32_t g) { return table.data() + size_t{g} * ds; };
  const auto seal = [&](uint32_t g) {
    if (csum) SealDescriptor(descriptor(g), ds, g, os);
  };

  // The last old group reaches further: its bitmap frees the added blocks.
  const uint32_t last = oldGroups - 1;
  const uint64_t lastEnd = std::min<uint64_t>(newBlocks, groupStart(oldGroups));
  if (lastEnd > oldBlocks) {
    uint8_t* d = descriptor(last);
    PutHalf(d, kDFreeBlocks, kDFreeBlocksHi, wide,
            Half(d, kDFreeBlocks, kDFreeBlocksHi, wide) + static_cast<uint32_t>(lastEnd - oldBlocks));
    if (!(GetLE16(d + kDFlags) & kGrowBlockUninit)) {
      const uint64_t at = Wide(d, kDBlockBitmap, kDBlockBitmapHi, wide);
      std::vector<uint8_t> bitmap = read(at);
      for (uint64_t b = oldBlocks; b < lastEnd; ++b) {
        const uint64_t bit = b - groupStart(last);
        bitmap[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
      }
      logged[at] = std::move(bitmap);
    }
    seal(last);
  }

  // New groups: their own metadata after any copy of the head.
  uint64_t freeBlocks = 0;
  for (uint32_t g = 0; g < oldGroups; ++g) freeBlocks += Half(descriptor(g), kDFreeBlocks, kDFreeBlocksHi, wide);
  for (uint32_t g = oldGroups; g < newGroups; ++g) {
    const uint64_t start = groupStart(g);
    const uint64_t length = std::min<uint64_t>(bpg, newBlocks - start);
    const uint64_t head = hasCopy(g) ? 1 + uint64_t{newDesc} + newReserved : 0;
    const uint64_t blockBitmap = start + head, inodeBitmap = blockBitmap + 1, inodeTable = inodeBitmap + 1;
    const uint64_t meta = head + 2 + itb;
    uint8_t* d = descriptor(g);
    std::memset(d, 0, ds);
    PutWide(d, kDBlockBitmap, kDBlockBitmapHi, wide, blockBitmap);
    PutWide(d, kDInodeBitmap, kDInodeBitmapHi, wide, inodeBitmap);
    PutWide(d, kDInodeTable, kDInodeTableHi, wide, inodeTable);
    PutHalf(d, kDFreeBlocks, kDFreeBlocksHi, wide, static_cast<uint32_t>(length - meta));
    PutHalf(d, kDFreeInodes, kDFreeInodesHi, wide, ipg);
    if (csum) {
      PutLE16(d + kDFlags, static_cast<uint16_t>(kInodeUninit | (g + 1 < newGroups ? kGrowBlockUninit : 0)));
      PutHalf(d, kDUnused, kDUnusedHi, wide, ipg);
    }
    seal(g);
    freeBlocks += length - meta;
    std::vector<uint8_t> blocksMap(bs, 0), inodesMap(bs, 0);
    for (uint64_t b = 0; b < uint64_t{bs} * 8; ++b)
      if (b < meta || b >= length) blocksMap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    for (uint64_t i = ipg; i < uint64_t{bs} * 8; ++i) inodesMap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    fresh[blockBitmap] = std::move(blocksMap);
    fresh[inodeBitmap] = std::move(inodesMap);
    // Without group checksums every inode table is read: it starts empty.
    if (!csum)
      for (uint32_t k = 0; k < itb; ++k) fresh[inodeTable + k] = std::vector<uint8_t>(bs, 0);
    for (uint32_t k = 0; k < newReserved && head != 0; ++k)
      fresh[start + 1 + newDesc + k] = std::vector<uint8_t>(bs, 0);
  }

  // The superblock of the grown volume.
  std::vector<uint8_t> sb = old.superblock_;
  uint8_t* s = sb.data();
  const uint64_t oldReservedBlocks = Wide(os, kSbReservedLo, kSbReservedHi, wide);
  const double share = static_cast<double>(oldReservedBlocks) * 100.0 / static_cast<double>(oldBlocks);
  PutWide(s, kSbBlocksLo, kSbBlocksHi, wide, newBlocks);
  PutWide(s, kSbReservedLo, kSbReservedHi, wide,
          static_cast<uint64_t>(share * static_cast<double>(newBlocks) / 100.0));
  PutWide(s, kSbFreeLo, kSbFreeHi, wide, freeBlocks);
  PutLE32(s + kSbInodes, newGroups * ipg);
  PutLE32(s + kSbFreeInodes, GetLE32(os + kSbFreeInodes) + (newGroups - oldGroups) * ipg);
  if (compat & kCompatResizeInode) PutLE16(s + kSbReservedGdt, static_cast<uint16_t>(newReserved));
  const auto superblockCopy = [&](uint32_t g) { return SuperblockCopy(sb, g, bs); };
  for (uint32_t g = oldGroups; g < newGroups; ++g) {
    if (!hasCopy(g)) continue;
    fresh[groupStart(g)] = superblockCopy(g);
    for (uint32_t i = 0; i < newDesc; ++i)
      fresh[groupStart(g) + 1 + i].assign(table.begin() + size_t{i} * bs, table.begin() + size_t{i + 1} * bs);
  }

  // The primary head: superblock block, changed and new descriptor blocks.
  const uint64_t superBlock = bs == 1024 ? 1 : 0;
  {
    std::vector<uint8_t> b = read(superBlock);
    std::memcpy(b.data() + (bs == 1024 ? 0 : 1024), sb.data(), 1024);
    logged[superBlock] = std::move(b);
  }
  for (uint32_t i = last / perBlock; i < newDesc; ++i)
    logged[fdb + 1 + i].assign(table.begin() + size_t{i} * bs, table.begin() + size_t{i + 1} * bs);

  // The resize inode: taken blocks leave it, new copies of the kept ones
  // join it.
  if (compat & kCompatResizeInode) {
    const uint32_t inodeSize = GetLE16(os + kSbInodeSize);
    const uint64_t at = uint64_t{kResizeInode - 1} * inodeSize;
    const uint64_t tableBlock = old.groups_[0].inodeTable + at / bs;
    std::vector<uint8_t> itable = read(tableBlock);
    uint8_t* inode = itable.data() + at % bs;
    const uint64_t dind = GetLE32(inode + kIBlock + kDindSlot * 4);
    if (dind == 0 || dind >= oldBlocks) throw CorruptInode(COMMON_LINE_TAG);
    std::vector<uint8_t> dindBlock = read(dind);
    const uint32_t apb = bs / 4;
    std::vector<uint32_t> oldCopies, newCopies;
    for (uint32_t g = 1; g < newGroups; ++g)
      if (hasCopy(g)) (g < oldGroups ? oldCopies : newCopies).push_back(g);
    int64_t change = 0;
    for (uint32_t j = 0; j < oldReserved; ++j) {
      const uint64_t primary = fdb + 1 + oldDesc + j;
      uint8_t* slot = dindBlock.data() + ((oldDesc + j) % apb) * 4;
      if (GetLE32(slot) != primary) throw CorruptInode(COMMON_LINE_TAG);
      if (j < taken) {
        PutLE32(slot, 0);
        change -= 1 + static_cast<int64_t>(oldCopies.size());
        continue;
      }
      if (newCopies.empty()) continue;
      std::vector<uint8_t> ind = read(primary);
      for (size_t c = 0; c < oldCopies.size(); ++c)
        if (c >= apb || GetLE32(ind.data() + c * 4) != primary + uint64_t{oldCopies[c]} * bpg)
          throw CorruptInode(COMMON_LINE_TAG);
      for (size_t c = 0; c < newCopies.size(); ++c) {
        const size_t place = oldCopies.size() + c;
        if (place >= apb) throw CorruptInode(COMMON_LINE_TAG);
        PutLE32(ind.data() + place * 4, static_cast<uint32_t>(primary + uint64_t{newCopies[c]} * bpg));
      }
      change += static_cast<int64_t>(newCopies.size());
      logged[primary] = std::move(ind);
    }
    if (taken != 0) logged[dind] = std::move(dindBlock);
    if (change != 0) {
      const uint32_t flags = GetLE32(inode + kIFlags);
      const uint64_t unit = (flags & kHugeFileFlag) ? 1 : bs / 512;
      const uint64_t count = GetLE32(inode + kIBlocksLo) | uint64_t{GetLE16(inode + kIBlocksHi)} << 32;
      const int64_t grown = static_cast<int64_t>(count) + change * static_cast<int64_t>(unit);
      if (grown < 0) throw CorruptInode(COMMON_LINE_TAG);
      PutLE32(inode + kIBlocksLo, static_cast<uint32_t>(grown));
      PutLE16(inode + kIBlocksHi, static_cast<uint16_t>(static_cast<uint64_t>(grown) >> 32));
      logged[tableBlock] = std::move(itable);
    }
  }

  // The old groups' copies of the head, rewritten once the change holds.
  for (uint32_t g = 1; g < oldGroups; ++g) {
    if (!hasCopy(g)) continue;
    copies[groupStart(g)] = superblockCopy(g);
    for (uint32_t i = 0; i < newDesc; ++i)
      copies[groupStart(g) + 1 + i].assign(table.begin() + size_t{i} * bs, table.begin() + size_t{i + 1} * bs);
  }

  WriteThroughJournal(JournalBlocks(old, *this), fresh, logged, copies);

  groupCount_ = newGroups;
  descriptorBlocks_ = newDesc;
  freeBlocks_ = static_cast<uint32_t>(freeBlocks);
  superblock_ = sb;
}

void Ext4fsProcessor::WriteThroughJournal(const std::vector<uint64_t>& journalBlocks, const BlockWrites& fresh,
                                          BlockWrites& logged, const BlockWrites& copies) {
  using namespace ext4fs;
  const uint32_t bs = blockSize_;
  const uint32_t align = std::max<uint32_t>(sectorSize_, 4);
  const uint64_t superBlock = bs == 1024 ? 1 : 0;
  Buffer one;
  AllocateAlignedBuffer(one, bs, align);
  const auto read = [&](uint64_t b) {
    ReadBlock(b, one.data);
    return std::vector<uint8_t>(one.data, one.data + bs);
  };
  const auto writeAll = [&](const BlockWrites& blocks) { WriteBlocks(blocks); };
  // The journal, whose log carries the change to the old volume's blocks.
  const std::vector<uint8_t> journalHead = read(journalBlocks[0]);
  extfs::JournalLog journal(journalHead.data(), bs, journalBlocks);
  if (!journal.Writable() || journal.HoldsLog())
    Refuse(COMMON_LINE_TAG, "ext4 whose journal this engine cannot write is not resized here");
  if (!journal.Fits(logged.size())) Refuse(COMMON_LINE_TAG, "ext4 resize too large for its journal");
  std::vector<extfs::LoggedBlock> entries;
  for (const auto& [home, bytes] : logged) entries.push_back({home, bytes.data()});
  const std::vector<extfs::JournalWrite> body = journal.Body(entries);
  if (body.empty()) Refuse(COMMON_LINE_TAG, "ext4 resize too large for its journal");
  const auto markRecovery = [&](bool needed) {
    std::vector<uint8_t> b = read(superBlock);
    uint8_t* word = b.data() + (bs == 1024 ? 0 : 1024) + kSbIncompat;
    PutLE32(word, needed ? GetLE32(word) | kGrowIncompatRecover : GetLE32(word) & ~kGrowIncompatRecover);
    writeAll({{superBlock, std::move(b)}});
  };
  const auto journalWrites = [&](const std::vector<const extfs::JournalWrite*>& writes) {
    BlockWrites blocks;
    for (const extfs::JournalWrite* w : writes) blocks[w->block] = w->bytes;
    writeAll(blocks);
  };

  // Past the old end first, with the log's body and the recovery flag:
  // the old volume reads none of it.
  writeAll(fresh);
  std::vector<const extfs::JournalWrite*> order;
  for (const extfs::JournalWrite& w : body) order.push_back(&w);
  journalWrites(order);
  markRecovery(true);
  FlushWrites();
  // The log's start and its commit: from here a replay brings the new head.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  const extfs::JournalWrite started = journal.Started();
  const extfs::JournalWrite commit = journal.Commit(
      static_cast<uint64_t>(seconds.count()),
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count()));
  journalWrites({&started, &commit});
  FlushWrites();
  // In place, the superblock still asking for the replay until the log
  // is empty.
  {
    std::vector<uint8_t>& b = logged[superBlock];
    uint8_t* word = b.data() + (bs == 1024 ? 0 : 1024) + kSbIncompat;
    PutLE32(word, GetLE32(word) | kGrowIncompatRecover);
  }
  writeAll(logged);
  writeAll(copies);
  FlushWrites();
  const extfs::JournalWrite emptied = journal.Emptied();
  journalWrites({&emptied});
  FlushWrites();
  markRecovery(false);
  FlushWrites();
}

void Ext4fsProcessor::WriteBlocks(const BlockWrites& blocks) {
  using namespace ext4fs;
  const uint32_t bs = blockSize_;
  const uint32_t align = std::max<uint32_t>(sectorSize_, 4);
  for (auto it = blocks.begin(); it != blocks.end();) {
    auto end = it;
    uint64_t n = 0;
    while (end != blocks.end() && end->first == it->first + n && n < 256) {
      ++end;
      ++n;
    }
    Buffer run;
    AllocateAlignedBuffer(run, static_cast<uint32_t>(n * bs), align);
    uint64_t k = 0;
    for (auto j = it; j != end; ++j, ++k) std::memcpy(run.data + k * bs, j->second.data(), bs);
    WriteSectors(it->first * sectorsPerBlock_, static_cast<uint32_t>(n * sectorsPerBlock_), run.data);
    it = end;
  }
}

}  // namespace resizer
