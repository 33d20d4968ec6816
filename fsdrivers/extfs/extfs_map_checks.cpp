// What an allocation relies on, checked before it is handed out: a volume
// whose bitmaps or counts lie would otherwise give an inode or block still in
// use to a second owner. Each check is bounded by what the change touches
// (one group, the directory being changed) and cached for the mount.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "fsdrivers/extfs/extfs_driver.h"

using Common::GetLE16;
using Common::GetLE32;

namespace extfs {

namespace {

constexpr uint16_t kInodeUninit = 0x1;
constexpr uint32_t kResizeInode = 7;
// Runs of a file this close together hold its map blocks between them.
constexpr uint64_t kMapGap = 3;

// Runs are half-open, first to one past the last, and overlapping or touching ones merge: 10-12,
// 12-15 and 14-20 become 10-20. InRuns relies on the sorted, disjoint result.
void SortAndJoin(std::vector<std::pair<uint64_t, uint64_t>>* runs) {
  std::sort(runs->begin(), runs->end());
  std::vector<std::pair<uint64_t, uint64_t>> joined;
  for (const auto& run : *runs) {
    if (!joined.empty() && run.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, run.second);
      continue;
    }
    joined.push_back(run);
  }
  runs->swap(joined);
}

bool InRuns(const std::vector<std::pair<uint64_t, uint64_t>>& runs, uint64_t block) noexcept {
  // Finds the first run that starts past the block, so the one before it is the only candidate.
  // For a run 10-20, block 19 is inside and block 20 is not.
  auto after = std::upper_bound(runs.begin(), runs.end(), std::make_pair(block, ~uint64_t{0}));
  return after != runs.begin() && block < std::prev(after)->second;
}

}  // namespace

uint64_t CountSetBits(const uint8_t* map, uint32_t bits) noexcept {
  uint64_t n = 0;
  for (uint32_t i = 0; i < bits / 8; ++i) n += static_cast<uint64_t>(__builtin_popcount(map[i]));
  // The bits past the last whole byte, lowest first: for 20 bits, two bytes are counted whole and
  // then bits 16 to 19. Padding behind them is left out.
  for (uint32_t bit = bits / 8 * 8; bit < bits; ++bit) n += (map[bit / 8] >> (bit % 8)) & 1u;
  return n;
}

void NeedsCheck(uint64_t tag) { throw Common::Error(tag, Common::kErrFileCorrupted, Common::Msg(kMsgNeedsCheck)); }

// Sets a flag instead of throwing, so that a volume with bad totals can still be opened, and
// resets the per-group results that the two count checks below cache.
void ExtfsDriver::CheckTotals() {
  blockCountChecked_.assign(groupCount_, false);
  inodeCountChecked_.assign(groupCount_, false);
  uint64_t blocks = 0, inodes = 0;
  for (uint32_t g = 0; g < groupCount_; ++g) {
    const uint64_t start = firstDataBlock_ + static_cast<uint64_t>(g) * blocksPerGroup_;
    // The last group may be shorter than the others.
    const uint64_t length = std::min<uint64_t>(blocksPerGroup_, blocksCount_ - start);
    if (groups_[g].freeBlocks > length || groups_[g].freeInodes > inodesPerGroup_) countsBeyondTotals_ = true;
    blocks += groups_[g].freeBlocks;
    inodes += groups_[g].freeInodes;
  }
  if (blocks > blocksCount_ || inodes > inodesCount_) countsBeyondTotals_ = true;
  if (freeBlocks_ >= blocksCount_ || freeInodes_ > inodesCount_ - lastReservedInode_) {
    // Read as the descriptors count; no change writes over a lie.
    countsBeyondTotals_ = true;
    // Nor all of the volume: the superblock's own block is never free.
    freeBlocks_ = std::min(blocks, blocksCount_ - 1);
    freeInodes_ = static_cast<uint32_t>(std::min<uint64_t>(inodes, inodesCount_));
  }
}

void ExtfsDriver::CheckBlockCount(uint32_t g, const uint8_t* bitmap, uint32_t length) {
  if (blockCountChecked_[g]) return;
  // A set bit is a block in use: a group of 32768 with 30000 bits set must state 2768 free. Once
  // it has matched, the group is not counted again in this mount.
  if (length - CountSetBits(bitmap, length) != groups_[g].freeBlocks) EXTFS_NEEDS_CHECK();
  blockCountChecked_[g] = true;
}

void ExtfsDriver::CheckInodeCount(uint32_t g, const uint8_t* bitmap) {
  if (inodeCountChecked_[g]) return;
  // Without a bitmap the group counts as having no inode in use, so all its inodes must be stated
  // free.
  const uint64_t used = bitmap ? CountSetBits(bitmap, inodesPerGroup_) : 0;
  if (inodesPerGroup_ - used != groups_[g].freeInodes) EXTFS_NEEDS_CHECK();
  inodeCountChecked_[g] = true;
}

void ExtfsDriver::AddInodeBlocks(uint32_t number, std::vector<std::pair<uint64_t, uint64_t>>* runs) {
  const ExtfsInode inode(this, number);
  const uint64_t blocks = (inode.Size() + blockSize_ - 1) / blockSize_;
  std::vector<std::pair<uint64_t, uint64_t>> data;
  for (uint64_t logical = 0; logical < blocks;) {
    uint64_t count = 1;
    const uint64_t block = inode.LookupRun(logical, &count);
    // At least 1, so that the loop advances, and no further than the file's last block.
    count = std::max<uint64_t>(1, std::min(count, blocks - logical));
    if (block != 0) {
      // Only short steps forward are bridged. Data at 100-112 followed by data at 113 becomes one
      // run, which takes in block 112, where an indirect block usually sits.
      if (!data.empty() && block >= data.back().second && block - data.back().second <= kMapGap)
        data.back().second = block + count;
      else
        data.emplace_back(block, block + count);
    }
    logical += count;
  }
  runs->insert(runs->end(), data.begin(), data.end());
  // The map blocks the inode names itself: the indirect pointers, or the
  // first level below an extent root.
  const uint8_t* area = inode.BlockArea();
  // Without the extents flag, slots 12 to 14 name the indirect, double and triple indirect blocks.
  // Map blocks deeper down are covered only where a gap above was bridged.
  if (!(inode.Flags() & 0x80000)) {
    for (int slot = 12; slot < 15; ++slot)
      if (const uint32_t b = GetLE32(area + 4 * slot)) runs->emplace_back(b, b + 1ull);
  } else if (GetLE16(area) == 0xF30A && GetLE16(area + 6) > 0) {
    // The root's 60 bytes hold a 12-byte header and four entries of 12, so a larger count must not
    // lead past them. At depth 0 the entries are data extents, already gathered above.
    const uint16_t entries = std::min<uint16_t>(GetLE16(area + 2), 4);
    for (uint16_t i = 0; i < entries; ++i) {
      const uint8_t* e = area + 12 + 12 * i;
      // An index entry keeps the low 32 bits of the block at 4 and the high 16 at 8.
      const uint64_t b = GetLE32(e + 4) | static_cast<uint64_t>(GetLE16(e + 8)) << 32;
      runs->emplace_back(b, b + 1);
    }
  }
}

// Gathers the blocks that belong to the volume's own structures, whatever the bitmaps say. The
// runs stay local until complete, so a read that throws leaves heldLoaded_ false and the next call
// starts over.
void ExtfsDriver::LoadHeldBlocks() {
  if (heldLoaded_) return;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  const uint32_t perBlock = blockSize_ / descriptorSize_;
  // With this feature the descriptors do not follow each superblock copy, so their blocks are
  // added one by one further down. Without it, a copy at 32768 with 1 descriptor block and 256
  // reserved ones holds 32768 up to 33026, the end excluded.
  const bool metaBg = (IncompatFeatures() & 0x0010) != 0;
  const uint64_t reservedGdt = GetLE16(superblock_ + 0xCE);
  for (uint32_t g = 0; g < groupCount_; ++g) {
    const uint64_t start = firstDataBlock_ + static_cast<uint64_t>(g) * blocksPerGroup_;
    if (GroupHasSuperblock(g))
      runs.emplace_back(start, start + 1 + (metaBg ? 0 : descriptorBlocks_ + reservedGdt));
    const GroupDescriptor& d = groups_[g];
    runs.emplace_back(d.blockBitmap, d.blockBitmap + 1);
    runs.emplace_back(d.inodeBitmap, d.inodeBitmap + 1);
    runs.emplace_back(d.inodeTable, d.inodeTable + inodeTableBlocks_);
  }
  if (metaBg) {
    // Rounds up: 129 groups at 128 descriptors per block make 2 blocks.
    for (uint32_t b = 0; b < (groupCount_ - 1) / perBlock + 1; ++b) {
      const uint64_t at = DescriptorBlock(b);
      runs.emplace_back(at, at + 1);
    }
  }
  const uint32_t journal = GetLE32(superblock_ + 0xE0);
  if ((GetLE32(superblock_ + 0x5C) & 0x04) && journal != 0) AddInodeBlocks(journal, &runs);
  if (GetLE32(superblock_ + 0x5C) & 0x10) {
    const ExtfsInode resize(this, kResizeInode);
    // Slot 13 is the double indirect block, the one pointer of this inode followed here.
    if (const uint32_t b = GetLE32(resize.BlockArea() + 4 * 13)) runs.emplace_back(b, b + 1ull);
  }
  SortAndJoin(&runs);
  held_.swap(runs);
  heldLoaded_ = true;
}

void ExtfsDriver::NoteChangedDirectory(uint32_t directory) {
  // CheckFreeBlock looks at this directory's blocks alone; 0 means that no directory is being
  // changed.
  changedDirectory_ = directory;
  if (directory == 0 || directoryBlocks_.count(directory)) return;
  // A few recent directories are enough: a change adds to one.
  if (directoryBlocks_.size() >= 8) directoryBlocks_.clear();
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  AddInodeBlocks(directory, &runs);
  // Created after the walk, so a failed read leaves no empty set behind that would pass for a
  // loaded one.
  std::set<uint64_t>& blocks = directoryBlocks_[directory];
  // The set stops at 2^20 blocks to bound its memory; blocks of a larger directory beyond that are
  // not compared.
  for (const auto& run : runs)
    for (uint64_t b = run.first; b < run.second && blocks.size() < (1u << 20); ++b) blocks.insert(b);
}

// A block that a directory gives up must leave these sets, or CheckFreeBlock would refuse it when
// it is next handed out. The runs in held_ stay as they are.
void ExtfsDriver::ForgetHeldBlock(uint64_t block) {
  for (auto& directory : directoryBlocks_) directory.second.erase(block);
}

// Meant for a block the bitmap calls free: it throws if the block lies in a volume structure or in
// the directory being changed.
void ExtfsDriver::CheckFreeBlock(uint64_t block) {
  LoadHeldBlocks();
  if (InRuns(held_, block)) EXTFS_NEEDS_CHECK();
  auto found = directoryBlocks_.find(changedDirectory_);
  if (found != directoryBlocks_.end() && found->second.count(block)) EXTFS_NEEDS_CHECK();
}

void ExtfsDriver::CheckFreeInode(uint32_t number, uint32_t group, uint32_t bit) {
  // Reserved inodes and the journal's own are in use whatever the bitmap says.
  if (number <= lastReservedInode_ || number == GetLE32(superblock_ + 0xE0)) EXTFS_NEEDS_CHECK();
  const GroupDescriptor& d = groups_[group];
  // Inodes past the last one ever used may hold anything on a volume made
  // without zeroing its tables.
  if (GdtChecksums() && ((d.flags & kInodeUninit) || bit >= inodesPerGroup_ - std::min(d.unusedInodes, inodesPerGroup_)))
    return;
  const auto cached = inodeCache_.find(number);
  std::vector<uint8_t> raw;
  if (cached != inodeCache_.end()) {
    raw = cached->second.first->raw;
  } else {
    uint64_t block = 0;
    uint32_t offset = 0;
    LocateInode(number, &block, &offset);
    BlockRef b = ReadBlock(block);
    // The first 128 bytes hold every field tested below.
    raw.assign(b.Data() + offset, b.Data() + offset + 128);
  }
  const uint16_t mode = GetLE16(raw.data()), links = GetLE16(raw.data() + 0x1A);
  const uint32_t deleted = GetLE32(raw.data() + 0x14);
  // A free inode has no links and either a deletion time or an empty mode. Mode 0x81A4 with no
  // links and no deletion time is refused; with a deletion time it passes.
  if (links != 0 || (deleted == 0 && mode != 0)) EXTFS_NEEDS_CHECK();
}

}  // namespace extfs
