// The in-place shrink of an ext4 volume whose metadata carries no checksums
// beyond the group descriptors' own. Every block past the new end that a
// file names (data, extent tree blocks, extended attribute blocks) moves to
// a block free inside it, and the extents naming it are rewritten: an
// extent partly past the end is split within its leaf. The groups past the
// end go with their metadata. What the shrink cannot do (inodes in the
// removed groups, a journal past the end, a leaf with no room for a split,
// fewer descriptor blocks) is refused before anything is written.
//
// Order: the moved blocks are copied to blocks the old volume leaves free,
// then everything the old volume reads and the shrink changes goes as one
// transaction of the volume's journal, then in place; a cut leaves the old
// volume, or the new one once the journal is replayed.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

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

constexpr uint32_t kShMostDepth = 5;
// An extent longer than this is an unwritten one.
constexpr uint32_t kShInitMax = 32768;
constexpr const char* kShInodesInRemovedGroups =
    "ext4 whose files use inodes in the groups a shrink removes is not shrunk here";

using ext4fs::PutHalf;
using ext4fs::PutWide;
using ext4fs::SparseCopy;
using ext4fs::Wide;

// A plain bit per block.
class BlockBits {
 public:
  explicit BlockBits(uint64_t n) : bits_((n + 7) / 8, 0), size_(n) {}
  bool Get(uint64_t b) const { return b < size_ && ((bits_[b / 8] >> (b % 8)) & 1) != 0; }
  void Set(uint64_t b, bool on) {
    if (b >= size_) return;
    if (on)
      bits_[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    else
      bits_[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
  }
  void SetRange(uint64_t first, uint64_t count, bool on) {
    for (uint64_t b = first; b < first + count && b < size_; ++b) Set(b, on);
  }
  uint64_t Size() const { return size_; }

 private:
  std::vector<uint8_t> bits_;
  uint64_t size_;
};

// Blocks free in the old volume inside the new end, handed out from low to
// high; a request gets one run where one holds it, else the first runs.
class ShrinkAllocator {
 public:
  ShrinkAllocator(const BlockBits& oldUsed, uint64_t end) : free_(end) {
    for (uint64_t b = 0; b < end; ++b) free_.Set(b, !oldUsed.Get(b));
  }
  struct Run {
    uint64_t first, count;
  };
  std::vector<Run> Take(uint64_t count) {
    std::vector<Run> out;
    const uint64_t end = free_.Size();
    // One run long enough, from the cursor on.
    for (uint64_t b = cursor_; b < end;) {
      if (!free_.Get(b)) {
        ++b;
        continue;
      }
      uint64_t e = b;
      while (e < end && e - b < count && free_.Get(e)) ++e;
      if (e - b == count) {
        Mark(b, count);
        out.push_back({b, count});
        cursor_ = b + count;
        return out;
      }
      b = e;
    }
    // Else the first free runs.
    for (uint64_t b = 0; b < end && count > 0;) {
      if (!free_.Get(b)) {
        ++b;
        continue;
      }
      uint64_t e = b;
      while (e < end && e - b < count && free_.Get(e)) ++e;
      Mark(b, e - b);
      out.push_back({b, e - b});
      count -= e - b;
      b = e;
    }
    if (count > 0) ext4fs::Refuse(COMMON_LINE_TAG, "ext4 holds more than fits inside the new end");
    return out;
  }
  uint64_t TakeOne() { return Take(1)[0].first; }

 private:
  void Mark(uint64_t first, uint64_t count) { free_.SetRange(first, count, false); }
  BlockBits free_;
  uint64_t cursor_ = 0;
};

}  // namespace

uint32_t Ext4fsProcessor::InodeGroups() {
  using namespace ext4fs;
  if (superblock_.empty()) return 0;
  // Either checksum feature makes the descriptors' uninit flags binding.
  const bool csum = (GetLE32(superblock_.data() + kSbRoCompat) & (kGrowRoCompatGdtCsum | kGrowRoCompatMetadataCsum)) != 0;
  // A count can disagree with its bitmap; the bitmap names the inodes.
  Buffer bits;
  AllocateAlignedBuffer(bits, blockSize_, std::max<uint32_t>(sectorSize_, 4));
  const uint32_t bytes = std::min<uint32_t>(inodesPerGroup_ / 8, blockSize_);
  for (uint32_t g = static_cast<uint32_t>(groups_.size()); g > 0; --g) {
    const Group& group = groups_[g - 1];
    if (csum && (group.flags & kInodeUninit)) continue;
    if (group.freeInodes != inodesPerGroup_) return g;
    ReadBlock(group.inodeBitmap, bits.data);
    for (uint32_t i = 0; i < bytes; ++i)
      if (bits.data[i] != 0) return g;
  }
  return 0;
}

void Ext4fsProcessor::PlanShrink(const Ext4fsProcessor& old) {
  using namespace ext4fs;
  const GrowFigures& f = old.figures_;
  if ((f.roCompat & (kGrowRoCompatMetadataCsum | kGrowRoCompatBigalloc)) != 0)
    ext4fs::Refuse(COMMON_LINE_TAG, "ext4 with metadata_csum or bigalloc is not shrunk here");
  if ((f.incompat & kGrowIncompatMetaBg) != 0 || (f.compat & kGrowCompatSparseSuper2) != 0)
    ext4fs::Refuse(COMMON_LINE_TAG, "ext4 with meta_bg or sparse_super2 is not shrunk here");
  if ((f.compat & kCompatJournal) == 0) ext4fs::Refuse(COMMON_LINE_TAG, "ext4 without a journal is not shrunk here");
  if (f.recovering) ext4fs::Refuse(COMMON_LINE_TAG, "ext4 whose journal awaits replay is not shrunk here");
  if (f.blockSize % sectorSize_ != 0) throw ResizeImpossible(COMMON_LINE_TAG);
  const uint64_t spb = f.blockSize / sectorSize_;
  const uint64_t oldBlocks = old.blockCount_;
  uint64_t blocks = placementSize_ / spb;
  if (f.blockSize < 4096) blocks &= ~uint64_t{4096 / f.blockSize - 1};
  if (blocks >= oldBlocks) return;
  const bool sparse = (f.roCompat & 0x1) != 0;
  const uint32_t perBlock = f.blockSize / f.descriptorSize;
  uint32_t groups = 0;
  // The last group keeps room for its metadata and some data, or goes.
  for (;;) {
    if (blocks <= f.firstDataBlock) throw ResizeImpossible(COMMON_LINE_TAG);
    groups = static_cast<uint32_t>((blocks - f.firstDataBlock + f.blocksPerGroup - 1) / f.blocksPerGroup);
    uint64_t overhead = 2 + uint64_t{f.inodeTableBlocks};
    if (SparseCopy(groups - 1, sparse)) overhead += 1 + uint64_t{f.descriptorBlocks} + f.reservedGdt;
    const uint64_t rest = (blocks - f.firstDataBlock) % f.blocksPerGroup;
    if (groups > 1 && rest != 0 && rest < overhead + 50) {
      blocks -= rest;
      continue;
    }
    break;
  }
  if ((groups + perBlock - 1) / perBlock != f.descriptorBlocks)
    ext4fs::Refuse(COMMON_LINE_TAG, "ext4 shrunk this far would drop group descriptor blocks; not shrunk here");
  // Renumbering inodes is not built: the removed groups hold none in use
  // (as the volume read; the shrink reads again).
  if (f.inodeGroups > groups) ext4fs::Refuse(COMMON_LINE_TAG, kShInodesInRemovedGroups);
  // The removed groups' bitmaps and inode tables are freed; every used
  // block past the end must find a free one inside it.
  const uint64_t removedMeta = uint64_t{f.groupCount - groups} * (2 + f.inodeTableBlocks);
  const uint64_t cut = oldBlocks - blocks;
  if (uint64_t{old.freeBlocks_} + removedMeta < cut) throw ResizeImpossible(COMMON_LINE_TAG);
  shrunkBlocks_ = blocks;
  blockCount_ = static_cast<uint32_t>(blocks);
  fsSize_ = blocks * spb;
  freeBlocks_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{old.freeBlocks_} + removedMeta - cut, blocks));
  figures_ = f;
  figures_.groupCount = groups;
}

void Ext4fsProcessor::Shrink(Ext4fsProcessor& old) {
  using namespace ext4fs;
  if (old.superblock_.empty() || old.groups_.empty()) throw ResizeImpossible(COMMON_LINE_TAG);
  old.EnsureUsedBitmap();
  blockSize_ = old.blockSize_;
  const uint32_t bs = blockSize_;
  const uint32_t align = std::max<uint32_t>(sectorSize_, 4);
  const uint8_t* os = old.superblock_.data();
  const uint32_t compat = GetLE32(os + kSbCompat), incompat = GetLE32(os + kSbIncompat),
                 roCompat = GetLE32(os + kSbRoCompat);
  const bool wide = (incompat & kGrowIncompat64Bit) != 0;
  const bool csum = (roCompat & kGrowRoCompatGdtCsum) != 0;
  const bool sparse = (roCompat & 0x1) != 0;
  const uint32_t ds = old.descriptorSize_;
  const uint32_t fdb = old.firstDataBlock_, bpg = old.blocksPerGroup_, ipg = old.inodesPerGroup_;
  const uint32_t itb = old.inodeTableBlocks_;
  const uint64_t oldBlocks = old.blockCount_, newBlocks = shrunkBlocks_;
  const uint32_t oldGroups = old.groupCount_;
  const uint32_t newGroups = static_cast<uint32_t>((newBlocks - fdb + bpg - 1) / bpg);
  const uint32_t descBlocks = old.descriptorBlocks_;
  const uint32_t reservedGdt = (compat & kCompatResizeInode) ? GetLE16(os + kSbReservedGdt) : 0;
  const uint32_t inodeSize = GetLE16(os + kSbInodeSize);
  const uint32_t journalInode = GetLE32(os + kSbJournalInode);
  const auto groupStart = [&](uint32_t g) { return fdb + uint64_t{g} * bpg; };
  const auto hasCopy = [&](uint32_t g) { return SparseCopy(g, sparse); };
  if (newGroups == 0 || newGroups > oldGroups) throw ResizeImpossible(COMMON_LINE_TAG);

  Buffer one;
  AllocateAlignedBuffer(one, bs, align);
  const auto read = [&](uint64_t b) {
    old.ReadBlock(b, one.data);
    return std::vector<uint8_t>(one.data, one.data + bs);
  };

  // The old volume's used blocks.
  BlockBits oldUsed(oldBlocks);
  for (uint64_t b = 0; b < oldBlocks; ++b) oldUsed.Set(b, old.used_.Test(static_cast<uint32_t>(b)));
  // What a used block past the end is, once known.
  BlockBits accounted(oldBlocks);
  const auto account = [&](uint64_t first, uint64_t count) { accounted.SetRange(first, count, true); };
  // Kept groups' metadata stays where it is.
  for (uint32_t g = 0; g < newGroups; ++g) {
    const Group& group = old.groups_[g];
    if (group.blockBitmap >= newBlocks || group.inodeBitmap >= newBlocks || group.inodeTable + itb > newBlocks)
      ext4fs::Refuse(COMMON_LINE_TAG, "ext4 whose kept groups keep metadata past the new end is not shrunk here");
  }
  // The new volume's used blocks: the old ones inside the end, less the
  // removed groups' metadata, plus what the moves take.
  BlockBits newUsed(newBlocks);
  for (uint64_t b = 0; b < newBlocks; ++b) newUsed.Set(b, oldUsed.Get(b));
  for (uint32_t g = newGroups; g < oldGroups; ++g) {
    const Group& group = old.groups_[g];
    newUsed.Set(group.blockBitmap, false);
    newUsed.Set(group.inodeBitmap, false);
    newUsed.SetRange(group.inodeTable, itb, false);
    account(group.blockBitmap, 1);
    account(group.inodeBitmap, 1);
    account(group.inodeTable, itb);
    if (hasCopy(g)) account(groupStart(g), 1 + uint64_t{descBlocks} + reservedGdt);
  }
  // The inodes of the removed groups must all be free: renumbering them
  // is not built.
  if (old.InodeGroups() > newGroups) ext4fs::Refuse(COMMON_LINE_TAG, kShInodesInRemovedGroups);
  // The journal stays where it is and carries the change.
  const std::vector<uint64_t> journalBlocks = JournalBlocks(old, old);
  for (uint64_t b : journalBlocks) {
    if (b >= newBlocks) ext4fs::Refuse(COMMON_LINE_TAG, "ext4 whose journal lies past the new end is not shrunk here");
  }

  ShrinkAllocator allocator(oldUsed, newBlocks);
  // Moved blocks: from, to, count.
  struct Move {
    uint64_t from, to, count;
  };
  std::vector<Move> moves;
  BlockWrites fresh, logged, copies;
  std::map<uint64_t, uint64_t> movedSingles;  // extended attribute blocks, shared
  const auto takeNew = [&](uint64_t count) {
    std::vector<ShrinkAllocator::Run> runs = allocator.Take(count);
    for (const auto& r : runs) newUsed.SetRange(r.first, r.count, true);
    return runs;
  };
  std::set<uint64_t> treeBlocks;

  using Entry = std::array<uint8_t, 12>;
  const uint16_t blockEntries = static_cast<uint16_t>((bs - 12) / 12);
  // Tree blocks a file gains by splits.
  uint32_t gained = 0;
  // A new tree block of `depth` holding `entries`.
  const auto treeBlock = [&](const std::vector<Entry>& entries, size_t from, uint16_t depth) {
    std::vector<uint8_t> b(bs, 0);
    PutLE16(b.data(), kExtentMagic);
    PutLE16(b.data() + 2, static_cast<uint16_t>(entries.size() - from));
    PutLE16(b.data() + 4, blockEntries);
    PutLE16(b.data() + 6, depth);
    for (size_t i = from; i < entries.size(); ++i) std::memcpy(b.data() + 12 + 12 * (i - from), entries[i].data(), 12);
    const uint64_t at = takeNew(1)[0].first;
    fresh[at] = std::move(b);
    ++gained;
    return at;
  };
  const auto indexEntry = [](uint32_t logical, uint64_t child) {
    Entry x{};
    PutLE32(x.data(), logical);
    PutLE32(x.data() + 4, static_cast<uint32_t>(child));
    PutLE16(x.data() + 8, static_cast<uint16_t>(child >> 32));
    return x;
  };

  // Rewrites one node of an extent tree held in `node` (`bytes` long);
  // true when its bytes changed. A leaf that no longer holds its extents
  // keeps the first half and leaves the rest in `spill` for its parent to
  // place in a new leaf; the root leaf moves down into a new block.
  std::function<bool(uint8_t*, uint32_t, uint32_t, bool, std::vector<Entry>*)> rewrite =
      [&](uint8_t* node, uint32_t bytes, uint32_t depthLeft, bool root, std::vector<Entry>* spill) -> bool {
    if (GetLE16(node) != kExtentMagic) throw CorruptInode(COMMON_LINE_TAG);
    const uint32_t entries = GetLE16(node + 2), most = GetLE16(node + 4), depth = GetLE16(node + 6);
    if (most > (bytes - 12) / 12 || entries > most || depth > kShMostDepth || (!root && depth + 1 != depthLeft) ||
        (root && depth >= depthLeft))
      throw CorruptInode(COMMON_LINE_TAG);
    bool changed = false;
    if (depth == 0) {
      std::vector<Entry> out;
      for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = node + 12 + 12 * i;
        const uint32_t logical = GetLE32(e);
        const uint32_t rawLength = GetLE16(e + 4);
        const bool unwritten = rawLength > kShInitMax;
        const uint32_t length = unwritten ? rawLength - kShInitMax : rawLength;
        const uint64_t physical = GetLE32(e + 8) | uint64_t{GetLE16(e + 6)} << 32;
        if (length == 0 || physical >= oldBlocks || length > oldBlocks - physical) throw CorruptInode(COMMON_LINE_TAG);
        const auto put = [&](uint32_t at, uint64_t start, uint32_t count) {
          Entry x{};
          PutLE32(x.data(), at);
          PutLE16(x.data() + 4, static_cast<uint16_t>(unwritten ? count + kShInitMax : count));
          PutLE16(x.data() + 6, static_cast<uint16_t>(start >> 32));
          PutLE32(x.data() + 8, static_cast<uint32_t>(start));
          out.push_back(x);
        };
        if (physical + length <= newBlocks) {
          Entry x{};
          std::memcpy(x.data(), e, 12);
          out.push_back(x);
          continue;
        }
        changed = true;
        uint32_t kept = physical < newBlocks ? static_cast<uint32_t>(newBlocks - physical) : 0;
        if (kept != 0) put(logical, physical, kept);
        const uint64_t from = physical + kept;
        account(from, length - kept);
        uint64_t done = 0;
        for (const auto& r : takeNew(length - kept)) {
          put(logical + kept + static_cast<uint32_t>(done), r.first, static_cast<uint32_t>(r.count));
          moves.push_back({from + done, r.first, r.count});
          done += r.count;
        }
      }
      if (!changed) return false;
      if (out.size() > most && root) {
        if (out.size() > blockEntries)
          ext4fs::Refuse(COMMON_LINE_TAG, "ext4 whose extent leaf has no room to split an extent is not shrunk here");
        const uint64_t leaf = treeBlock(out, 0, 0);
        out.assign(1, indexEntry(GetLE32(out[0].data()), leaf));
        PutLE16(node + 6, 1);
      } else if (out.size() > most) {
        if (out.size() > size_t{2} * most)
          ext4fs::Refuse(COMMON_LINE_TAG, "ext4 whose extent leaf has no room to split an extent is not shrunk here");
        spill->assign(out.begin() + out.size() / 2, out.end());
        out.resize(out.size() / 2);
      }
      PutLE16(node + 2, static_cast<uint16_t>(out.size()));
      std::memset(node + 12, 0, size_t{most} * 12);
      for (size_t i = 0; i < out.size(); ++i) std::memcpy(node + 12 + 12 * i, out[i].data(), 12);
      return true;
    }
    uint32_t count = entries;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* e = node + 12 + 12 * i;
      const uint64_t child = GetLE32(e + 4) | uint64_t{GetLE16(e + 8)} << 32;
      if (child >= oldBlocks || !treeBlocks.insert(child).second) throw CorruptInode(COMMON_LINE_TAG);
      std::vector<uint8_t> below = read(child);
      std::vector<Entry> spilt;
      const bool childChanged = rewrite(below.data(), bs, depth, false, &spilt);
      if (!spilt.empty()) {
        // The second half of a split leaf goes beside it.
        if (count + 1 > most)
          ext4fs::Refuse(COMMON_LINE_TAG, "ext4 whose extent index has no room for a split leaf is not shrunk here");
        const uint64_t leaf = treeBlock(spilt, 0, 0);
        std::memmove(node + 12 + 12 * (i + 2), node + 12 + 12 * (i + 1), size_t{count - i - 1} * 12);
        const Entry x = indexEntry(GetLE32(spilt[0].data()), leaf);
        std::memcpy(node + 12 + 12 * (i + 1), x.data(), 12);
        ++count;
        PutLE16(node + 2, static_cast<uint16_t>(count));
        changed = true;
      }
      if (child >= newBlocks) {
        account(child, 1);
        const uint64_t to = takeNew(1)[0].first;
        fresh[to] = std::move(below);
        PutLE32(e + 4, static_cast<uint32_t>(to));
        PutLE16(e + 8, static_cast<uint16_t>(to >> 32));
        changed = true;
      } else if (childChanged) {
        logged[child] = std::move(below);
      }
      if (!spilt.empty()) ++i;
    }
    return changed;
  };

  // Block-mapped files are left as they lie: refused where they reach past
  // the end.
  std::set<uint64_t> mapBlocks;
  std::function<void(uint64_t, uint32_t)> checkMapped = [&](uint64_t block, uint32_t level) {
    if (block == 0) return;
    if (block >= oldBlocks) throw CorruptInode(COMMON_LINE_TAG);
    // A map block read twice is shared: corrupt, and no bound on reads.
    if (level != 0 && !mapBlocks.insert(block).second) throw CorruptInode(COMMON_LINE_TAG);
    if (block >= newBlocks)
      ext4fs::Refuse(COMMON_LINE_TAG, "ext4 with block-mapped files past the new end is not shrunk here");
    if (level == 0) return;
    const std::vector<uint8_t> b = read(block);
    for (uint32_t k = 0; k < bs / 4; ++k) checkMapped(GetLE32(b.data() + 4 * k), level - 1);
  };

  // Every used inode of the kept groups, a table at a time.
  uint64_t resizeInodeTable = 0;
  for (uint32_t g = 0; g < newGroups; ++g) {
    const Group& group = old.groups_[g];
    if (csum && (group.flags & kInodeUninit)) continue;
    if (group.freeInodes == ipg) continue;
    const std::vector<uint8_t> bitmap = read(group.inodeBitmap);
    for (uint32_t k = 0; k < itb; ++k) {
      const uint64_t at = group.inodeTable + k;
      std::vector<uint8_t> table = read(at);
      bool tableChanged = false;
      for (uint32_t j = 0; j < bs / inodeSize; ++j) {
        const uint32_t index = k * (bs / inodeSize) + j;
        if (((bitmap[index / 8] >> (index % 8)) & 1) == 0) continue;
        const uint32_t number = g * ipg + index + 1;
        uint8_t* inode = table.data() + size_t{j} * inodeSize;
        if (number == kResizeInode) {
          resizeInodeTable = at;
          continue;
        }
        const uint32_t mode = GetLE16(inode + kIMode) & 0xF000;
        const uint32_t flags = GetLE32(inode + kIFlags);
        if (number == kBadBlocksInode) {
          if (GetLE32(inode + kIBlocksLo) != 0)
            ext4fs::Refuse(COMMON_LINE_TAG, "ext4 with listed bad blocks is not shrunk here");
          continue;
        }
        // The extended attribute block, shared by number.
        const uint64_t acl = GetLE32(inode + kIFileAcl) | uint64_t{GetLE16(inode + kIFileAclHi)} << 32;
        if (acl >= oldBlocks) throw CorruptInode(COMMON_LINE_TAG);
        if (acl >= newBlocks) {
          auto found = movedSingles.find(acl);
          if (found == movedSingles.end()) {
            account(acl, 1);
            const uint64_t to = takeNew(1)[0].first;
            moves.push_back({acl, to, 1});
            found = movedSingles.emplace(acl, to).first;
          }
          PutLE32(inode + kIFileAcl, static_cast<uint32_t>(found->second));
          PutLE16(inode + kIFileAclHi, static_cast<uint16_t>(found->second >> 32));
          tableChanged = true;
        }
        if (mode != 0x8000 && mode != 0x4000 && mode != 0xA000) continue;
        if (flags & kInlineDataFlag) continue;
        const uint64_t size = GetLE32(inode + kISizeLo);
        if (mode == 0xA000 && !(flags & kGrowExtentsFlag) && size < 60) continue;
        if (flags & kGrowExtentsFlag) {
          if (number == journalInode) continue;
          gained = 0;
          if (rewrite(inode + kIBlock, 60, kShMostDepth + 1, true, nullptr)) tableChanged = true;
          if (gained != 0) {
            const uint64_t unit = (flags & kHugeFileFlag) ? 1 : bs / 512;
            const uint64_t count = GetLE32(inode + kIBlocksLo) | uint64_t{GetLE16(inode + kIBlocksHi)} << 32;
            const uint64_t grown = count + uint64_t{gained} * unit;
            PutLE32(inode + kIBlocksLo, static_cast<uint32_t>(grown));
            PutLE16(inode + kIBlocksHi, static_cast<uint16_t>(grown >> 32));
          }
          continue;
        }
        for (uint32_t s = 0; s < 15; ++s)
          checkMapped(GetLE32(inode + kIBlock + 4 * s), s < 12 ? 0 : s - 11);
      }
      if (tableChanged) logged[at] = std::move(table);
    }
  }

  // The resize inode loses the copies of its reserved blocks in the removed
  // groups.
  if ((compat & kCompatResizeInode) && reservedGdt != 0) {
    if (resizeInodeTable == 0) throw CorruptInode(COMMON_LINE_TAG);
    const uint64_t at = uint64_t{kResizeInode - 1} * inodeSize;
    const uint64_t tableBlock = old.groups_[0].inodeTable + at / bs;
    std::vector<uint8_t> itable = logged.count(tableBlock) ? logged[tableBlock] : read(tableBlock);
    uint8_t* inode = itable.data() + at % bs;
    const uint64_t dind = GetLE32(inode + kIBlock + kDindSlot * 4);
    if (dind == 0 || dind >= oldBlocks) throw CorruptInode(COMMON_LINE_TAG);
    if (dind >= newBlocks)
      ext4fs::Refuse(COMMON_LINE_TAG, "ext4 whose resize inode lies past the new end is not shrunk here");
    const uint32_t apb = bs / 4;
    std::vector<uint32_t> keptCopies, lostCopies;
    for (uint32_t g = 1; g < oldGroups; ++g)
      if (hasCopy(g)) (g < newGroups ? keptCopies : lostCopies).push_back(g);
    int64_t change = 0;
    const std::vector<uint8_t> dindBlock = read(dind);
    for (uint32_t j = 0; j < reservedGdt && !lostCopies.empty(); ++j) {
      const uint64_t primary = fdb + 1 + descBlocks + j;
      if (GetLE32(dindBlock.data() + ((descBlocks + j) % apb) * 4) != primary) throw CorruptInode(COMMON_LINE_TAG);
      std::vector<uint8_t> ind = read(primary);
      for (size_t c = 0; c < keptCopies.size() + lostCopies.size(); ++c) {
        const uint32_t copyGroup = c < keptCopies.size() ? keptCopies[c] : lostCopies[c - keptCopies.size()];
        if (c >= apb || GetLE32(ind.data() + c * 4) != primary + uint64_t{copyGroup} * bpg)
          throw CorruptInode(COMMON_LINE_TAG);
        if (c >= keptCopies.size()) {
          PutLE32(ind.data() + c * 4, 0);
          --change;
        }
      }
      logged[primary] = std::move(ind);
    }
    if (change != 0) {
      const uint32_t flags = GetLE32(inode + kIFlags);
      const uint64_t unit = (flags & kHugeFileFlag) ? 1 : bs / 512;
      const uint64_t count = GetLE32(inode + kIBlocksLo) | uint64_t{GetLE16(inode + kIBlocksHi)} << 32;
      const int64_t left = static_cast<int64_t>(count) + change * static_cast<int64_t>(unit);
      if (left < 0) throw CorruptInode(COMMON_LINE_TAG);
      PutLE32(inode + kIBlocksLo, static_cast<uint32_t>(left));
      PutLE16(inode + kIBlocksHi, static_cast<uint16_t>(static_cast<uint64_t>(left) >> 32));
      logged[tableBlock] = std::move(itable);
    }
  }

  // Nothing used past the end may be left behind.
  for (uint64_t b = newBlocks; b < oldBlocks; ++b)
    if (oldUsed.Get(b) && !accounted.Get(b))
      ext4fs::Refuse(COMMON_LINE_TAG, "ext4 holds blocks past the new end that no file names; check it first");

  // The descriptors and bitmaps of the kept groups.
  std::vector<uint8_t> table(size_t{descBlocks} * bs, 0);
  for (uint32_t i = 0; i < descBlocks; ++i) {
    const std::vector<uint8_t> b = read(fdb + 1 + i);
    std::memcpy(table.data() + size_t{i} * bs, b.data(), bs);
  }
  const auto descriptor = [&](uint32_t g) { return table.data() + size_t{g} * ds; };
  std::memset(descriptor(newGroups), 0, size_t{oldGroups - newGroups} * ds);
  uint64_t freeBlocks = 0, freeInodes = 0;
  for (uint32_t g = 0; g < newGroups; ++g) {
    uint8_t* d = descriptor(g);
    const uint64_t start = groupStart(g);
    const uint64_t length = std::min<uint64_t>(bpg, newBlocks - start);
    std::vector<uint8_t> bits(bs, 0);
    uint32_t free = 0;
    for (uint64_t b = 0; b < uint64_t{bs} * 8; ++b) {
      const bool on = b >= length || newUsed.Get(start + b);
      if (on)
        bits[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
      else
        ++free;
    }
    const uint16_t flags = GetLE16(d + kDFlags);
    const uint64_t bitmapAt = Wide(d, kDBlockBitmap, kDBlockBitmapHi, wide);
    const bool last = g + 1 == newGroups;
    bool differs = last;
    if (!differs) {
      if (csum && (flags & kGrowBlockUninit)) {
        for (uint64_t b = 0; b < length && !differs; ++b) differs = newUsed.Get(start + b) != oldUsed.Get(start + b);
      } else {
        differs = read(bitmapAt) != bits;
      }
    }
    if (differs) {
      logged[bitmapAt] = std::move(bits);
      if (csum) PutLE16(d + kDFlags, static_cast<uint16_t>(flags & ~kGrowBlockUninit));
    }
    PutHalf(d, kDFreeBlocks, kDFreeBlocksHi, wide, free);
    freeBlocks += free;
    freeInodes += old.groups_[g].freeInodes;
    if (csum) SealDescriptor(d, ds, g, os);
  }

  // The superblock of the shrunk volume, and its copies in the kept groups.
  std::vector<uint8_t> sb = old.superblock_;
  uint8_t* s = sb.data();
  const uint64_t oldReservedBlocks = Wide(os, kSbReservedLo, kSbReservedHi, wide);
  const double share = static_cast<double>(oldReservedBlocks) * 100.0 / static_cast<double>(oldBlocks);
  PutWide(s, kSbBlocksLo, kSbBlocksHi, wide, newBlocks);
  PutWide(s, kSbReservedLo, kSbReservedHi, wide,
            static_cast<uint64_t>(share * static_cast<double>(newBlocks) / 100.0));
  PutWide(s, kSbFreeLo, kSbFreeHi, wide, freeBlocks);
  PutLE32(s + kSbInodes, newGroups * ipg);
  PutLE32(s + kSbFreeInodes, static_cast<uint32_t>(freeInodes));
  const uint64_t superBlock = bs == 1024 ? 1 : 0;
  {
    std::vector<uint8_t> b = read(superBlock);
    std::memcpy(b.data() + (bs == 1024 ? 0 : 1024), sb.data(), 1024);
    logged[superBlock] = std::move(b);
  }
  for (uint32_t i = 0; i < descBlocks; ++i)
    logged[fdb + 1 + i].assign(table.begin() + size_t{i} * bs, table.begin() + size_t{i + 1} * bs);
  for (uint32_t g = 1; g < newGroups; ++g) {
    if (!hasCopy(g)) continue;
    copies[groupStart(g)] = SuperblockCopy(sb, g, bs);
    for (uint32_t i = 0; i < descBlocks; ++i)
      copies[groupStart(g) + 1 + i].assign(table.begin() + size_t{i} * bs, table.begin() + size_t{i + 1} * bs);
  }
  // Fresh blocks are ones the old volume leaves free.
  for (const auto& [block, bytes] : fresh)
    if (block >= newBlocks || oldUsed.Get(block)) throw ResizeImpossible(COMMON_LINE_TAG);

  // The journal must take the change before anything moves.
  {
    const std::vector<uint8_t> head = read(journalBlocks.at(0));
    const extfs::JournalLog journal(head.data(), bs, journalBlocks);
    if (!journal.Writable() || journal.HoldsLog())
      Refuse(COMMON_LINE_TAG, "ext4 whose journal this engine cannot write is not resized here");
    if (!journal.Fits(logged.size())) Refuse(COMMON_LINE_TAG, "ext4 resize too large for its journal");
  }

  // The moved blocks first, into blocks the old volume leaves free.
  const uint64_t kRun = std::max<uint64_t>(1, (4u << 20) / bs);
  Buffer run;
  AllocateAlignedBuffer(run, static_cast<uint32_t>(kRun * bs), align);
  // Neighbouring moves go as one.
  std::sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) { return a.from < b.from; });
  std::vector<Move> joined;
  for (const Move& m : moves) {
    if (!joined.empty() && joined.back().from + joined.back().count == m.from &&
        joined.back().to + joined.back().count == m.to)
      joined.back().count += m.count;
    else
      joined.push_back(m);
  }
  moves.swap(joined);
  for (const Move& m : moves) {
    for (uint64_t done = 0; done < m.count;) {
      const uint64_t n = std::min<uint64_t>(kRun, m.count - done);
      old.ReadSectors((m.from + done) * sectorsPerBlock_, static_cast<uint32_t>(n * sectorsPerBlock_), run.data);
      WriteSectors((m.to + done) * sectorsPerBlock_, static_cast<uint32_t>(n * sectorsPerBlock_), run.data);
      done += n;
    }
  }
  if (!moves.empty()) FlushWrites();
  WriteThroughJournal(journalBlocks, fresh, logged, copies);

  groupCount_ = newGroups;
  descriptorBlocks_ = descBlocks;
  freeBlocks_ = static_cast<uint32_t>(freeBlocks);
  superblock_ = sb;
  inodesCount_ = newGroups * ipg;
}

}  // namespace resizer
