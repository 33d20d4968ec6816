// Block and inode allocators over the group bitmaps, the cache of recent
// inodes, and the ordered write-back every change ends with.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_driver.h"

using Common::GetLE16;
using Common::GetLE32;

namespace extfs {

namespace {

constexpr uint16_t kInodeUninit = 0x1;
constexpr uint16_t kBlockUninit = 0x2;
constexpr size_t kCachedInodes = 32;

bool TestBit(const uint8_t* map, uint32_t bit) noexcept { return (map[bit / 8] >> (bit % 8)) & 1; }
void SetBit(uint8_t* map, uint32_t bit) noexcept { map[bit / 8] = static_cast<uint8_t>(map[bit / 8] | 1u << (bit % 8)); }
void ClearBit(uint8_t* map, uint32_t bit) noexcept {
  map[bit / 8] = static_cast<uint8_t>(map[bit / 8] & ~(1u << (bit % 8)));
}

// The first clear bit in [from, end), or `end`; whole set bytes are skipped.
uint32_t FirstClear(const uint8_t* map, uint32_t from, uint32_t end) noexcept {
  uint32_t bit = from;
  while (bit < end) {
    if (bit % 8 == 0 && end - bit >= 8 && map[bit / 8] == 0xFF) {
      bit += 8;
      continue;
    }
    if (!TestBit(map, bit)) return bit;
    ++bit;
  }
  return end;
}

}  // namespace

void ExtfsDriver::RequireWritable() const {
  if (readOnly_) EXTFS_FAIL(Common::kErrReadOnly);
  if (countsBeyondTotals_) EXTFS_NEEDS_CHECK();
}

uint64_t ExtfsDriver::NowMs() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

bool ExtfsDriver::InodeHeldElsewhere(uint32_t number, long mine) const noexcept {
  const auto found = inodeCache_.find(number);
  return found != inodeCache_.end() && found->second.first.use_count() - 1 > mine;
}

std::shared_ptr<InodeRecord> ExtfsDriver::CachedInode(uint32_t number, bool fresh) {
  auto found = inodeCache_.find(number);
  if (found != inodeCache_.end()) {
    inodeOrder_.splice(inodeOrder_.begin(), inodeOrder_, found->second.second);
    std::shared_ptr<InodeRecord> record = found->second.first;
    if (fresh) std::fill(record->raw.begin(), record->raw.end(), 0);
    return record;
  }
  auto record = std::make_shared<InodeRecord>();
  if (fresh) {
    // Checks the number the same way a read does.
    uint64_t block = 0;
    uint32_t offset = 0;
    LocateInode(number, &block, &offset);
    record->raw.assign(inodeSize_, 0);
  } else {
    uint64_t block = 0;
    uint32_t offset = 0;
    LocateInode(number, &block, &offset);
    BlockRef b = ReadBlock(block);
    record->raw.assign(b.Data() + offset, b.Data() + offset + inodeSize_);
  }
  inodeOrder_.push_front(number);
  inodeCache_.emplace(number, std::make_pair(record, inodeOrder_.begin()));
  // Inodes some object still uses stay; the least recent others go.
  auto it = inodeOrder_.end();
  while (inodeCache_.size() > kCachedInodes && it != inodeOrder_.begin()) {
    --it;
    auto entry = inodeCache_.find(*it);
    if (entry->second.first.use_count() > 1 || entry->second.first == record) continue;
    inodeCache_.erase(entry);
    it = inodeOrder_.erase(it);
  }
  return record;
}

FileSystemDriver::BlockRef ExtfsDriver::Modify(uint64_t block, uint32_t writeClass, bool read) {
  if (block >= blocksCount_ || block == 0) EXTFS_CORRUPTED();
  auto found = pending_.find(block);
  // A map block made in this change is still named by nothing on the disk:
  // changed again it stays with the data, ahead of the inode that names it.
  if (found != pending_.end() && found->second == kWriteData && writeClass == kWriteInodes) writeClass = kWriteData;
  // Within one transaction the journal keeps every block's change whole.
  if (found != pending_.end() && found->second != writeClass && !journal_) {
    // Written now, in the order of what was done so far.
    SyncWhole();
    pending_.clear();
  }
  BlockRef b = read ? ReadBlock(block) : GetBlock(block * sectorsPerBlock_, sectorsPerBlock_, true);
  if (!read) std::memset(b.Data(), 0, blockSize_);
  MarkBlockDirty(&b, block * sectorsPerBlock_, writeClass);
  pending_[block] = writeClass;
  return b;
}

void ExtfsDriver::Commit() {
  // In a batch a change that gave nothing back ends at an ordering point:
  // its writes wait in the cache in their classes, which keep every later
  // change behind it (a block wanted in another class is synced first), and
  // land at the next sync. A change that freed blocks or inodes still
  // commits, so nothing reuses them before the change that let them go has
  // landed; so does one that fills the cache's budget.
  // With a journal the frees wait too: they land in the transaction that
  // lands the change, and nothing takes them before. Half the log's room
  // commits, so that the next change still fits one transaction.
  if (batching_ && (journal_ || (freedBlocks_.empty() && freedInodes_.empty())) &&
      static_cast<uint64_t>(pending_.size()) * blockSize_ < kCacheBudget / 2 &&
      (!journal_ || pending_.size() < BatchTransactionBlocks()))
    return;
  ApplyFrees();
  WriteGroupDescriptors();
  WriteSuperblock();
  // A change that wrote nothing has nothing to wait for.
  if (pending_.empty()) return;
  SyncWhole();
  pending_.clear();
}

size_t ExtfsDriver::BatchTransactionBlocks() const {
  const size_t half = journal_->MostLogged() / 2;
  return batchBlocks_ != 0 && batchBlocks_ < half ? batchBlocks_ : half;
}

void ExtfsDriver::WriteDataBlocks(const void* buffer, uint64_t first, uint64_t count) {
  if (first == 0 || first >= blocksCount_ || count > blocksCount_ - first) EXTFS_CORRUPTED();
  // A replay of the log would undo data over a block it holds.
  if (LogHoldsAny(first * sectorsPerBlock_, count * sectorsPerBlock_)) EmptyLog(false);
  WriteBlocks(buffer, first * sectorsPerBlock_, count * sectorsPerBlock_, kWriteData);
}

void ExtfsDriver::CommitWhenLarge() {
  if (static_cast<uint64_t>(pending_.size()) * blockSize_ >= kCacheBudget / 2) Commit();
}

void ExtfsDriver::BuildUninitBlockBitmap(uint32_t g, uint8_t* bitmap) const {
  std::memset(bitmap, 0xFF, blockSize_);
  const uint32_t perBlock = blockSize_ / descriptorSize_;
  uint64_t n = 0;
  const bool metaPart = (IncompatFeatures() & 0x0010) && g >= static_cast<uint64_t>(descriptorBlocks_) * perBlock;
  if (metaPart) {
    n = (GroupHasSuperblock(g) ? 1 : 0) + ((g % perBlock <= 1 || g % perBlock == perBlock - 1) ? 1 : 0);
  } else if (GroupHasSuperblock(g)) {
    n = 1ull + descriptorBlocks_ + GetLE16(superblock_ + 0xCE);
  }
  const uint64_t start = firstDataBlock_ + static_cast<uint64_t>(g) * blocksPerGroup_;
  const uint64_t length = std::min<uint64_t>(blocksPerGroup_, blocksCount_ - start);
  for (uint64_t bit = n; bit < length; ++bit) ClearBit(bitmap, static_cast<uint32_t>(bit));
  if (groupsPerFlex_ == 1) {
    const GroupDescriptor& d = groups_[g];
    auto mark = [&](uint64_t block) {
      if (block >= start && block - start < length) SetBit(bitmap, static_cast<uint32_t>(block - start));
    };
    mark(d.blockBitmap);
    mark(d.inodeBitmap);
    for (uint32_t i = 0; i < inodeTableBlocks_; ++i) mark(d.inodeTable + i);
  }
}

FileSystemDriver::BlockRef ExtfsDriver::BlockBitmapForChange(uint32_t g, uint32_t writeClass) {
  GroupDescriptor& d = groups_[g];
  if (GdtChecksums() && (d.flags & kBlockUninit)) {
    BlockRef b = Modify(d.blockBitmap, writeClass, false);
    BuildUninitBlockBitmap(g, b.Data());
    d.flags = static_cast<uint16_t>(d.flags & ~kBlockUninit);
    UpdateGroup(g);
    return b;
  }
  return Modify(d.blockBitmap, writeClass);
}

FileSystemDriver::BlockRef ExtfsDriver::InodeBitmapForChange(uint32_t g, uint32_t writeClass) {
  GroupDescriptor& d = groups_[g];
  if (GdtChecksums() && (d.flags & kInodeUninit)) {
    BlockRef b = Modify(d.inodeBitmap, writeClass, false);
    // Bits past the group's inodes read as used.
    for (uint32_t bit = inodesPerGroup_; bit < 8 * blockSize_; ++bit) SetBit(b.Data(), bit);
    d.flags = static_cast<uint16_t>(d.flags & ~kInodeUninit);
    UpdateGroup(g);
    return b;
  }
  return Modify(d.inodeBitmap, writeClass);
}

uint64_t ExtfsDriver::AllocateBlock(uint64_t goal) {
  RequireWritable();
  if (goal < firstDataBlock_ || goal >= blocksCount_) goal = firstDataBlock_;
  const uint32_t first = static_cast<uint32_t>((goal - firstDataBlock_) / blocksPerGroup_);
  for (uint32_t step = 0; step <= groupCount_; ++step) {
    const uint32_t g = (first + step) % groupCount_;
    GroupDescriptor& d = groups_[g];
    if (d.freeBlocks == 0) continue;
    const uint64_t start = firstDataBlock_ + static_cast<uint64_t>(g) * blocksPerGroup_;
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(blocksPerGroup_, blocksCount_ - start));
    const uint32_t from = step == 0 ? static_cast<uint32_t>(goal - start) : 0;
    uint32_t bit = length;
    {
      // Looked at first without dirtying it.
      BlockRef look;
      std::vector<uint8_t> built;
      const uint8_t* map = nullptr;
      if (!(GdtChecksums() && (d.flags & kBlockUninit))) {
        look = ReadBlock(d.blockBitmap);
        map = look.Data();
      } else {
        built.resize(blockSize_);
        BuildUninitBlockBitmap(g, built.data());
        map = built.data();
      }
      CheckBlockCount(g, map, length);
      bit = FirstClear(map, from, length);
      if (bit == length && from != 0) bit = FirstClear(map, 0, from);
      if (bit == length) continue;
    }
    CheckFreeBlock(start + bit);
    BlockRef b = BlockBitmapForChange(g, kWriteNewBits);
    if (TestBit(b.Data(), bit)) EXTFS_CORRUPTED();
    // A volume count below a group's has been lying.
    if (freeBlocks_ == 0) EXTFS_NEEDS_CHECK();
    SetBit(b.Data(), bit);
    --d.freeBlocks;
    --freeBlocks_;
    UpdateGroup(g);
    return start + bit;
  }
  EXTFS_FAIL(Common::kErrDiskFull);
}

void ExtfsDriver::FreeBlocks(uint64_t first, uint64_t count) {
  RequireWritable();
  if (first < firstDataBlock_ || first >= blocksCount_ || count > blocksCount_ - first) EXTFS_CORRUPTED();
  // Given back at the commit: until the old owner's change is on the disk
  // no new owner may write the block.
  freedBlocks_.emplace_back(first, count);
}

void ExtfsDriver::ApplyFrees() {
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  std::vector<std::pair<uint32_t, bool>> inodes;
  blocks.swap(freedBlocks_);
  inodes.swap(freedInodes_);
  for (const auto& run : blocks) ClearBlockBits(run.first, run.second);
  for (const auto& inode : inodes) ClearInodeBit(inode.first, inode.second);
}

void ExtfsDriver::ClearBlockBits(uint64_t first, uint64_t count) {
  uint64_t block = first;
  while (block < first + count) {
    const uint32_t g = static_cast<uint32_t>((block - firstDataBlock_) / blocksPerGroup_);
    const uint64_t start = firstDataBlock_ + static_cast<uint64_t>(g) * blocksPerGroup_;
    const uint64_t end = std::min<uint64_t>(first + count, start + blocksPerGroup_);
    BlockRef b = BlockBitmapForChange(g, kWriteFreedBits);
    for (; block < end; ++block) {
      const uint32_t bit = static_cast<uint32_t>(block - start);
      if (!TestBit(b.Data(), bit)) continue;
      ClearBit(b.Data(), bit);
      ForgetHeldBlock(block);
      ++freeBlocks_;
    }
    // Counted from the bitmap, whatever the descriptor said before.
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(blocksPerGroup_, blocksCount_ - start));
    groups_[g].freeBlocks = length - static_cast<uint32_t>(CountSetBits(b.Data(), length));
    blockCountChecked_[g] = true;
    UpdateGroup(g);
  }
}

uint32_t ExtfsDriver::AllocateInode(uint32_t parent, bool directory) {
  RequireWritable();
  const uint32_t parentGroup = parent ? (parent - 1) / inodesPerGroup_ : 0;
  uint32_t start = parentGroup;
  if (directory) {
    // Directories spread over groups with more than their share of free
    // inodes and blocks; files stay by their parent.
    uint64_t inodes = 0, blocks = 0;
    for (const GroupDescriptor& d : groups_) {
      inodes += d.freeInodes;
      blocks += d.freeBlocks;
    }
    for (uint32_t step = 1; step <= groupCount_; ++step) {
      const uint32_t g = (parentGroup + step) % groupCount_;
      const GroupDescriptor& d = groups_[g];
      if (d.freeInodes > 0 && uint64_t{d.freeInodes} * groupCount_ >= inodes &&
          uint64_t{d.freeBlocks} * groupCount_ >= blocks) {
        start = g;
        break;
      }
    }
  }
  // Read before the directory gains its entry.
  NoteChangedDirectory(parent);
  for (uint32_t step = 0; step < groupCount_; ++step) {
    const uint32_t g = (start + step) % groupCount_;
    GroupDescriptor& d = groups_[g];
    if (d.freeInodes == 0) continue;
    uint32_t bit = 0;
    const uint32_t reserved = g == 0 ? lastReservedInode_ : 0;
    if (GdtChecksums() && (d.flags & kInodeUninit)) {
      CheckInodeCount(g, nullptr);
      bit = reserved;
    } else {
      BlockRef look = ReadBlock(d.inodeBitmap);
      CheckInodeCount(g, look.Data());
      bit = FirstClear(look.Data(), reserved, inodesPerGroup_);
      if (bit == inodesPerGroup_) continue;
    }
    CheckFreeInode(g * inodesPerGroup_ + bit + 1, g, bit);
    BlockRef b = InodeBitmapForChange(g, kWriteNewBits);
    if (TestBit(b.Data(), bit)) EXTFS_CORRUPTED();
    if (freeInodes_ == 0) EXTFS_NEEDS_CHECK();
    SetBit(b.Data(), bit);
    --d.freeInodes;
    --freeInodes_;
    if (directory) ++d.usedDirectories;
    if (GdtChecksums() && bit >= inodesPerGroup_ - std::min(d.unusedInodes, inodesPerGroup_))
      d.unusedInodes = inodesPerGroup_ - bit - 1;
    UpdateGroup(g);
    return g * inodesPerGroup_ + bit + 1;
  }
  EXTFS_FAIL(Common::kErrDiskFull);
}

void ExtfsDriver::FreeInode(uint32_t number, bool directory) {
  RequireWritable();
  if (number <= lastReservedInode_ || number > inodesCount_) EXTFS_CORRUPTED();
  freedInodes_.emplace_back(number, directory);
}

void ExtfsDriver::ClearInodeBit(uint32_t number, bool directory) {
  const uint32_t g = (number - 1) / inodesPerGroup_, bit = (number - 1) % inodesPerGroup_;
  BlockRef b = InodeBitmapForChange(g, kWriteFreedBits);
  if (!TestBit(b.Data(), bit)) EXTFS_CORRUPTED();
  ClearBit(b.Data(), bit);
  ++freeInodes_;
  GroupDescriptor& d = groups_[g];
  d.freeInodes = inodesPerGroup_ - static_cast<uint32_t>(CountSetBits(b.Data(), inodesPerGroup_));
  inodeCountChecked_[g] = true;
  if (directory && d.usedDirectories > 0) --d.usedDirectories;
  UpdateGroup(g);
}

uint64_t ExtfsDriver::InodeGoal(uint32_t number) const {
  const uint32_t g = number ? (number - 1) / inodesPerGroup_ : 0;
  return firstDataBlock_ + static_cast<uint64_t>(g) * blocksPerGroup_;
}

uint16_t ExtfsDriver::DefaultExtraInodeSize() const noexcept {
  if (inodeSize_ <= 128) return 0;
  uint16_t want = (RoCompatFeatures() & 0x40) ? GetLE16(superblock_ + 0x15E) : 0;
  if (want < 32) want = 32;
  return static_cast<uint16_t>(std::min<uint32_t>(want, inodeSize_ - 128));
}

uint64_t ExtfsDriver::DirectoryGeneration(uint32_t inode) const {
  auto found = directoryGenerations_.find(inode);
  return found == directoryGenerations_.end() ? 0 : found->second;
}

void ExtfsDriver::DirectoryChanged(uint32_t inode) { ++directoryGenerations_[inode]; }

}  // namespace extfs
