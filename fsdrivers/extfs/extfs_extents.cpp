// Extent trees: a header and entries in the inode's block-map area, index
// nodes down to leaves of (logical block, length, volume block) extents.
// Uninitialised extents read as holes.
#include <algorithm>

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
