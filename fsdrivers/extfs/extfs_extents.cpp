// Extent trees: a header and entries in the inode's block-map area, index
// nodes down to leaves of (logical block, length, volume block) extents.
// Unwritten extents read as holes; a write into one marks its block written.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_driver.h"

using Common::GetLE16;
using Common::GetLE32;

namespace extfs {

namespace {

constexpr uint16_t kMagic = 0xF30A;
constexpr uint64_t kNoEnd = ~0ull;

struct Node {
  const uint8_t* entries;
  uint16_t count;
  uint16_t depth;
};

// Checks a node's header against the room it sits in and the depth its
// parent expects (so that a child naming an ancestor cannot loop).
Node CheckNode(const uint8_t* header, uint32_t room, int32_t expectedDepth) {
  if (GetLE16(header) != kMagic) EXTFS_CORRUPTED();
  const uint16_t count = GetLE16(header + 2), max = GetLE16(header + 4), depth = GetLE16(header + 6);
  if (max == 0 || 12u + 12u * max > room || count > max) EXTFS_CORRUPTED();
  if (depth > kMaxExtentDepth || (expectedDepth >= 0 && depth != static_cast<uint32_t>(expectedDepth)))
    EXTFS_CORRUPTED();
  return Node{header + 12, count, depth};
}

// The last entry whose first logical block is at or below `logical`, or -1.
int32_t Covering(const Node& node, uint64_t logical) {
  int32_t lo = 0, hi = static_cast<int32_t>(node.count) - 1, found = -1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (GetLE32(node.entries + 12 * mid) <= logical) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

}  // namespace

uint64_t ExtentTreeMap::LookupRun(const ExtfsInode& inode, uint64_t logical, uint64_t* count) {
  // Logical blocks are 32-bit here; past them the file is a hole.
  if (logical > 0xFFFFFFFFull) {
    *count = kNoEnd - logical;
    return 0;
  }
  Node node = CheckNode(inode.BlockArea(), 60, -1);
  FileSystemDriver::BlockRef held;
  // The first logical block of the next subtree at each level bounds a hole.
  uint64_t bound = kNoEnd;
  while (node.depth > 0) {
    const int32_t at = Covering(node, logical);
    if (at + 1 < node.count) bound = std::min<uint64_t>(bound, GetLE32(node.entries + 12 * (at + 1)));
    if (at < 0) {
      *count = (node.count ? GetLE32(node.entries) : bound) - logical;
      if (*count == 0) *count = 1;
      return 0;
    }
    const uint8_t* e = node.entries + 12 * at;
    const uint64_t child = GetLE32(e + 4) | static_cast<uint64_t>(GetLE16(e + 8)) << 32;
    held = driver_->ReadBlock(child);
    node = CheckNode(held.Data(), driver_->BlockSize(), node.depth - 1);
  }
  const int32_t at = Covering(node, logical);
  if (at + 1 < node.count) bound = std::min<uint64_t>(bound, GetLE32(node.entries + 12 * (at + 1)));
  if (at >= 0) {
    const uint8_t* e = node.entries + 12 * at;
    const uint64_t first = GetLE32(e);
    uint32_t length = GetLE16(e + 4);
    const bool unwritten = length > 32768;
    if (unwritten) length -= 32768;
    const uint64_t start = GetLE16(e + 6) * (1ull << 32) + GetLE32(e + 8);
    if (logical < first + length) {
      if (length == 0 || start >= driver_->BlocksCount() || length > driver_->BlocksCount() - start)
        EXTFS_CORRUPTED();
      *count = first + length - logical;
      return unwritten ? 0 : start + (logical - first);
    }
  }
  *count = bound == kNoEnd ? kNoEnd - logical : (bound > logical ? bound - logical : 1);
  return 0;
}

}  // namespace extfs

// ---- changes ----

namespace extfs {

namespace {

constexpr uint32_t kMaxLength = 32768;
using Extent = ExtentTreeMap::Extent;

Extent ReadExtent(const uint8_t* e) {
  return Extent{GetLE32(e), GetLE16(e + 4), GetLE16(e + 6) * (1ull << 32) + GetLE32(e + 8)};
}

void PutExtent(uint8_t* e, const Extent& x) {
  Common::PutLE32(e, x.first);
  Common::PutLE16(e + 4, static_cast<uint16_t>(x.length));
  Common::PutLE16(e + 6, static_cast<uint16_t>(x.start >> 32));
  Common::PutLE32(e + 8, static_cast<uint32_t>(x.start));
}

void PutIndex(uint8_t* e, uint32_t first, uint64_t child) {
  Common::PutLE32(e, first);
  Common::PutLE32(e + 4, static_cast<uint32_t>(child));
  Common::PutLE16(e + 8, static_cast<uint16_t>(child >> 32));
  Common::PutLE16(e + 10, 0);
}

uint64_t IndexChild(const uint8_t* e) { return GetLE32(e + 4) | static_cast<uint64_t>(GetLE16(e + 8)) << 32; }

void PutHeader(uint8_t* h, uint16_t count, uint16_t max, uint16_t depth) {
  Common::PutLE16(h, kMagic);
  Common::PutLE16(h + 2, count);
  Common::PutLE16(h + 4, max);
  Common::PutLE16(h + 6, depth);
  Common::PutLE32(h + 8, 0);
}


uint32_t LeafLength(uint32_t length) { return length > kMaxLength ? length - kMaxLength : length; }

}  // namespace

void ExtentTreeMap::InitMap(ExtfsInode& inode) {
  uint8_t* area = inode.MutableBlockArea();
  std::memset(area, 0, 60);
  PutHeader(area, 0, 4, 0);
}

uint64_t ExtentTreeMap::Map(ExtfsInode& inode, uint64_t logical, uint64_t goal) {
  if (logical >= 0xFFFFFFFFull) EXTFS_FAIL(Common::kErrFileSeek);
  const uint32_t blockSize = driver_->BlockSize();
  const uint32_t want = static_cast<uint32_t>(logical);
  int64_t taken = 0;
  // Writable bytes of a node: the inode's area is changed in the copy, a
  // block through the cache in the class of changed map blocks.
  auto writable = [&](uint64_t block, FileSystemDriver::BlockRef* hold) -> uint8_t* {
    if (block == 0) return inode.MutableBlockArea();
    *hold = driver_->Modify(block, kWriteInodes);
    return hold->Data();
  };
  std::vector<Step> path;
  uint64_t block = 0;
  FileSystemDriver::BlockRef held;
  Node node = CheckNode(inode.BlockArea(), 60, -1);
  for (;;) {
    int32_t at = Covering(node, want);
    if (node.depth == 0) {
      path.push_back(Step{block, at});
      break;
    }
    if (node.count == 0) EXTFS_CORRUPTED();
    if (at < 0) {
      // A block before the first subtree: the first index starts earlier now.
      at = 0;
      FileSystemDriver::BlockRef hold;
      PutIndex(writable(block, &hold) + 12, want, IndexChild(node.entries));
    }
    path.push_back(Step{block, at});
    block = IndexChild(node.entries + 12 * at);
    held = driver_->ReadBlock(block);
    node = CheckNode(held.Data(), blockSize, node.depth - 1);
  }
  // Next to the extent before it when one ends right before the block.
  const int32_t at = path.back().at;
  Extent before{0, 0, 0};
  if (at >= 0) {
    before = ReadExtent(node.entries + 12 * at);
    if (want < before.first + LeafLength(before.length)) {
      // A mapped block is no hole unless its extent is still unwritten.
      if (before.length <= kMaxLength) EXTFS_CORRUPTED();
      return MarkWritten(inode, path, before, want);
    }
    goal = before.start + (want - before.first);
  }
  const uint64_t data = driver_->AllocateBlock(goal);
  ++taken;
  const uint64_t leafBlock = path.back().block;
  if (at >= 0 && before.length < kMaxLength - 1 && before.first + before.length == want &&
      before.start + before.length == data) {
    FileSystemDriver::BlockRef hold;
    uint8_t* n = writable(leafBlock, &hold);
    ++before.length;
    PutExtent(n + 12 + 12 * at, before);
    inode.AdjustBlocks(taken);
    return data;
  }
  const Extent fresh{want, 1, data};
  std::vector<uint8_t> entry(12);
  PutExtent(entry.data(), fresh);
  PutEntries(inode, path, path.size() - 1, static_cast<uint32_t>(at + 1), entry, -1, 0, &taken);
  inode.AdjustBlocks(taken);
  return data;
}

uint64_t ExtentTreeMap::MarkWritten(ExtfsInode& inode, const std::vector<Step>& path, const Extent& unwritten,
                                    uint32_t want) {
  const uint32_t length = unwritten.length - kMaxLength;
  const uint64_t data = unwritten.start + (want - unwritten.first);
  const uint32_t head = want - unwritten.first;
  const uint32_t tail = unwritten.first + length - want - 1;
  const int32_t at = path.back().at;
  std::vector<uint8_t> adds;
  auto add = [&](const Extent& x) {
    adds.resize(adds.size() + 12);
    PutExtent(adds.data() + adds.size() - 12, x);
  };
  {
    const uint64_t leafBlock = path.back().block;
    FileSystemDriver::BlockRef hold;
    uint8_t* e = (leafBlock == 0 ? inode.MutableBlockArea() : (hold = driver_->Modify(leafBlock, kWriteInodes)).Data()) +
                 12 + 12 * at;
    if (head == 0 && tail > 0 && at > 0) {
      // Written in order, the block joins the written extent right before
      // it, so that filling a preallocated file keeps three extents at most.
      Extent previous = ReadExtent(e - 12);
      if (previous.length < kMaxLength - 1 && previous.first + previous.length == want &&
          previous.start + previous.length == data) {
        ++previous.length;
        PutExtent(e - 12, previous);
        PutExtent(e, Extent{want + 1, tail + kMaxLength, data + 1});
        return data;
      }
    }
    if (head == 0) {
      PutExtent(e, Extent{want, 1, data});
    } else {
      PutExtent(e, Extent{unwritten.first, head + kMaxLength, unwritten.start});
      add(Extent{want, 1, data});
    }
    if (tail > 0) add(Extent{want + 1, tail + kMaxLength, data + 1});
  }
  int64_t taken = 0;
  if (!adds.empty()) PutEntries(inode, path, path.size() - 1, static_cast<uint32_t>(at + 1), adds, -1, 0, &taken);
  inode.AdjustBlocks(taken);
  return data;
}

void ExtentTreeMap::PutEntries(ExtfsInode& inode, const std::vector<Step>& path, size_t level, uint32_t place,
                               const std::vector<uint8_t>& adds, int32_t replace, uint64_t replacement,
                               int64_t* taken) {
  const uint32_t blockSize = driver_->BlockSize();
  const uint64_t block = path[level].block;
  FileSystemDriver::BlockRef held;
  const uint8_t* node = block == 0 ? inode.BlockArea() : (held = driver_->ReadBlock(block)).Data();
  const uint16_t count = GetLE16(node + 2), max = GetLE16(node + 4), depth = GetLE16(node + 6);
  std::vector<uint8_t> list(node + 12, node + 12 + 12 * count);
  if (replace >= 0) {
    const uint32_t first = GetLE32(list.data() + 12 * replace);
    PutIndex(list.data() + 12 * replace, first, replacement);
  }
  list.insert(list.begin() + 12 * place, adds.begin(), adds.end());
  const uint16_t total = static_cast<uint16_t>(list.size() / 12);
  const uint16_t blockMax = static_cast<uint16_t>((blockSize - 12) / 12);
  auto fill = [&](uint8_t* n, const uint8_t* entries, uint16_t entriesCount, uint16_t nodeMax, uint16_t nodeDepth) {
    PutHeader(n, entriesCount, nodeMax, nodeDepth);
    std::memcpy(n + 12, entries, 12u * entriesCount);
  };
  if (total <= max) {
    // Room in the node itself: one write of it.
    if (block == 0) {
      uint8_t* n = inode.MutableBlockArea();
      fill(n, list.data(), total, max, depth);
    } else {
      FileSystemDriver::BlockRef w = driver_->Modify(block, kWriteInodes);
      fill(w.Data(), list.data(), total, max, depth);
    }
    return;
  }
  auto fresh = [&](const uint8_t* entries, uint16_t entriesCount) {
    const uint64_t made = driver_->AllocateBlock(block ? block : driver_->InodeGoal(inode.Number()));
    ++*taken;
    FileSystemDriver::BlockRef w = driver_->Modify(made, kWriteData, false);
    fill(w.Data(), entries, entriesCount, blockMax, depth);
    return made;
  };
  if (level == 0) {
    // The inode's node is full: its entries move to a new block, written
    // before the inode names it, and the tree grows a level.
    const uint64_t made = fresh(list.data(), total);
    uint8_t* area = inode.MutableBlockArea();
    const uint32_t low = GetLE32(list.data());
    std::memset(area, 0, 60);
    PutHeader(area, 1, 4, static_cast<uint16_t>(depth + 1));
    PutIndex(area + 12, low, made);
    return;
  }
  std::vector<uint8_t> entry(12);
  const uint32_t parentAt = static_cast<uint32_t>(path[level - 1].at);
  if (replace < 0 && place == count) {
    // Appending to a full node: the new entry starts a node of its own and
    // the full one stays as it is.
    const uint64_t made = fresh(list.data() + 12 * count, static_cast<uint16_t>(total - count));
    PutIndex(entry.data(), GetLE32(list.data() + 12 * count), made);
    PutEntries(inode, path, level - 1, parentAt + 1, entry, -1, 0, taken);
    return;
  }
  // Otherwise both halves go to new blocks, the parent names them in one
  // write, and the old block is given back after.
  const uint16_t half = static_cast<uint16_t>(total / 2);
  const uint64_t left = fresh(list.data(), half);
  const uint64_t right = fresh(list.data() + 12 * half, static_cast<uint16_t>(total - half));
  PutIndex(entry.data(), GetLE32(list.data() + 12 * half), right);
  PutEntries(inode, path, level - 1, parentAt + 1, entry, static_cast<int32_t>(parentAt), left, taken);
  driver_->FreeBlocks(block, 1);
  --*taken;
}

namespace {

// Unmaps from `first` on in the node at `bytes` (`room` bytes, `depth`);
// a node wholly past `first` is only read. Answers the entries left.
uint16_t UnmapNode(ExtfsDriver* driver, uint8_t* bytes, uint32_t room, int32_t depth, uint32_t first, bool whole,
                   std::vector<std::pair<uint64_t, uint64_t>>* freed, uint64_t* n) {
  const Node node = CheckNode(bytes, room, depth);
  auto add = [&](uint64_t start, uint64_t count) {
    if (start >= driver->BlocksCount() || count > driver->BlocksCount() - start) EXTFS_CORRUPTED();
    if (!freed->empty() && freed->back().first + freed->back().second == start)
      freed->back().second += count;
    else
      freed->emplace_back(start, count);
    *n += count;
  };
  uint16_t keep = node.count;
  for (int32_t i = node.count - 1; i >= 0; --i) {
    uint8_t* e = bytes + 12 + 12 * i;
    if (node.depth == 0) {
      Extent x = ReadExtent(e);
      const uint32_t length = LeafLength(x.length);
      if (whole || x.first >= first) {
        if (length) add(x.start, length);
        keep = static_cast<uint16_t>(i);
        continue;
      }
      if (x.first + length > first) {
        const uint32_t stays = first - x.first;
        add(x.start + stays, length - stays);
        x.length = x.length > kMaxLength ? stays + kMaxLength : stays;
        if (!whole) PutExtent(e, x);
      }
      break;
    }
    const uint64_t child = IndexChild(e);
    const uint32_t from = GetLE32(e);
    const bool all = whole || from >= first;
    uint16_t left = 0;
    if (all) {
      FileSystemDriver::BlockRef b = driver->ReadBlock(child);
      UnmapNode(driver, b.Data(), driver->BlockSize(), node.depth - 1, first, true, freed, n);
    } else {
      FileSystemDriver::BlockRef b = driver->Modify(child, kWriteInodes);
      left = UnmapNode(driver, b.Data(), driver->BlockSize(), node.depth - 1, first, false, freed, n);
    }
    if (left == 0) {
      add(child, 1);
      keep = static_cast<uint16_t>(i);
      if (!all) continue;
      continue;
    }
    break;
  }
  if (!whole) Common::PutLE16(bytes + 2, keep);
  return keep;
}

}  // namespace

uint64_t ExtentTreeMap::Unmap(ExtfsInode& inode, uint64_t first, std::vector<std::pair<uint64_t, uint64_t>>* freed) {
  if (first > 0xFFFFFFFFull) return 0;
  uint64_t n = 0;
  uint8_t* area = inode.MutableBlockArea();
  const uint16_t left = UnmapNode(driver_, area, 60, -1, static_cast<uint32_t>(first), false, freed, &n);
  if (left == 0 && GetLE16(area + 6) != 0) PutHeader(area, 0, 4, 0);
  // A single child whose entries fit in the inode moves up into it.
  while (GetLE16(area + 2) == 1 && GetLE16(area + 6) > 0) {
    const uint64_t child = IndexChild(area + 12);
    FileSystemDriver::BlockRef b = driver_->ReadBlock(child);
    const Node node = CheckNode(b.Data(), driver_->BlockSize(), GetLE16(area + 6) - 1);
    if (node.count > 4) break;
    std::vector<uint8_t> entries(node.entries, node.entries + 12 * node.count);
    std::memset(area, 0, 60);
    PutHeader(area, node.count, 4, node.depth);
    std::memcpy(area + 12, entries.data(), entries.size());
    freed->emplace_back(child, 1);
    ++n;
  }
  return n;
}

}  // namespace extfs
