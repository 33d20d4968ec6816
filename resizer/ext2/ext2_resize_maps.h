#pragma once
// Where a resize puts every block and inode of the source. Blocks of both
// volumes share one position space (the same sectors, the same position);
// positions fall into a few sets, and every mapping is a rank in one set
// followed by a select in another. Nothing per block or per inode is kept:
// one running count per 128 positions and set.
#include <cstdint>
#include <functional>
#include <vector>

#include "resizer/framework/containers.h"

namespace resizer {

class Ext2fsProcessor;

// Where one group keeps its metadata, kept by a pass that meets the blocks
// in order so that it reads the descriptor once a group.
struct Ext2GroupLayout {
  uint32_t group = 0xFFFFFFFFu;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t headEnd = 0;
  uint32_t table = 0;
  uint32_t blockBitmap = 0;
  uint32_t inodeBitmap = 0;
  bool Holds(uint64_t block) const { return group != 0xFFFFFFFFu && block >= start && block < end; }
};

// Whether a position of the common space holds a block of the source's
// files: used, or marked for rewriting. Held by value for the hot passes.
struct SourceFileBlocks {
  const Bitmap* used;
  const Bitmap* rewrite;
  uint32_t offset;
  bool operator()(uint32_t p) const {
    if (p < offset) return false;
    const uint32_t b = p - offset;
    return (b < used->BitCount() && used->Test(b)) || (b < rewrite->BitCount() && rewrite->Test(b));
  }
};

// The members of a set over [first, end), counted by chunks of 128.
class PositionCounter {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  void Build(uint32_t first, uint32_t end, std::function<bool(uint32_t)> member);
  // The same in three steps, for sets counted in one pass: every member
  // is added once, in any order, then the counts are summed.
  void Start(uint32_t first, uint32_t end, std::function<bool(uint32_t)> member);
  void Add(uint32_t p) {
    if (p >= first_ && p < end_) ++counts_[(p - first_) / 128 + 1];
  }
  void Sum();
  void Release();
  // Members in [a, b).
  uint32_t Count(uint32_t a, uint32_t b) const;
  uint32_t Rank(uint32_t p) const { return Count(first_, p); }
  uint32_t Total() const { return counts_.empty() ? 0 : counts_.back(); }
  // The member of rank k, or kNone.
  uint32_t Select(uint32_t k) const;
  // The k-th non-member from `from` on; positions from the end on count as
  // non-members, so that it always answers.
  uint32_t SelectFree(uint32_t from, uint32_t k) const;
  bool IsMember(uint32_t p) const { return p >= first_ && p < end_ && member_(p); }

 private:
  uint32_t ChunkLength(uint32_t chunk) const;
  uint32_t Partial(uint32_t chunk, uint32_t a, uint32_t b) const;
  uint32_t Scan(uint32_t a, uint32_t b) const;
  uint32_t FreeBefore(uint32_t chunk) const;

  uint32_t first_ = 0;
  uint32_t end_ = 0;
  std::vector<uint32_t> counts_;
  std::function<bool(uint32_t)> member_;
};

struct Ext2ResizePlan {
  Ext2fsProcessor* source = nullptr;
  Ext2fsProcessor* destination = nullptr;
  uint32_t sourceOffset = 0;
  uint32_t destinationOffset = 0;
  Bitmap usedTableBlocks;

  PositionCounter dataOnDestInodeTables;
  PositionCounter inodeBlocksInPlace;
  PositionCounter inodeBlocksOnDestData;
  PositionCounter dataOutsideDestData;
  PositionCounter inodeBlocksElsewhere;
  PositionCounter freeDestDataBlocks;
  PositionCounter freeDestInodeTableBlocks;
  PositionCounter intermediateInodesInUse;

  uint32_t A = 0, B = 0, C = 0, E = 0, F = 0, G = 0, S = 0;
  uint32_t R = 0, N = 0, L = 0;
  uint32_t inodesPerBlock = 0;
  // Directory-entry types of the source inodes, when entries gain them.
  std::vector<uint8_t> entryTypes;

  // The intermediate block counted last and its first source inode.
  mutable uint32_t cachedBlock = 0xFFFFFFFFu;
  mutable uint32_t cachedFirst = 0;
  // The destination group a block remap met last: the blocks of a file
  // come mostly in order.
  Ext2GroupLayout remapGroup;
};

}  // namespace resizer
