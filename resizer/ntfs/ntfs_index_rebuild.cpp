// Indexes that name left-out files: a small one loses those entries in
// its record; a large one is repacked from its kept entries into a new
// balanced tree over the old blocks' positions, written in an order that
// never overwrites a block still to be read. Also the writer of bitmap
// attributes.
#include <algorithm>
#include <cstring>
#include <deque>
#include <queue>
#include <vector>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

const char16_t kI30[] = u"$I30";
// Stands for the root node, both as an old place (oldBlock) and a new one (block): the root lives
// in the file record and has no VCN of its own.
constexpr uint32_t kRoot = 0xFFFFFFFFu;
constexpr uint32_t kRootFields = 16;
constexpr uint32_t kChunkBytes = 4u << 20;
// Marks a run of entries that no split can pack. Being the largest value, it loses to any real
// cost in the `<` test.
constexpr uint64_t kNoPlan = ~0ull;

// One index entry or end marker, carried through the rebuild without its key bytes. oldBlock and
// position tell where those bytes can be read again; level, key, block and child describe its
// place in the new tree. child first holds the old child VCN, then a new block number, and at last
// the VCN given to that block.
struct Descriptor {
  uint32_t oldBlock = kRoot;
  uint32_t child = kNone;
  // Left at kNone for whatever is not carried over. kNone has to compare above the real numbers,
  // because the sort by order relies on it to put such descriptors last.
  uint32_t order = kNone;
  uint32_t block = 0;
  // Entry length without the 8-byte child VCN. It stays 0 for end markers and left-out entries,
  // and that 0 keeps them out of the numbering.
  uint16_t keptLength = 0;
  uint16_t position = 0;
  uint32_t level = 0;
  uint32_t key = 0;
  bool end = false;
};

bool IsLastEntry(const uint8_t* e) { return (GetLE32(e + ie::kFlags) & ie::kLast) != 0; }
bool HasChild(const uint8_t* e) { return (GetLE32(e + ie::kFlags) & ie::kHasChild) != 0; }

}  // namespace

// Collects a Descriptor for each entry the traversal reports and notes whether any of them names a
// left-out record. The reader turns an entry into its file reference, so one class serves the
// three index layouts.
class NTFSProcessor::DeleteFromIndexTraverser : public NTFSProcessor::IndexTraverser {
 public:
  DeleteFromIndexTraverser(ReferenceReader reader, const NTFSProcessor& processor)
      : reader_(reader), processor_(processor) {}

  void OnEntry(uint32_t blockVcn, const uint8_t* entry) override {
    Descriptor d;
    d.oldBlock = blockVcn;
    // Positions count from 0 in each node: the count goes on only if the previous entry came from
    // the same block and was not its end marker.
    if (!entries.empty() && entries.back().oldBlock == blockVcn && !entries.back().end)
      d.position = static_cast<uint16_t>(entries.back().position + 1);
    const uint32_t length = GetLE16(entry + ie::kLength);
    const bool child = HasChild(entry);
    // The child VCN fills the last eight bytes of the entry, so it is found from the end, whatever
    // the key length.
    if (child) d.child = static_cast<uint32_t>(GetLE64(entry + length - 8));
    if (IsLastEntry(entry)) {
      d.end = true;
      // A node closes with one end marker, so counting markers counts nodes, the root included.
      ++nodeCount;
    } else {
      const uint32_t r = RecordNumberOf(reader_(entry));
      if (!processor_.IsRecordKept(r))
        anyExcluded = 1;
      else
        d.keptLength = static_cast<uint16_t>(length - (child ? 8 : 0));
    }
    entries.push_back(d);
  }

  // Both values serve only the progress count made when no entry has to go.
  void OnAttribute(const uint8_t* attribute) override {
    const uint32_t t = GetLE32(attribute + attr::kType);
    if (t == type::kIndexAllocation && IsNonResident(attribute)) allocationSize = GetLE64(attribute + attr::kDataSize);
    if (t == type::kBitmap) bitmapNonResident = IsNonResident(attribute) ? 1 : 0;
  }

  std::vector<Descriptor> entries;
  uint32_t nodeCount = 0;
  uint64_t allocationSize = 0;
  uint8_t anyExcluded = 0;
  uint8_t bitmapNonResident = 0;

 private:
  ReferenceReader reader_;
  const NTFSProcessor& processor_;
};

// Removes left-out names from a small $I30 root inside the record and returns true if the record
// changed. A large index is only marked in fixPassRecords_, since its blocks cannot be handled
// from this one attribute. The caller's pointer into the record may be stale after a true result,
// because the attribute is resized.
bool NTFSProcessor::PruneIndexRoot(FileRecord& record, uint8_t* root) {
  CheckIndexRoot(root);
  uint8_t* value = const_cast<uint8_t*>(AttributeValue(root));
  uint8_t* header = value + ir::kHeader;
  if ((GetLE32(header + ih::kFlags) & ih::kLargeIndex) != 0) {
    // A nonzero base reference means this is an extension record; the mark then goes to the base
    // record, from which the whole attribute set is reached.
    const uint64_t base = record.BaseReference();
    fixPassRecords_.Set(base != 0 ? RecordNumberOf(base) : record.Number(), true);
    return false;
  }
  const uint32_t attributeLength = GetLE32(root + attr::kLength);
  uint8_t* attributeEnd = root + attributeLength;
  uint32_t removed = 0;
  uint8_t* e = header + GetLE32(header + ih::kEntriesOffset);
  while (!IsLastEntry(e)) {
    const uint32_t length = GetLE16(e + ie::kLength);
    const uint32_t keyLength = GetLE16(e + ie::kKeyLength);
    // The order of the tests matters: the name length byte lies inside the key and is read only
    // once the key is known to hold the fixed part.
    if (keyLength < fn::kName || RecordNumberOf(GetLE64(e + ie::kReference)) >= mftRecordCount_ ||
        keyLength < fn::kName + 2u * e[ie::kKey + fn::kNameLength])
      throw CorruptIndex(COMMON_LINE_TAG);
    if (!IsRecordKept(RecordNumberOf(GetLE64(e + ie::kReference)))) {
      // Closes the gap; e stays put because the next entry now starts there. The live bytes end at
      // attributeEnd - removed: in a 400-byte attribute with 104 bytes already gone, the move
      // stops at offset 296.
      std::memmove(e, e + length, static_cast<size_t>(attributeEnd - removed - (e + length)));
      removed += length;
    } else {
      e += length;
    }
  }
  if (removed == 0) return false;
  // The three lengths shrink by the same amount, and before ResizeAttr, while root and header
  // still point at the attribute.
  PutLE32(root + attr::kValueLength, AttributeValueLength(root) - removed);
  PutLE32(header + ih::kIndexLength, GetLE32(header + ih::kIndexLength) - removed);
  PutLE32(header + ih::kAllocatedLength, GetLE32(header + ih::kAllocatedLength) - removed);
  record.ResizeAttr(root, attributeLength - removed, false);
  return true;
}

// Rebuilds the indexes a record can own. $I30 is tried on any record, as RebuildIndex returns
// quietly if there is no such root; $O and $R are tried only on the two records known to carry
// them, each with its own way to find the file reference.
void NTFSProcessor::RebuildRecordIndexes(AttrSet& set) {
  if (!set.Base().Loaded()) ThrowInternal(COMMON_LINE_TAG, "Internal error: attempt to read non-initialized file record");
  RebuildIndex(set, kI30, 4, &FileReferenceOfNameEntry);
  const uint32_t number = set.Base().Number();
  if (number == objIdRecord_) RebuildIndex(set, u"$O", 2, &FileReferenceOfObjectIdEntry);
  if (number == reparseRecord_) RebuildIndex(set, u"$R", 2, &FileReferenceOfReparseEntry);
}

// Rewrites one index without its left-out entries. It walks the old tree into descriptors, orders
// the kept ones by tree position instead of comparing keys, plans node sizes, gives each new block
// an old position, then copies the entries over. Blocks are written first, then the bitmap, and
// the record with the root last.
void NTFSProcessor::RebuildIndex(AttrSet& set, const char16_t* name, uint32_t nameLength, ReferenceReader reader) {
  FileRecord* holder = nullptr;
  const uint8_t* root = set.FindAttr(holder, type::kIndexRoot, 0, name, nameLength);
  if (root == nullptr) return;
  const bool large = CheckIndexRoot(root) > 0;
  // The old root is copied because its entries are read again while the new nodes are built.
  const std::vector<uint8_t> savedRoot(root, root + GetLE32(root + attr::kLength));
  const uint8_t* rootValue = savedRoot.data() + GetLE16(savedRoot.data() + attr::kValueOffset);
  const uint32_t B = GetLE32(rootValue + ir::kBlockSize);
  // VCNs rise by step from one block to the next, so VCN / step is the block's ordinal and that
  // times b its first sector. With step 8 and b 8, VCN 24 is block 3 at sector 24.
  const uint32_t step = rootValue[ir::kBlockStep];
  const uint32_t b = B / sectorSize_;
  // The largest root value the record can hold after the rewrite.
  const uint8_t* rec = holder->Data();
  // Free space in the record plus the room of the present value: 1024 allocated, 600 in use, a
  // 200-byte attribute with its value at 32 give 424 + 200 - 32 = 592.
  const uint64_t R = static_cast<uint64_t>(GetLE32(rec + frh::kBytesAllocated)) - GetLE32(rec + frh::kBytesInUse) +
                     savedRoot.size() - GetLE16(savedRoot.data() + attr::kValueOffset);

  DeleteFromIndexTraverser walk(reader, *this);
  TraverseIndex(set, name, nameLength, walk);
  std::vector<Descriptor>& d = walk.entries;

  if (walk.anyExcluded == 0) {
    uint64_t sectors = sectorsPerRecord_;
    if (large) {
      sectors += static_cast<uint64_t>(walk.nodeCount - 1) * b;
      if (walk.bitmapNonResident != 0) {
        // Clusters taken by one bit per block, rounded up: 40000 blocks and 4096-byte clusters
        // give 39999 / 8 / 512 / 8 + 1 = 2. The sectors are only counted as done, nothing is
        // written.
        const uint64_t clusters = ((walk.allocationSize / B - 1) / sectorsPerBlock_ / sectorSize_) / 8 + 1;
        sectors += clusters * sectorsPerBlock_;
      } else {
        sectors += sectorsPerRecord_;
      }
    }
    copiedSectors_ += sectors;
    UpdateProgress();
    return;
  }

  // In-order numbering of the old tree. A child block met twice or a
  // descent deeper than there are blocks is a damaged index.
  const size_t total = d.size();
  size_t firstBlock = 0;
  while (firstBlock < total && d[firstBlock].oldBlock == kRoot) ++firstBlock;
  std::vector<std::pair<uint32_t, size_t>> blockStarts;
  // The binary search below needs these pairs sorted, so the traversal has to report the root
  // first and then the blocks by rising VCN.
  for (size_t i = firstBlock; i < total; ++i)
    if (i == firstBlock || d[i].oldBlock != d[i - 1].oldBlock) blockStarts.emplace_back(d[i].oldBlock, i);
  std::vector<uint8_t> entered(blockStarts.size(), 0);
  {
    std::vector<size_t> parents;
    size_t visited = 0;
    uint32_t next = 0;
    auto visit = [&](size_t i) {
      ++visited;
      if (d[i].keptLength != 0) d[i].order = next++;
    };
    size_t i = 0;
    if (total == 0) throw CorruptIndex(COMMON_LINE_TAG);
    for (;;) {
      // Goes down to the leftmost leaf under entry i, as a child holds keys smaller than the entry
      // pointing to it. The entry is put on the stack and visited once its subtree is finished.
      while (d[i].child != kNone) {
        if (parents.size() >= blockStarts.size()) throw CorruptIndex(COMMON_LINE_TAG);
        parents.push_back(i);
        auto it = std::lower_bound(blockStarts.begin(), blockStarts.end(), std::make_pair(d[i].child, size_t(0)));
        if (it == blockStarts.end() || it->first != d[i].child) throw CorruptIndex(COMMON_LINE_TAG);
        const size_t k = static_cast<size_t>(it - blockStarts.begin());
        if (entered[k] != 0) throw CorruptIndex(COMMON_LINE_TAG);
        entered[k] = 1;
        i = it->second;
      }
      visit(i);
      bool done = false;
      for (;;) {
        // Takes the next entry of the same node, or climbs when the node has ended. A parent entry
        // is visited on the way up, and then its own right neighbour is tried.
        if (!d[i].end && i + 1 < total && d[i + 1].oldBlock == d[i].oldBlock) {
          ++i;
          break;
        }
        if (parents.empty()) {
          done = true;
          break;
        }
        i = parents.back();
        parents.pop_back();
        visit(i);
      }
      if (done) break;
    }
    // Entries never reached belong to blocks no parent points to, which is damage as well.
    if (visited != total) throw CorruptIndex(COMMON_LINE_TAG);
  }

  // The kept entries in key order, all at the lowest level.
  std::stable_sort(d.begin(), d.end(), [](const Descriptor& x, const Descriptor& y) { return x.order < y.order; });
  size_t kept = 0;
  while (kept < d.size() && d[kept].order != kNone) ++kept;
  std::vector<Descriptor> keptEntries(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(kept));
  for (Descriptor& x : keptEntries) x.level = 0;

  // Plan the levels: fewest nodes first, then the least moved up.
  const uint32_t U = (B - 40 - 2 * (B / 512) - 2) & ~7u;
  uint32_t rootLevel = 0;
  uint32_t newBlocks = 0;
  std::vector<uint64_t> cost;
  std::vector<uint32_t> back;
  for (uint32_t L = 0;; ++L) {
    std::vector<size_t> at;
    for (size_t i = 0; i < keptEntries.size(); ++i)
      if (keptEntries[i].level == L) at.push_back(i);
    // Size of the end marker: 16 bytes in a leaf, 24 above it, where it carries a child VCN too.
    // Real entries above the leaves grow by the same 8 bytes.
    const uint64_t E = L == 0 ? 16 : 24;
    auto sizeOf = [&](size_t n) -> uint64_t { return keptEntries[at[n]].keptLength + (L > 0 ? 8u : 0u); };
    // Happens with no kept entries at all, or when the level below fitted one block but not the
    // record. The root then holds just an end marker.
    if (at.empty()) {
      rootLevel = L;
      break;
    }
    for (size_t n = 0; n < at.size(); ++n)
      if (sizeOf(n) + E > U) throw CorruptIndex(COMMON_LINE_TAG);
    uint64_t S = E;
    size_t n = 0;
    cost.assign(at.size(), 0);
    back.assign(at.size(), 0);
    for (; n < at.size(); ++n) {
      S += sizeOf(n);
      if (S > U) break;
    }
    if (n == at.size()) {
      // The 32 bytes are the root's fixed fields and its node header, 16 each. If the level does
      // not fit, it becomes a single block and the next round finds an empty level above it.
      if (R >= S + 32) {
        rootLevel = L;
        break;
      }
      ++newBlocks;
      continue;
    }
    // cost[n] is the cheapest packing of entries 0 to n, and 0 while they fit one node. Otherwise
    // entry j moves up as separator, j + 1 to n form the last node, and cost[j - 1] covers the
    // rest. The high 32 bits count separators and the low ones sum their bytes. With 100 leaf
    // entries of 112 bytes and U = 4032, a node takes 35, so entries 35 and 71 move up and leave
    // nodes of 35, 35 and 28.
    for (; n < at.size(); ++n) {
      cost[n] = kNoPlan;
      uint64_t node = E;
      for (size_t j = n; j-- > 1;) {
        node += sizeOf(j + 1);
        if (node > U) break;
        if (cost[j - 1] == kNoPlan) continue;
        const uint64_t c = cost[j - 1] + (1ull << 32) + sizeOf(j);
        if (c < cost[n]) {
          cost[n] = c;
          back[n] = static_cast<uint32_t>(j);
        }
      }
    }
    if (cost[at.size() - 1] == kNoPlan) throw CorruptIndex(COMMON_LINE_TAG);
    uint32_t separators = 0;
    // Follows the chosen separators from right to left. 0 can mean "one node" because a separator
    // index is at least 1.
    for (size_t j = back[at.size() - 1]; j != 0; j = back[j - 1]) {
      keptEntries[at[j]].level = L + 1;
      ++separators;
    }
    newBlocks += separators + 1;
  }

  // The new tree in key order: every entry behind the end markers of the
  // nodes below it that close on its left.
  std::vector<Descriptor> tree;
  tree.reserve(keptEntries.size() + newBlocks + 1);
  auto endMarker = [](uint32_t level) {
    Descriptor m;
    m.end = true;
    m.level = level;
    m.child = kNone;
    return m;
  };
  for (const Descriptor& x : keptEntries) {
    // A separator of level 2 ends both the leaf and the level 1 node on its left, so two markers
    // come before it.
    for (uint32_t l = 0; l < x.level; ++l) tree.push_back(endMarker(l));
    tree.push_back(x);
  }
  for (uint32_t l = 0; l <= rootLevel; ++l) tree.push_back(endMarker(l));
  if (tree.size() > total) ThrowInternal(COMMON_LINE_TAG, "Internal error: index increased in size");
  if (tree.size() != keptEntries.size() + newBlocks + 1)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: index size miscalculated");

  // Blocks numbered level by level from the top, left to right.
  uint32_t key = 0;
  for (Descriptor& x : tree)
    if (x.level == rootLevel) {
      x.key = key++;
      x.child = kNone;
      x.block = kRoot;
    }
  uint32_t blockNumber = 0;
  // Each entry of level l + 1, its end marker included, closes one child node, and everything of
  // level l met before it belongs to that node. Counting up at the parent thus numbers children
  // and links them in one pass. Sorting by key afterwards makes each node a contiguous run.
  for (uint32_t l = rootLevel; l-- > 0;) {
    for (Descriptor& x : tree) {
      if (x.level == l) {
        x.key = key++;
        x.child = kNone;
        x.block = blockNumber;
      } else if (x.level == l + 1) {
        x.child = blockNumber++;
      }
    }
  }
  if (blockNumber != newBlocks) ThrowInternal(COMMON_LINE_TAG, "Internal error: index size miscalculated");
  std::sort(tree.begin(), tree.end(), [](const Descriptor& x, const Descriptor& y) { return x.key < y.key; });

  // Where the new blocks go and how far writing lags behind building.
  StoredRunlist runs;
  uint32_t oldBlocks = 0;
  uint32_t lag = 0;
  Bitmap newBitmap;
  std::vector<uint32_t> vcnOf(newBlocks, 0);
  if (large) {
    const uint64_t size = LoadRunlist(runs, set, type::kIndexAllocation, name, nameLength, &ThrowCorruptIndex);
    if (size == 0 || size % B != 0 || size / B > 0xFFFFFFFFull) throw CorruptIndex(COMMON_LINE_TAG);
    oldBlocks = static_cast<uint32_t>(size / B);
    if (oldBlocks < newBlocks) ThrowInternal(COMMON_LINE_TAG, "Internal error: index buffers exceed index allocation size");
    // need[p] is the last new block that still takes an entry from old block p; position p may be
    // overwritten only once that block has been built.
    std::vector<uint32_t> need(oldBlocks, 0);
    for (const Descriptor& x : tree) {
      if (x.end || x.oldBlock == kRoot) continue;
      const uint32_t p = x.oldBlock / step;
      if (p >= oldBlocks) ThrowInternal(COMMON_LINE_TAG, "Internal error: index buffer vcn out of range");
      // The root is built before any block.
      if (x.block != kRoot) need[p] = std::max(need[p], x.block);
    }
    std::vector<uint32_t> sorted(need);
    std::sort(sorted.begin(), sorted.end());
    // Block k is written after block k + lag is built, so at least k + 1 positions must be free by
    // then. For need {2, 2, 0}, sorted as 0, 2, 2, the lag is 1: block 0 goes to position 2, block
    // 1 to position 0 and block 2 to position 1.
    for (uint32_t i = 0; i < oldBlocks; ++i)
      if (sorted[i] > i) lag = std::max(lag, sorted[i] - i);
    std::vector<uint32_t> byNeed(oldBlocks);
    for (uint32_t p = 0; p < oldBlocks; ++p) byNeed[p] = p;
    std::stable_sort(byNeed.begin(), byNeed.end(), [&](uint32_t x, uint32_t y) { return need[x] < need[y]; });
    newBitmap.Reset(oldBlocks);
    // A min-heap, so each block takes the lowest position that is free in time.
    std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> ready;
    size_t cursor = 0;
    for (uint32_t k = 0; k < newBlocks; ++k) {
      while (cursor < byNeed.size() && need[byNeed[cursor]] <= static_cast<uint64_t>(k) + lag) ready.push(byNeed[cursor++]);
      if (ready.empty()) ThrowInternal(COMMON_LINE_TAG, "Internal error: failed to allocate index buffer");
      const uint32_t p = ready.top();
      ready.pop();
      vcnOf[k] = p * step;
      newBitmap.Set(p, true);
    }
    for (Descriptor& x : tree) {
      if (x.block != kRoot) x.block = vcnOf[x.block];
      if (x.child != kNone) x.child = vcnOf[x.child];
    }
  } else if (newBlocks != 0) {
    ThrowInternal(COMMON_LINE_TAG, "Internal error: index increased in size");
  }

  // Old blocks that get no successor are counted as copied, less the root, which is no block.
  const uint32_t oldInUse = walk.nodeCount - 1;
  if (oldInUse > newBlocks) copiedSectors_ += static_cast<uint64_t>(oldInUse - newBlocks) * b;

  // Build each node from its kept entries and write the blocks behind.
  Buffer buffer;
  // lag + 1 slots form a ring for blocks waiting or being built; the last slot caches the old
  // block read most recently.
  AllocateAlignedBuffer(buffer, static_cast<size_t>(lag + 2) * B, sectorSize_);
  uint8_t* readSlot = buffer.data + static_cast<size_t>(lag + 1) * B;
  uint32_t readBlock = kRoot;
  std::vector<uint8_t> rootImage(std::max<uint32_t>(B, static_cast<uint32_t>(savedRoot.size())) + 64, 0);
  std::deque<std::pair<uint32_t, uint32_t>> waiting;  // slot, VCN
  uint32_t slot = 0;
  const uint8_t* oldRootHeader = rootValue + ir::kHeader;
  // Steps over entries by their lengths. Reaching the end marker means the node differs from what
  // the traversal saw.
  auto findEntry = [&](const uint8_t* header, uint32_t position) {
    const uint8_t* e = header + GetLE32(header + ih::kEntriesOffset);
    for (uint32_t n = 0; n < position; ++n) {
      if (IsLastEntry(e)) ThrowInternal(COMMON_LINE_TAG, "Internal error: index record not found");
      e += GetLE16(e + ie::kLength);
    }
    if (IsLastEntry(e)) ThrowInternal(COMMON_LINE_TAG, "Internal error: index record not found");
    return e;
  };
  uint32_t rootIndexLength = 0;
  for (size_t g = 0; g < tree.size();) {
    const uint32_t block = tree[g].block;
    const bool isRoot = block == kRoot;
    uint8_t* out = isRoot ? rootImage.data() : buffer.data + static_cast<size_t>(slot) * B;
    const uint32_t capacity = isRoot ? static_cast<uint32_t>(rootImage.size()) : B;
    std::memset(out, 0, capacity);
    uint8_t* header = out;
    if (!isRoot) {
      const uint32_t count = B / kFixupBlock + 1;
      PutLE32(out + indx::kMagic, indx::kMagicValue);
      PutLE16(out + indx::kUsaOffset, indx::kSmallestUsaOffset);
      PutLE16(out + indx::kUsaCount, static_cast<uint16_t>(count));
      PutLE64(out + indx::kVcn, block);
      header = out + indx::kHeader;
      // Entries start behind the 16-byte node header and the fixup array, rounded up to 8: for
      // 4096-byte blocks count is 9, so 16 + 18 = 34 becomes 40.
      const uint32_t entries = (2 * count + 23) & ~7u;
      PutLE32(header + ih::kEntriesOffset, entries);
      PutLE32(header + ih::kIndexLength, entries);
      PutLE32(header + ih::kAllocatedLength, B - indx::kHeader);
    } else {
      PutLE32(header + ih::kEntriesOffset, ih::kSize);
      PutLE32(header + ih::kIndexLength, ih::kSize);
    }
    // All entries of a node share one level, so the first tells whether the node has children.
    const bool childFlag = tree[g].child != kNone;
    if (childFlag) PutLE32(header + ih::kFlags, ih::kLargeIndex);
    uint32_t length = GetLE32(header + ih::kIndexLength);
    const uint32_t limit = isRoot ? capacity : B - indx::kHeader;
    for (; g < tree.size() && tree[g].block == block; ++g) {
      const Descriptor& x = tree[g];
      uint8_t* e = header + length;
      uint32_t entryLength;
      if (x.end) {
        entryLength = ie::kSmallest;
        if (length + entryLength + 8 > limit) ThrowInternal(COMMON_LINE_TAG, "Internal error: index buffer overrun");
        PutLE16(e + ie::kLength, ie::kSmallest);
        PutLE32(e + ie::kFlags, ie::kLast);
      } else {
        const uint8_t* source;
        if (x.oldBlock == kRoot) {
          source = findEntry(oldRootHeader, x.position);
        } else {
          if (readBlock != x.oldBlock) {
            // The cached number is dropped before the read, so a failed read or check cannot leave
            // it naming contents that are not there.
            readBlock = kRoot;
            ReadRunSectors(readSlot, runs, static_cast<uint64_t>(x.oldBlock / step) * b, b);
            CheckIndexBlock(readSlot, x.oldBlock, B, step);
            CheckIndexHeader(readSlot + indx::kHeader, B - indx::kHeader, step);
            readBlock = x.oldBlock;
          }
          source = findEntry(readSlot + indx::kHeader, x.position);
        }
        const uint32_t sourceLength = GetLE16(source + ie::kLength) - (HasChild(source) ? 8u : 0u);
        if (sourceLength != x.keptLength) ThrowInternal(COMMON_LINE_TAG, "Internal error: index record size mismatch");
        entryLength = x.keptLength;
        if (length + entryLength + 8 > limit) ThrowInternal(COMMON_LINE_TAG, "Internal error: index buffer overrun");
        std::memcpy(e, source, entryLength);
        // The copy leaves out the old child VCN, so flag and length must say so too; the new
        // child, if any, is added below.
        PutLE32(e + ie::kFlags, GetLE32(e + ie::kFlags) & ~ie::kHasChild);
        PutLE16(e + ie::kLength, static_cast<uint16_t>(entryLength));
      }
      if (x.child != kNone) {
        PutLE64(e + entryLength, x.child);
        PutLE32(e + ie::kFlags, GetLE32(e + ie::kFlags) | ie::kHasChild);
        entryLength += 8;
        PutLE16(e + ie::kLength, static_cast<uint16_t>(entryLength));
      }
      length += entryLength;
      if (length > limit) ThrowInternal(COMMON_LINE_TAG, "Internal error: index buffer overrun");
    }
    PutLE32(header + ih::kIndexLength, length);
    if (isRoot) {
      PutLE32(header + ih::kAllocatedLength, length);
      rootIndexLength = length;
      continue;
    }
    PrepareFixups(out);
    waiting.emplace_back(slot, block);
    slot = (slot + 1) % (lag + 1);
    // Once lag blocks wait behind the one just built, the oldest goes out. This is the delay the
    // positions were chosen for; writing earlier could destroy entries still to be read.
    if (waiting.size() > lag) {
      const auto oldest = waiting.front();
      waiting.pop_front();
      WriteRunSectors(buffer.data + static_cast<size_t>(oldest.first) * B, runs,
                      static_cast<uint64_t>(oldest.second / step) * b, b);
      UpdateProgress();
    }
  }
  while (!waiting.empty()) {
    const auto oldest = waiting.front();
    waiting.pop_front();
    WriteRunSectors(buffer.data + static_cast<size_t>(oldest.first) * B, runs,
                    static_cast<uint64_t>(oldest.second / step) * b, b);
    UpdateProgress();
  }

  // One bit per block position; bits past the last block are cleared by the fill of 0.
  if (large) WriteBitmapAttribute(newBitmap, 0, set, type::kBitmap, name, nameLength, &ThrowCorruptIndex);

  holder = nullptr;
  // The root is looked up afresh, since the set has been used by the traversal, the runlist load
  // and the bitmap writer in between.
  uint8_t* fresh = set.FindAttr(holder, type::kIndexRoot, 0, name, nameLength);
  if (fresh == nullptr || IsNonResident(fresh)) ThrowInternal(COMMON_LINE_TAG, "Internal error: index root disappeared");
  const uint32_t valueOffset = GetLE16(fresh + attr::kValueOffset);
  // The fixed fields in front of the node header stay as they are; only what follows is replaced.
  // Two 120-byte separators and a 24-byte marker give 16 + 264 = 280, and a value of 296.
  const uint32_t valueLength = kRootFields + rootIndexLength;
  fresh = holder->ResizeAttr(fresh, valueOffset + valueLength, false);
  PutLE32(fresh + attr::kValueLength, valueLength);
  std::memcpy(fresh + valueOffset + kRootFields, rootImage.data(), rootIndexLength);
  holder->Save();
  UpdateProgress();
}

// Stores a bitmap as the value of an existing attribute, which keeps its size; room beyond the
// bitmap is filled with `fill`. The error routine has to throw, because the code after it goes on
// as if the check had passed.
void NTFSProcessor::WriteBitmapAttribute(const Bitmap& bitmap, uint8_t fill, AttrSet& set, uint32_t attributeType,
                                         const char16_t* name, uint32_t nameLength, ErrorRoutine error) {
  const uint32_t bits = bitmap.BitCount();
  const uint32_t bytes = (bits + 7) / 8;
  auto byteAt = [&](uint64_t i) -> uint8_t {
    if (i >= bytes) return fill;
    uint8_t v = bitmap.Bytes()[i];
    // The last byte may be shared: with 10 bits and a fill of 0xFF, the low two bits of byte 1
    // come from the bitmap and the upper six are set.
    if (i == bytes - 1 && (bits & 7) != 0) {
      const uint8_t low = static_cast<uint8_t>((1u << (bits & 7)) - 1);
      v = static_cast<uint8_t>((v & low) | (fill & ~low));
    }
    return v;
  };
  FileRecord* holder = nullptr;
  uint8_t* a = set.FindAttr(holder, attributeType, 0, name, nameLength);
  if (a == nullptr) error();
  if (!IsNonResident(a)) {
    const uint32_t length = AttributeValueLength(a);
    if (length < bytes) error();
    uint8_t* v = const_cast<uint8_t*>(AttributeValue(a));
    for (uint32_t i = 0; i < length; ++i) v[i] = byteAt(i);
    holder->Save();
    return;
  }
  StoredRunlist runs;
  const uint64_t size = LoadRunlist(runs, set, attributeType, name, nameLength, error);
  if (size < bytes) error();
  const uint32_t clusterBytes = ClusterBytes();
  const uint32_t totalClusters = runs.EndVcn();
  // At most 4 MiB at a time but never less than one cluster, which also keeps the loop step above
  // zero.
  const uint32_t chunk = std::max<uint32_t>(1, std::min(totalClusters, kChunkBytes / clusterBytes));
  Buffer buffer;
  AllocateAlignedBuffer(buffer, static_cast<size_t>(chunk) * clusterBytes, sectorSize_);
  for (uint32_t c = 0; c < totalClusters; c += chunk) {
    const uint32_t n = std::min(chunk, totalClusters - c);
    const uint64_t firstByte = static_cast<uint64_t>(c) * clusterBytes;
    const size_t span = static_cast<size_t>(n) * clusterBytes;
    // Whole chunks inside the bitmap are copied directly; any chunk touching the fill goes byte by
    // byte.
    if (firstByte + span <= bytes && (bits & 7) == 0) {
      std::memcpy(buffer.data, bitmap.Bytes() + firstByte, span);
    } else {
      for (size_t i = 0; i < span; ++i) buffer.data[i] = byteAt(firstByte + i);
    }
    WriteRunSectors(buffer.data, runs, static_cast<uint64_t>(c) * sectorsPerBlock_, n * sectorsPerBlock_);
  }
}

}  // namespace resizer
