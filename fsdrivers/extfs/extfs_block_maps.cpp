// Indirect block maps: twelve direct pointers, then single, double and
// triple indirect blocks of 32-bit pointers.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_driver.h"

using Common::GetLE32;

namespace extfs {

namespace {

constexpr uint64_t kDirect = 12;

// How many consecutive pointers from `at` continue the run that `first`
// starts (each the next block, or all holes when `first` is 0).
uint64_t RunLength(const uint8_t* pointers, uint64_t at, uint64_t end, uint32_t first) {
  uint64_t n = 1;
  for (; at + n < end; ++n) {
    const uint32_t next = GetLE32(pointers + 4 * (at + n));
    if (first == 0 ? next != 0 : next != first + n) break;
  }
  return n;
}

}  // namespace

uint64_t IndirectBlockMap::LookupRun(const ExtfsInode& inode, uint64_t logical, uint64_t* count) {
  const uint8_t* area = inode.BlockArea();
  const uint64_t per = driver_->BlockSize() / 4;
  auto checked = [&](uint32_t block) -> uint64_t {
    if (block >= driver_->BlocksCount()) EXTFS_CORRUPTED();
    return block;
  };
  if (logical < kDirect) {
    const uint32_t first = GetLE32(area + 4 * logical);
    *count = RunLength(area, logical, kDirect, first);
    return first ? checked(first) : 0;
  }
  // The levels below the slot that covers `logical`, and its place there.
  uint64_t rest = logical - kDirect;
  uint32_t slot = 12;
  uint32_t levels = 1;
  uint64_t span = per;
  while (rest >= span) {
    rest -= span;
    ++slot;
    ++levels;
    if (slot > 14) {
      // Past what the map can address: a hole to the end.
      *count = ~0ull - logical;
      return 0;
    }
    span *= per;
  }
  uint32_t pointer = GetLE32(area + 4 * slot);
  for (uint32_t level = levels; level > 0; --level) {
    span /= per;
    if (pointer == 0) {
      // An unmapped indirect block: a hole over the rest of what it covers.
      *count = span * per - (rest % (span * per));
      return 0;
    }
    FileSystemDriver::BlockRef b = driver_->ReadBlock(checked(pointer));
    const uint64_t index = rest / span;
    rest %= span;
    pointer = GetLE32(b.Data() + 4 * index);
    if (level == 1) {
      *count = RunLength(b.Data(), index, per, pointer);
      return pointer ? checked(pointer) : 0;
    }
  }
  *count = 1;
  return 0;
}

}  // namespace extfs

// ---- changes ----

namespace extfs {

namespace {

// Adds one block to a list of runs, joining it to the last run when it follows.
void AddFreed(std::vector<std::pair<uint64_t, uint64_t>>* freed, uint64_t block) {
  if (!freed->empty() && freed->back().first + freed->back().second == block) {
    ++freed->back().second;
    return;
  }
  freed->emplace_back(block, 1);
}

}  // namespace

void IndirectBlockMap::InitMap(ExtfsInode& inode) { std::memset(inode.MutableBlockArea(), 0, 60); }

uint64_t IndirectBlockMap::Map(ExtfsInode& inode, uint64_t logical, uint64_t goal) {
  const uint64_t per = driver_->BlockSize() / 4;
  int64_t taken = 0;
  auto allocate = [&](uint64_t near) -> uint32_t {
    const uint64_t block = driver_->AllocateBlock(near);
    // Pointers are 32-bit; a block map cannot name a block above them.
    if (block > 0xFFFFFFFFull) EXTFS_FAIL(Common::kErrDiskFull);
    ++taken;
    return static_cast<uint32_t>(block);
  };
  uint8_t* area = inode.MutableBlockArea();
  if (logical < kDirect) {
    if (GetLE32(area + 4 * logical) != 0) EXTFS_CORRUPTED();
    const uint32_t block = allocate(goal);
    Common::PutLE32(area + 4 * logical, block);
    inode.AdjustBlocks(taken);
    return block;
  }
  uint64_t rest = logical - kDirect;
  uint32_t slot = 12, levels = 1;
  uint64_t span = per;
  while (rest >= span) {
    rest -= span;
    ++slot;
    ++levels;
    if (slot > 14) EXTFS_FAIL(Common::kErrFileSeek);
    span *= per;
  }
  // The pointer to fill at each level: in the inode first, then in the
  // indirect blocks, new ones written before anything names them.
  uint64_t parent = 0;
  bool parentNew = false;
  uint32_t index = slot;
  uint32_t data = 0;
  for (uint32_t level = levels + 1; level > 0; --level) {
    uint32_t pointer = 0;
    if (parent == 0) {
      pointer = GetLE32(area + 4 * index);
    } else {
      FileSystemDriver::BlockRef b = driver_->ReadBlock(parent);
      pointer = GetLE32(b.Data() + 4 * index);
    }
    if (pointer != 0 && pointer >= driver_->BlocksCount()) EXTFS_CORRUPTED();
    const bool last = level == 1;
    bool fresh = false;
    if (pointer == 0) {
      pointer = allocate(goal);
      fresh = true;
      if (!last) driver_->Modify(pointer, kWriteData, false);
      if (parent == 0) {
        Common::PutLE32(area + 4 * index, pointer);
      } else {
        FileSystemDriver::BlockRef b = driver_->Modify(parent, parentNew ? kWriteData : kWriteInodes);
        Common::PutLE32(b.Data() + 4 * index, pointer);
      }
    } else if (last) {
      EXTFS_CORRUPTED();
    }
    if (last) {
      data = pointer;
      break;
    }
    span /= per;
    parent = pointer;
    parentNew = fresh;
    index = static_cast<uint32_t>(span ? rest / span : 0);
    if (span) rest %= span;
  }
  inode.AdjustBlocks(taken);
  return data;
}

namespace {

// Every block under indirect block `block` of `level` (1: pointers to data).
uint64_t FreeWhole(ExtfsDriver* driver, uint32_t block, uint32_t level,
                   std::vector<std::pair<uint64_t, uint64_t>>* freed, uint32_t depthLeft) {
  if (block >= driver->BlocksCount() || depthLeft == 0) EXTFS_CORRUPTED();
  const uint32_t per = driver->BlockSize() / 4;
  uint64_t n = 0;
  std::vector<uint32_t> children;
  {
    FileSystemDriver::BlockRef b = driver->ReadBlock(block);
    for (uint32_t i = 0; i < per; ++i)
      if (uint32_t c = GetLE32(b.Data() + 4 * i)) children.push_back(c);
  }
  for (uint32_t c : children) {
    if (level == 1) {
      if (c >= driver->BlocksCount()) EXTFS_CORRUPTED();
      AddFreed(freed, c);
      ++n;
    } else {
      n += FreeWhole(driver, c, level - 1, freed, depthLeft - 1);
    }
  }
  AddFreed(freed, block);
  return n + 1;
}

// Unmaps the blocks from `first` on under indirect block `block` of
// `level`, whose first logical block is `base`; answers whether the block
// is left without pointers.
bool FreeFrom(ExtfsDriver* driver, uint32_t block, uint32_t level, uint64_t base, uint64_t first,
              std::vector<std::pair<uint64_t, uint64_t>>* freed, uint64_t* n) {
  if (first <= base) {
    *n += FreeWhole(driver, block, level, freed, 4);
    return true;
  }
  const uint32_t per = driver->BlockSize() / 4;
  uint64_t span = 1;
  for (uint32_t l = 1; l < level; ++l) span *= per;
  std::vector<uint32_t> cleared;
  bool others = false;
  std::vector<uint32_t> pointers(per);
  {
    if (block >= driver->BlocksCount()) EXTFS_CORRUPTED();
    FileSystemDriver::BlockRef b = driver->ReadBlock(block);
    for (uint32_t i = 0; i < per; ++i) pointers[i] = GetLE32(b.Data() + 4 * i);
  }
  for (uint32_t i = 0; i < per; ++i) {
    const uint32_t c = pointers[i];
    if (c == 0) continue;
    const uint64_t from = base + i * span;
    if (from + span <= first) {
      others = true;
      continue;
    }
    if (level == 1) {
      if (c >= driver->BlocksCount()) EXTFS_CORRUPTED();
      AddFreed(freed, c);
      ++*n;
      cleared.push_back(i);
    } else if (FreeFrom(driver, c, level - 1, from, first, freed, n)) {
      cleared.push_back(i);
    } else {
      others = true;
    }
  }
  if (!others) {
    AddFreed(freed, block);
    ++*n;
    return true;
  }
  if (!cleared.empty()) {
    FileSystemDriver::BlockRef b = driver->Modify(block, kWriteInodes);
    for (uint32_t i : cleared) Common::PutLE32(b.Data() + 4 * i, 0);
  }
  return false;
}

}  // namespace

uint64_t IndirectBlockMap::Unmap(ExtfsInode& inode, uint64_t first,
                                 std::vector<std::pair<uint64_t, uint64_t>>* freed) {
  uint8_t* area = inode.MutableBlockArea();
  const uint64_t per = driver_->BlockSize() / 4;
  uint64_t n = 0;
  for (uint64_t i = first; i < kDirect; ++i) {
    const uint32_t b = GetLE32(area + 4 * i);
    if (b == 0) continue;
    if (b >= driver_->BlocksCount()) EXTFS_CORRUPTED();
    AddFreed(freed, b);
    ++n;
    Common::PutLE32(area + 4 * i, 0);
  }
  uint64_t base = kDirect, span = per;
  for (uint32_t slot = 12; slot <= 14; ++slot) {
    const uint32_t b = GetLE32(area + 4 * slot);
    if (b != 0 && first < base + span && FreeFrom(driver_, b, slot - 11, base, first, freed, &n))
      Common::PutLE32(area + 4 * slot, 0);
    base += span;
    span *= per;
  }
  return n;
}

}  // namespace extfs
