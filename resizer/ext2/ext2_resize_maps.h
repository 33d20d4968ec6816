#pragma once
// Where a resize puts every block and inode of the source. Blocks of both
// volumes share one position space (the same sectors, the same position);
// positions fall into a few sets, and every mapping is a rank in one set
// followed by a select in another. Nothing per block or per inode is kept:
// running counts per 128 positions and set, in runs.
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

// The positions of [from, to) among the 64 from `p` on, bit k for p + k.
inline uint64_t PositionBits(uint64_t p, uint64_t from, uint64_t to) {
  from = from > p ? from : p;
  to = to < p + 64 ? to : p + 64;
  if (from >= to) return 0;
  const uint64_t length = to - from;
  const uint64_t ones = length >= 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1;
  return ones << (from - p);
}

// The `k` lowest set bits of `bits` (all of them when it has no more).
inline uint64_t LowestBits(uint64_t bits, uint64_t k) {
  if (k >= static_cast<uint64_t>(__builtin_popcountll(bits))) return bits;
  uint64_t kept = 0;
  for (; k != 0; --k) {
    const uint64_t low = bits & (~bits + 1);
    kept |= low;
    bits ^= low;
  }
  return kept;
}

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

// Members before each chunk of a set, the chunks' counts given in order.
// A volume's sets are mostly long stretches of full or empty chunks: a
// stretch of one count is kept as a single run, the chunks between as
// short literal runs of two bytes a chunk, so the room taken follows how
// mixed the set is rather than the size of the volume, and is never more
// than a plain array would take.
class ChunkCounts {
 public:
  void Clear();
  void Append(uint32_t count, uint32_t chunks = 1);
  void Finish();
  // Chunks counted.
  uint32_t Chunks() const { return chunks_; }
  // Members before chunk i, for i up to Chunks().
  uint32_t At(uint32_t i) const;
  uint32_t Total() const { return total_; }
  // The last i whose At(i) <= k.
  uint32_t LastAtMost(uint32_t k) const;

 private:
  static constexpr uint32_t kUniform = 0xFFFFFFFFu;
  struct Run {
    uint32_t first;    // its first chunk
    uint32_t base;     // members before it
    uint32_t literal;  // where its chunks' offsets start, or kUniform
    uint32_t count;    // members per chunk of a uniform run
  };
  void Emit(size_t chunks);
  void EmitUniform(uint32_t chunks);
  uint32_t RunLength(size_t r) const;

  std::vector<Run> runs_;
  std::vector<uint16_t> offsets_;  // members before a literal chunk, from its run's base
  std::vector<uint8_t> pending_;   // counts not yet placed in a run
  uint32_t streak_ = 0;            // the trailing pending counts that are equal
  uint32_t uniformCount_ = 0;      // an open uniform run's count, and its length
  uint32_t uniformLength_ = 0;
  uint32_t chunks_ = 0;            // chunks placed in runs so far, then all
  uint32_t total_ = 0;             // members placed in runs so far, then all
};

// The members of a set over [first, end), counted by chunks of 128.
class PositionCounter {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  void Build(uint32_t first, uint32_t end, std::function<bool(uint32_t)> member);
  // The same in three steps, for sets counted in one pass: every member
  // is added once, in increasing order, then the counts are summed.
  void Start(uint32_t first, uint32_t end, std::function<bool(uint32_t)> member);
  void Add(uint32_t p) {
    if (p < first_ || p >= end_) return;
    const uint32_t chunk = (p - first_) / 128;
    if (chunk != addChunk_) NextChunk(chunk);
    ++addCount_;
  }
  // Members p to p + n - 1 at once, in the same order as Add.
  void AddRun(uint32_t p, uint32_t n);
  // Members p + k for the set bits k of `bits`, as Add of each in turn.
  void AddBits(uint64_t p, uint64_t bits);
  void Sum();
  void Release();
  // Members in [a, b).
  uint32_t Count(uint32_t a, uint32_t b) const;
  uint32_t Rank(uint32_t p) const { return Count(first_, p); }
  uint32_t Total() const { return counts_.Total(); }
  // The member of rank k, or kNone.
  uint32_t Select(uint32_t k) const;
  // The k-th non-member from `from` on; positions from the end on count as
  // non-members, so that it always answers.
  uint32_t SelectFree(uint32_t from, uint32_t k) const;
  bool IsMember(uint32_t p) const { return p >= first_ && p < end_ && member_(p); }

 private:
  uint32_t Chunks() const { return (end_ - first_ + 127) / 128; }
  uint32_t ChunkLength(uint32_t chunk) const;
  uint32_t Partial(uint32_t chunk, uint32_t a, uint32_t b) const;
  uint32_t Scan(uint32_t a, uint32_t b) const;
  uint32_t FreeBefore(uint32_t chunk) const;
  void NextChunk(uint32_t chunk);
  // A chunk's members as bits. A membership test reads layouts and
  // bitmaps, and a rank or select would make up to a chunk's worth of
  // them; the remaps ask about the same chunks again and again, so the
  // masks of the chunks met last are kept (a fixed number: nothing grows
  // with the volume). Sound because membership never changes: it is a
  // function of the volumes as they were before anything moved.
  struct Mask {
    uint32_t chunk = kNone;
    uint64_t bits[2] = {0, 0};
  };
  const Mask& MaskOf(uint32_t chunk) const;

  uint32_t first_ = 0;
  uint32_t end_ = 0;
  ChunkCounts counts_;
  // While members are added: the chunk being counted and its count.
  uint32_t addChunk_ = 0;
  uint32_t addCount_ = 0;
  std::function<bool(uint32_t)> member_;
  mutable std::vector<Mask> masks_;
};

// Ranks in one set asked for mostly at positions one after another (the
// blocks of a table, in order): the rank of p + 1 is that of p and one
// more where p is a member, so a step costs one membership test instead
// of a count.
class RunningRank {
 public:
  explicit RunningRank(const PositionCounter& counter) : counter_(counter) {}
  uint32_t Rank(uint32_t p) {
    if (known_ && p == last_ + 1 && last_ != PositionCounter::kNone)
      rank_ += counter_.IsMember(last_) ? 1 : 0;
    else if (!known_ || p != last_)
      rank_ = counter_.Rank(p);
    known_ = true;
    last_ = p;
    return rank_;
  }

 private:
  const PositionCounter& counter_;
  bool known_ = false;
  uint32_t last_ = 0;
  uint32_t rank_ = 0;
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
  // Set once an inode in use takes another number: directory entries
  // then change.
  bool inodesRenumbered = false;
  // In place with nothing replayed: the source's bitmaps as read are the
  // bytes at their blocks until the bitmaps are written.
  bool bitmapsOnDiskAsRead = false;
  // The same, and nothing written before the inodes move: the inode-table
  // blocks the scan kept are the bytes at their blocks until written.
  bool tablesOnDiskAsRead = false;
  // Source inode-table blocks read ahead in one run, by table index.
  Buffer tableAhead;
  uint32_t aheadFirst = 0;
  uint32_t aheadCount = 0;
  // What the destination holds where blocks are about to be written, and
  // of those blocks the ones kept from the scan and the ones to read.
  Buffer present;
  std::vector<const uint8_t*> presentKept;
  std::vector<uint32_t> missing;
};

// The three sets a destination table block's intermediate block is ranked
// in, for a pass over the table blocks in order.
struct DestTableRanks {
  explicit DestTableRanks(const Ext2ResizePlan& plan)
      : inPlace(plan.inodeBlocksInPlace), onTables(plan.dataOnDestInodeTables), free(plan.freeDestInodeTableBlocks) {}
  RunningRank inPlace;
  RunningRank onTables;
  RunningRank free;
};

}  // namespace resizer
