/*
 * Reads, searches and changes the cluster chains of a FAT volume. Callers work in runs: GetRun
 * starts at run.next, reports the clusters from first up to but not including end, and leaves in
 * next the entry value from which the following call goes on; FindFreeRun takes next as a hint in
 * the same way. The 12-bit handler loads its table once and keeps it, while the 16- and 32-bit one
 * moves a small window and asks a balanced tree of sector numbers which sectors it can answer for
 * without reading.
 */
#include "fsdrivers/fat/fat_table.h"

#include <algorithm>
#include <cmath>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace {

// Fewer nodes than this under a node whose deepest new leaf is `height`
// below it means the subtree has grown too tall: about 1.5^height.
uint64_t SizeBound(uint32_t height) {
  // 1.5^100 is about 4e17 and still fits 64 bits; greater heights stop here, before the power can
  // outgrow the cast. Rounding is upward, so height 3 gives ceil(3.375) = 4.
  if (height > 100) return UINT64_MAX;
  return static_cast<uint64_t>(std::ceil(std::pow(1.5, static_cast<double>(height))));
}

}  // namespace

// ---- FAT12

FAT12Handler::FAT12Handler(FATDriver& driver) : driver_(driver) {}

FAT12Handler::~FAT12Handler() { table_.Reset(); }

// Every public method calls this first, because Entry reads the block without loading it.
void FAT12Handler::Load() {
  if (loaded_) return;
  // The last cluster is n + 1 and its entry ends in byte (3n + 5) / 2. With 2,847 clusters and
  // 512-byte sectors that is byte 4,273, in the ninth sector.
  const uint64_t n = driver_.ClusterCount();
  const uint64_t s = driver_.SectorSize();
  // Never past this copy's own sectors: the block is written back whole.
  const uint64_t sectors = std::min<uint64_t>(((3 * n + 5) / 2) / s + 1, driver_.SectorsPerFat());
  table_ = driver_.GetBlock(driver_.FatStart(), sectors, false);
  bytes_ = sectors * s;
  loaded_ = true;
}

// Two entries share three bytes: cluster 2 is the low 12 bits of the pair at byte 3, cluster 3 the
// high 12 bits of the pair at byte 4. An entry past the loaded bytes reads as 0xFFF, neither free
// nor a valid next cluster, so walks end and searches pass on.
uint32_t FAT12Handler::Entry(uint32_t cluster) const {
  const uint64_t offset = static_cast<uint64_t>(cluster) * 3 / 2;
  if (offset + 2 > bytes_) return 0xFFF;
  const uint16_t pair = Common::GetLE16(table_.Data() + offset);
  return (cluster & 1) ? pair >> 4 : pair & 0xFFF;
}

bool FAT12Handler::GetRun(FATDriver::ClusterRun& run) {
  Load();
  const uint32_t n = driver_.ClusterCount();
  uint32_t c = run.next;
  // The subtraction is unsigned: 0 and 1 wrap to huge values, so this one test refuses them along
  // with numbers past the last cluster, n + 1. End-of-chain marks are refused here too, which is
  // how a walk finishes.
  if (c - 2 >= n) return false;
  run.first = c;
  for (;;) {
    const uint32_t e = Entry(c);
    // For the chain 5, 6, 7, 20 the walk stops at 7 and gives first 5, end 8, next 20.
    if (e != c + 1) {
      run.end = c + 1;
      run.next = e;
      return true;
    }
    if (e - 2 >= n) {
      run.end = run.next = e;
      return true;
    }
    c = e;
  }
}

bool FAT12Handler::FindFreeRun(FATDriver::ClusterRun& run) {
  Load();
  const uint32_t n = driver_.ClusterCount();
  const uint32_t top = n + 2;
  // The clusters still to be examined. The search starts at the hint, wraps to cluster 2 at the
  // top and gives up once n of them were seen, so a full table cannot loop forever.
  uint32_t left = n;
  uint32_t h = run.next;
  for (;;) {
    if (h >= top) h = 2;
    const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(h) + left, top));
    uint32_t c = h;
    while (c < limit && Entry(c) != 0) ++c;
    if (c == limit) {
      left -= limit - h;
      if (left == 0) return false;
      h = limit;
      continue;
    }
    run.first = c;
    uint32_t j = c + 1;
    while (j < top && Entry(j) == 0) ++j;
    if (j < top) {
      run.end = j;
      // Entry j was just seen to be in use, so the next search can start behind it.
      run.next = j + 1;
    } else {
      run.end = run.next = top;
    }
    return true;
  }
}

void FAT12Handler::SetEntry(uint32_t cluster, uint32_t value) {
  Load();
  const uint64_t offset = static_cast<uint64_t>(cluster) * 3 / 2;
  if (cluster - 2 >= driver_.ClusterCount() || offset + 2 > bytes_)
    throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  driver_.MarkFatBlockDirty(table_);
  uint8_t* at = table_.Data() + offset;
  // The 16-bit pair also holds four bits of a neighbouring entry: the low four for an odd cluster,
  // the high four for an even one. They are kept as read.
  const uint16_t pair = Common::GetLE16(at);
  const uint16_t v = static_cast<uint16_t>(value & 0xFFF);
  Common::PutLE16(at, (cluster & 1) ? static_cast<uint16_t>((pair & 0x000F) | (v << 4))
                                    : static_cast<uint16_t>((pair & 0xF000) | v));
}

uint32_t FAT12Handler::CountFree() {
  Load();
  const uint32_t n = driver_.ClusterCount();
  uint32_t count = 0;
  for (uint32_t c = 2; c - 2 < n; ++c) count += Entry(c) == 0 ? 1 : 0;
  return count;
}

// ---- the contiguous-sector set

ContiguousSectorSet::ContiguousSectorSet() : tree_{nullptr, 0, 0} {}

ContiguousSectorSet::~ContiguousSectorSet() = default;

bool ContiguousSectorSet::Contains(uint32_t sector) const {
  const Common::ScapegoatNode* node = tree_.root;
  while (node) {
    // The cast holds because links is the first member of Node, so both share one address.
    const uint32_t key = reinterpret_cast<const Node*>(node)->sector;
    if (sector == key) return true;
    node = sector < key ? node->left : node->right;
  }
  return false;
}

// Takes a removed node if there is one, else the next of the current pool. poolUsed_ starts at
// kPoolNodes, so the first call allocates a pool. Pools are separate arrays, so nodes keep their
// addresses when the vector grows; a reused node still holds old links, which Insert overwrites.
ContiguousSectorSet::Node* ContiguousSectorSet::NewNode() {
  if (freeList_) {
    Common::ScapegoatNode* reused = freeList_;
    freeList_ = reused->left;
    return reinterpret_cast<Node*>(reused);
  }
  if (poolUsed_ == kPoolNodes) {
    pools_.emplace_back(new Node[kPoolNodes]);
    poolUsed_ = 0;
  }
  return &pools_.back()[poolUsed_++];
}

// Adds a sector, or does nothing if it is present. The links followed on the way down are kept,
// since nodes have no parent pointer and a rebuilt subtree must be hung back where it was.
void ContiguousSectorSet::Insert(uint32_t sector) {
  std::vector<Common::ScapegoatNode**> path;
  Common::ScapegoatNode** link = &tree_.root;
  while (*link) {
    const uint32_t key = reinterpret_cast<Node*>(*link)->sector;
    if (sector == key) return;
    path.push_back(link);
    link = sector < key ? &(*link)->left : &(*link)->right;
  }
  Node* node = NewNode();
  node->links.left = node->links.right = nullptr;
  node->sector = sector;
  *link = &node->links;
  ++tree_.size;
  tree_.largest = std::max(tree_.largest, tree_.size);
  const uint32_t depth = static_cast<uint32_t>(path.size());
  // Sectors 1 to 5 inserted in order put 5 at depth 4 with size 5, below SizeBound(4) = 6. Going
  // up, the subtree sizes 2, 3 and 4 meet their bounds of 2, 3 and 4, so it is the root that gets
  // rebuilt.
  if (tree_.size >= SizeBound(depth)) return;
  // Up the path: the first ancestor too small for its height is rebuilt.
  uint32_t below = 1;
  Common::ScapegoatNode* child = *link;
  for (uint32_t i = depth; i-- > 0;) {
    Common::ScapegoatNode* parent = *path[i];
    Common::ScapegoatNode* sibling = parent->left == child ? parent->right : parent->left;
    const uint32_t size = below + 1 + Common::ScapegoatTreeCount(sibling);
    if (size < SizeBound(depth - i)) {
      Common::ScapegoatTree sub{parent, size, size};
      Common::ScapegoatTreeRebalance(sub, size);
      *path[i] = sub.root;
      return;
    }
    below = size;
    child = parent;
  }
  Common::ScapegoatTreeRebalance(tree_, tree_.size);
  tree_.largest = tree_.size;
}

void ContiguousSectorSet::Remove(uint32_t sector) {
  Common::ScapegoatNode** link = &tree_.root;
  while (*link) {
    const uint32_t key = reinterpret_cast<Node*>(*link)->sector;
    if (sector == key) {
      Common::ScapegoatNode* node = *link;
      Common::ScapegoatTreeRemove(tree_, link);
      // Only after the tree has let go of the node may its left link serve the free list.
      node->left = freeList_;
      freeList_ = node;
      return;
    }
    link = sector < key ? &(*link)->left : &(*link)->right;
  }
}

// ---- FAT16 and FAT32

namespace {

// The mask sets the width, not T: unsigned long takes 8 bytes on some platforms, while a FAT32
// entry always takes 4.
template <unsigned long Mask>
constexpr uint32_t EntryBytes() {
  return Mask > 0xFFFFul ? 4 : 2;
}

}  // namespace

template <typename T, unsigned long Mask>
FATXXHandler<T, Mask>::FATXXHandler(FATDriver& driver)
    : driver_(driver), perSector_(driver.SectorSize() / EntryBytes<Mask>()) {}

template <typename T, unsigned long Mask>
FATXXHandler<T, Mask>::~FATXXHandler() {
  window_.Reset();
}

// The pointer is good only until a call for a sector outside the window. With the FAT at sector 6,
// FAT sector 0 loads volume sectors 6 and 7, and FAT sector 2 loads 8 to 15, cut at the end of the
// FAT.
template <typename T, unsigned long Mask>
uint8_t* FATXXHandler<T, Mask>::Sector(uint32_t s) {
  const uint64_t f = driver_.FatStart();
  const uint64_t a = f + s;
  // The window follows the volume's numbering, so copies of it line up.
  const uint64_t b = a / 8 * 8;
  const uint64_t start = std::max(b, f);
  const uint64_t end = std::min(b + 8, f + driver_.SectorsPerFat());
  if (a >= end) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  if (static_cast<int64_t>(start) != windowFirst_) {
    window_.Reset();
    // Cleared before the load, so that a GetBlock that throws leaves no claim to a window that is
    // not there.
    windowFirst_ = -1;
    window_ = driver_.GetBlock(start, end - start, false);
    windowFirst_ = static_cast<int64_t>(start);
  }
  return window_.Data() + (a - start) * driver_.SectorSize();
}

template <typename T, unsigned long Mask>
uint32_t FATXXHandler<T, Mask>::EntryAt(const uint8_t* sector, uint32_t index) const {
  if (EntryBytes<Mask>() == 2) return Common::GetLE16(sector + index * 2);
  return Common::GetLE32(sector + index * 4) & static_cast<uint32_t>(Mask);
}

template <typename T, unsigned long Mask>
bool FATXXHandler<T, Mask>::GetRun(FATDriver::ClusterRun& run) {
  const uint32_t n = driver_.ClusterCount();
  const uint32_t e = perSector_;
  uint32_t c = run.next;
  if (c - 2 >= n) return false;
  run.first = c;
  const uint32_t s = c / e;
  const uint32_t p = c % e;
  if (contiguous_.Contains(s)) {
    // With 256 entries a sector, cluster 300 is entry 44 of sector 1, so the run reaches 512. A
    // run stops at the sector's edge even where the chain goes straight on; next then equals end.
    run.end = run.next = c + (e - p);
    return true;
  }
  const uint8_t* sector = Sector(s);
  uint32_t value = EntryAt(sector, p);
  while (value == c + 1 && value - 2 < n && value / e == s) {
    c = value;
    value = EntryAt(sector, c % e);
  }
  run.end = c + 1;
  run.next = value;
  if (p == 0 && run.next - run.first == e) contiguous_.Insert(s);
  return true;
}

template <typename T, unsigned long Mask>
bool FATXXHandler<T, Mask>::FindFreeRun(FATDriver::ClusterRun& run) {
  const uint32_t n = driver_.ClusterCount();
  const uint32_t e = perSector_;
  const uint32_t top = n + 2;
  uint32_t left = n;
  uint32_t h = run.next;
  for (;;) {
    if (h >= top) h = 2;
    const uint32_t s = h / e;
    const uint32_t p = h % e;
    const uint32_t span = std::min(e - p, top - h);
    const uint32_t k = std::min(span, left);
    // Stays at k for a sector in the set, which counts as having no free entry and is passed over
    // whole.
    uint32_t i = k;
    if (!contiguous_.Contains(s)) {
      const uint8_t* sector = Sector(s);
      for (i = 0; i < k && EntryAt(sector, p + i) != 0; ++i) {
      }
      if (i < k) {
        run.first = h + i;
        uint32_t j = i + 1;
        while (j < span && EntryAt(sector, p + j) == 0) ++j;
        if (j < span) {
          run.end = h + j;
          // Used entries behind the run are skipped as well, but only within this sector, so next
          // is a free cluster or the start of the following sector.
          uint32_t z = j + 1;
          while (z < span && EntryAt(sector, p + z) != 0) ++z;
          run.next = h + z;
        } else {
          run.end = run.next = h + span;
        }
        return true;
      }
    }
    h += k;
    left -= k;
    if (left == 0) return false;
  }
}

template <typename T, unsigned long Mask>
void FATXXHandler<T, Mask>::SetEntry(uint32_t cluster, uint32_t value) {
  if (cluster - 2 >= driver_.ClusterCount()) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  const uint32_t s = cluster / perSector_;
  uint8_t* sector = Sector(s);
  // Must go with any change: a sector left in the set would be reported as unbroken by GetRun and
  // passed over by FindFreeRun and CountFree.
  contiguous_.Remove(s);
  driver_.MarkFatBlockDirty(window_);
  const uint32_t index = cluster % perSector_;
  if (EntryBytes<Mask>() == 2)
    Common::PutLE16(sector + index * 2, static_cast<uint16_t>(value & Mask));
  else
    Common::PutLE32(sector + index * 4, value & static_cast<uint32_t>(Mask));
}

template <typename T, unsigned long Mask>
uint32_t FATXXHandler<T, Mask>::CountFree() {
  const uint32_t n = driver_.ClusterCount();
  const uint32_t e = perSector_;
  const uint32_t last = n + 1;
  uint32_t count = 0;
  for (uint32_t s = 2 / e; s <= last / e; ++s) {
    if (contiguous_.Contains(s)) continue;
    const uint8_t* sector = Sector(s);
    // Entries 0 and 1 stand for no cluster, so counting starts at cluster 2 and ends at n + 1,
    // which may lie in the middle of the last sector.
    const uint32_t from = s == 2 / e ? 2 % e : 0;
    const uint32_t to = s == last / e ? last % e : e - 1;
    for (uint32_t i = from; i <= to; ++i) count += EntryAt(sector, i) == 0 ? 1 : 0;
  }
  return count;
}

// The header declares these two instantiations extern, so the member definitions can stay in this
// file.
template class FATXXHandler<unsigned short, 65535ul>;
template class FATXXHandler<unsigned long, 268435455ul>;
