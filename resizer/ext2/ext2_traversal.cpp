// The walk of the directory tree that keeps what a file filter selects. It
// reads in one sweep: items wait keyed by the block they need next, and the
// next one taken is the first at or after the last block read.
#include "resizer/ext2/ext2_traversal.h"

#include <algorithm>
#include <cstring>

#include "common/crypto_library.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

namespace {

uint32_t Alignment(uint32_t sectorSize) { return std::max<uint32_t>(sectorSize, 4); }

EVP_MD_CTX* Md5Of(void* context) { return static_cast<EVP_MD_CTX*>(context); }

// Ranges are half-open, and only the last one is examined: blocks 10, 11, 9 give {9, 12}, and a
// following 20 opens {20, 21}. A repeated block is not noticed here and can end up in two ranges.
void AddToRanges(std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t block) {
  if (!ranges.empty()) {
    auto& last = ranges.back();
    if (last.second == block) {
      ++last.second;
      return;
    }
    if (last.first != 0 && last.first - 1 == block) {
      --last.first;
      return;
    }
  }
  ranges.emplace_back(block, block + 1);
}

// The block count takes in the attribute block, so an inode with attributes has data only from a
// count of 2.
bool HasDataBlocks(const Ext2fsProcessor& p, const uint8_t* inode) {
  return p.GetInodeBlockCount(inode) > (p.GetInodeFileAcl(inode) != 0 ? 1u : 0u);
}

}  // namespace

// The digest visitors.

Ext2fsProcessor::IncrementalHashInodeProcessorBase::IncrementalHashInodeProcessorBase(Ext2fsProcessor& processor,
                                                                                      uint32_t index,
                                                                                      uint32_t bitmapState,
                                                                                      const uint8_t* inode)
    : InodeProcessor(processor, index, bitmapState != 0 ? 1u : 0u, inode) {
  Common::RequireCryptoLibrary(COMMON_LINE_TAG, kInternalErrorCode, "Internal error: MD5 failed");
  EVP_MD_CTX* context = Common::Crypto::MdCtxNew();
  if (context == nullptr) throw NotEnoughMemory(COMMON_LINE_TAG);
  md5 = context;
  if (Common::Crypto::DigestInitEx(context, Common::Crypto::Md5(), nullptr) != 1)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: MD5 failed");
  const uint16_t type = InodeType(inode);
  collectMetadata = this->bitmapState == kInUse && processor.metadataRead_.BitCount() != 0 &&
                            (type == inode::kDirectory || type == inode::kSymlink || index == processor.journalInodeIndex_)
                        ? 1
                        : 0;
}

Ext2fsProcessor::IncrementalHashInodeProcessorBase::~IncrementalHashInodeProcessorBase() {
  Common::Crypto::MdCtxFree(Md5Of(md5));
}

// Digests the inode record ahead of its blocks, so a change of size or owner shows even when the
// blocks stay the same.
void Ext2fsProcessor::IncrementalHashInodeProcessorBase::BeginInode(const uint8_t* raw, uint32_t inodeSize) {
  // The access time changes on every read; it says nothing of the content.
  std::vector<uint8_t> copy(raw, raw + inodeSize);
  processor.ClearInodeAccessTime(copy.data());
  if (Common::Crypto::DigestUpdate(Md5Of(md5), copy.data(), copy.size()) != 1)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: MD5 failed");
  Bitmap& metadata = processor.metadataRead_;
  if (bitmapState == kInUse && metadata.BitCount() != 0) {
    const uint32_t table = processor.InodeTableBlockOf(index);
    if (table < metadata.BitCount()) metadata.Set(table, true);
  }
}

// Bytes go into the digest when contents are given; otherwise just the block number is kept in
// ranges. A block outside the bitmap or already set in usedBlocks_ throws. Nothing is claimed
// here: the digest run claims in its override, the tree walk later in IncludeBlocks.
uint32_t Ext2fsProcessor::IncrementalHashInodeProcessorBase::ProcessBlock(uint32_t block, const uint8_t* contents) {
  Ext2fsProcessor& p = processor;
  if (block >= p.usedBlocks_.BitCount() || p.usedBlocks_.Test(block)) throw InvalidBlockList(COMMON_LINE_TAG);
  if (contents != nullptr && Common::Crypto::DigestUpdate(Md5Of(md5), contents, p.blockSize_) != 1)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: MD5 failed");
  AddToRanges(ranges, block);
  if (collectMetadata != 0 && (contents != nullptr || index != p.journalInodeIndex_) &&
      block < p.metadataRead_.BitCount())
    p.metadataRead_.Set(block, true);
  return 0;
}

// Blocks of an unwritten run enter neither the digest nor ranges, so this inode does not claim
// them.
uint32_t Ext2fsProcessor::IncrementalHashInodeProcessorBase::ProcessRun(uint32_t first, uint32_t count,
                                                                        uint8_t unwritten) {
  if (unwritten != 0) return 0;
  return InodeProcessor::ProcessRun(first, count, unwritten);
}

// Finalizes the MD5 context, so call it once, after the last block. Returns false and leaves
// digest untouched when no block beyond the attribute block was visited.
bool Ext2fsProcessor::IncrementalHashInodeProcessorBase::Finish(uint8_t* digest) {
  const uint32_t least = processor.GetInodeFileAcl(inode) != 0 ? 1u : 0u;
  if (visitedBlocks <= least) return false;
  unsigned int size = 0;
  if (Common::Crypto::DigestFinalEx(Md5Of(md5), digest, &size) != 1 || size != kDigestBytes)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: MD5 failed");
  return true;
}

// The base tests usedBlocks_ before the bit is set here; in the other order each block would look
// claimed twice.
uint32_t Ext2fsProcessor::IncrementalHashInodeProcessor::ProcessBlock(uint32_t block, const uint8_t* contents) {
  IncrementalHashInodeProcessorBase::ProcessBlock(block, contents);
  processor.usedBlocks_.Set(block, true);
  return 0;
}

void Ext2fsProcessor::IncrementalHashInodeProcessor::InodeStarted() {
  // An attribute block may be shared by several inodes.
  const uint32_t acl = processor.GetInodeFileAcl(inode);
  if (acl != 0 && acl < processor.usedBlocks_.BitCount()) processor.usedBlocks_.Set(acl, true);
}

// The visitor refers to the item and points into its inode bytes, so the item must stay in place
// until the visitor is done.
Ext2fsProcessor::TraverseInodeProcessor::TraverseInodeProcessor(Ext2fsProcessor& processor, TraversalItem& item)
    : IncrementalHashInodeProcessorBase(processor, item.index, kInUse, item.inode.data()), item(item) {}

uint32_t Ext2fsProcessor::TraverseInodeProcessor::ProcessBlock(uint32_t block, const uint8_t* contents) {
  IncrementalHashInodeProcessorBase::ProcessBlock(block, contents);
  const bool walked = InodeType(inode) == inode::kDirectory &&
                      (item.kind == TraversalItem::kRoot || item.kind == TraversalItem::kSubtree ||
                       item.kind == TraversalItem::kIfAnyBelow);
  // Follows the blocks that are read: those that came with contents, and the directory block about
  // to be walked. Other data blocks leave the sweep where it is.
  if (contents != nullptr || walked) processor.traversal_->position = block + 1;
  if (contents == nullptr && walked) WalkDirectoryBlock(block);
  return 0;
}

// Turns each entry of one directory block into an item that is queued or settled on the spot.
// ProcessItem later reads the two counters to learn whether a child was kept or is still
// undecided.
void Ext2fsProcessor::TraverseInodeProcessor::WalkDirectoryBlock(uint32_t block) {
  Ext2fsProcessor& p = processor;
  if (directory_.data == nullptr) AllocateAlignedBuffer(directory_, p.blockSize_, Alignment(p.sectorSize_));
  uint8_t* data = directory_.data;
  p.ReadBlocks(block, 1, data);
  // Phase 0 expects ".", phase 1 "..", and phase 2 takes ordinary entries; only logical block 0
  // starts with the first two.
  uint32_t phase = logicalBlock == 0 ? 0 : 2;
  uint32_t offset = 0;
  while (offset < p.blockSize_) {
    const uint32_t rest = p.blockSize_ - offset;
    const uint8_t* entry = data + offset;
    if (rest < dirent::kHeadSize) throw CorruptDirectory(COMMON_LINE_TAG);
    const uint32_t number = Common::GetLE32(entry + dirent::kInode);
    const uint32_t length = Common::GetLE16(entry + dirent::kRecordLength);
    const uint32_t nameLength = entry[dirent::kNameLength];
    // A length of 0 fails the first test, so offset grows on each pass and the loop ends. With the
    // 8-byte head, a 5-byte name needs 13 bytes, hence a length of at least 16.
    if (nameLength + dirent::kHeadSize > length || length > rest || length % 4 != 0 || number > p.inodesCount_)
      throw CorruptDirectory(COMMON_LINE_TAG);
    if (number != 0 && nameLength == 0) throw CorruptDirectory(COMMON_LINE_TAG);
    const uint8_t* name = entry + dirent::kName;
    offset += length;
    if (phase == 0) {
      // Numbers on disk start at 1 and indexes at 0: index 11 must appear as 12.
      if (nameLength != 1 || name[0] != '.' || number != item.index + 1) throw CorruptDirectory(COMMON_LINE_TAG);
      phase = 1;
      continue;
    }
    if (phase == 1) {
      // The directory must name as parent the one this item came from, so a stray link to it fails
      // here. The root passes because Traverse makes it its own parent.
      if (nameLength != 2 || name[0] != '.' || name[1] != '.' || number != item.parent + 1)
        throw CorruptDirectory(COMMON_LINE_TAG);
      phase = 2;
      continue;
    }
    if (number == 0) continue;
    const uint32_t child = number - 1;
    // After an earlier filtered walk the directories still name inodes it dropped; usedInodes_
    // tells which to pass over.
    if (p.fileFilterSet_ != 0 && !(child < p.usedInodes_.BitCount() && p.usedInodes_.Test(child))) continue;
    std::u16string text;
    if (!Common::Utf8ToUtf16(text, reinterpret_cast<const char*>(name), nameLength)) {
      // Bytes that are no UTF-8 name a file all the same: one unit each.
      text.assign(name, name + nameLength);
    }
    // Below a kept subtree the filter is not asked. The journal skips it because Traverse refuses
    // a result without the journal, and lost+found under the root is kept without its contents.
    uint32_t kind = TraversalItem::kAsk;
    if (item.kind == TraversalItem::kSubtree)
      kind = TraversalItem::kSubtree;
    else if (child == p.journalInodeIndex_)
      kind = TraversalItem::kAlone;
    else if (item.index == kRootIndex && nameLength == 10 && std::memcmp(name, "lost+found", 10) == 0)
      kind = TraversalItem::kAlone;
    std::unique_ptr<TraversalItem> made =
        p.MakeItem(child, item.index, entry[dirent::kFileType], kind, item.hasPath ? &item.path : nullptr, &text);
    if (made->keyBlock != 0) {
      p.QueueItem(std::move(made));
      ++pendingChildren;
      continue;
    }
    // A result of 3, a dropped child, changes neither counter.
    const uint32_t result = p.ProcessItem(made, false);
    if (result == 0)
      childIncluded = 1;
    else if (result == 4)
      ++pendingChildren;
  }
}

// Items.

uint32_t Ext2fsProcessor::FirstBlockToRead(const uint8_t* raw, uint32_t kind) const {
  // An undecided item needs its verdict before any block, and an inode without data has none to
  // wait for.
  if (kind == TraversalItem::kAsk || !HasDataBlocks(*this, raw)) return 0;
  if (InodeType(raw) == inode::kDirectory &&
      (kind == TraversalItem::kRoot || kind == TraversalItem::kSubtree || kind == TraversalItem::kIfAnyBelow)) {
    // A folder's first block holds its "." and ".."; one without it would
    // be walked at once inside its parent's walk, and a folder naming
    // itself there would never end.
    const uint32_t first = GetInodeFirstBlock(raw);
    if (first == 0) throw CorruptDirectory(COMMON_LINE_TAG);
    return first;
  }
  // What is not walked needs its block list rather than its data, so it waits for an indirect
  // block.
  return GetInodeFirstIndirect(raw);
}

// If the inode's table block is cached, the inode is copied at once and the key becomes the first
// block it needs; otherwise the key is the table block. The root's path is empty, so "etc" below
// it becomes "/etc".
std::unique_ptr<Ext2fsProcessor::TraversalItem> Ext2fsProcessor::MakeItem(uint32_t index, uint32_t parent,
                                                                          uint8_t fileType, uint32_t kind,
                                                                          const std::u16string* parentPath,
                                                                          const std::u16string* name) {
  std::unique_ptr<TraversalItem> item(new TraversalItem);
  item->index = index;
  item->parent = parent;
  item->fileType = fileType;
  item->kind = kind;
  if (parentPath != nullptr && name != nullptr) {
    item->path = *parentPath + u"/" + *name;
    item->hasPath = true;
  } else if (parentPath != nullptr || name != nullptr) {
    item->path = parentPath != nullptr ? *parentPath : *name;
    item->hasPath = true;
  }
  const uint32_t table = InodeTableBlockOf(index);
  TraversalState& t = *traversal_;
  if (table == t.cachedBlock) {
    const uint8_t* raw = t.cached.data + InodeOffsetOf(index);
    item->inode.assign(raw, raw + inodeSize_);
    item->loaded = true;
    item->keyBlock = FirstBlockToRead(item->inode.data(), kind);
  } else {
    item->keyBlock = table;
  }
  return item;
}

// Takes an item whose key is still its table block and returns a loaded copy, keyed by the block
// it needs next.
std::unique_ptr<Ext2fsProcessor::TraversalItem> Ext2fsProcessor::LoadItem(const TraversalItem& item) {
  if (item.loaded) ThrowInternal(COMMON_LINE_TAG, "Internal error: data already loaded");
  TraversalState& t = *traversal_;
  if (item.keyBlock != t.cachedBlock) {
    // Forgotten first, so a failed read leaves nothing half cached.
    t.cachedBlock = 0xFFFFFFFF;
    ReadBlocks(item.keyBlock, 1, t.cached.data);
    t.cachedBlock = item.keyBlock;
    // Set to the block itself, not one past it, so items waiting for the same table block come
    // next and find it cached.
    t.position = item.keyBlock;
  }
  std::unique_ptr<TraversalItem> loaded(new TraversalItem(item));
  const uint8_t* raw = t.cached.data + InodeOffsetOf(item.index);
  loaded->inode.assign(raw, raw + inodeSize_);
  loaded->loaded = true;
  loaded->keyBlock = FirstBlockToRead(loaded->inode.data(), loaded->kind);
  return loaded;
}

// Equal keys are allowed, since hard links can give one inode several items. The key is built
// before the item is moved away.
void Ext2fsProcessor::QueueItem(std::unique_ptr<TraversalItem> item) {
  if (item->keyBlock == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: inode must be processed immediantly");
  const std::pair<uint32_t, uint32_t> key(item->keyBlock, item->index);
  traversal_->queue.emplace(key, std::move(item));
}

void Ext2fsProcessor::IncludeBlocks(uint32_t attributeBlock,
                                    const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  // An attribute block may be shared by several inodes.
  if (attributeBlock != 0 && attributeBlock < usedBlocks_.BitCount()) usedBlocks_.Set(attributeBlock, true);
  for (const auto& range : ranges)
    for (uint32_t b = range.first; b < range.second; ++b) {
      // ProcessBlock tested this too, but other inodes may have claimed blocks while a directory
      // was postponed, and a block listed twice by one inode is caught here on its second turn.
      if (b >= usedBlocks_.BitCount() || usedBlocks_.Test(b)) throw InvalidBlockList(COMMON_LINE_TAG);
      usedBlocks_.Set(b, true);
    }
}

// Returns 0 when the inode is kept, 3 when the item is dropped and 4 when the verdict is open. On
// 4 the item may have moved into the queue, so the caller must not use it. fromQueue means the
// sweep has reached its block.
uint32_t Ext2fsProcessor::ProcessItem(std::unique_ptr<TraversalItem>& item, bool fromQueue) {
  TraversalState& t = *traversal_;
  if (item->kind == TraversalItem::kAsk) {
    int32_t answer = 0;
    {
      FileInfo info(*this, *item);
      answer = t.filter->Decide(info);
    }
    if (answer == 3) return 3;
    // Answers 0 to 4 match the item kinds, with 3 serving as refusal; any other value ends the
    // walk.
    if (answer < 0 || answer > 4) throw Canceled(COMMON_LINE_TAG);
    item->kind = static_cast<uint32_t>(answer);
    // The filter may have loaded the inode while the kind was undecided.
    if (item->loaded) item->keyBlock = FirstBlockToRead(item->inode.data(), item->kind);
  }
  // A further name of a kept inode counts as included, but its blocks must not be claimed again:
  // IncludeBlocks would throw.
  if (visitedInodes_.Test(item->index)) return item->kind == TraversalItem::kIfAnyBelow ? 3 : 0;
  if (!item->loaded) {
    item = LoadItem(*item);
    if (item->keyBlock != 0) {
      QueueItem(std::move(item));
      return 4;
    }
  }
  const uint8_t* raw = item->inode.data();
  const bool directory = InodeType(raw) == inode::kDirectory;
  if (item->kind == TraversalItem::kIfAnyBelow && !directory) return 3;
  // During the parent's walk, an item with a block to read goes to the queue; handling it here
  // would nest walks and break the sweep's order.
  if (!fromQueue) {
    const uint32_t first = FirstBlockToRead(raw, item->kind);
    if (first != 0) {
      item->keyBlock = first;
      QueueItem(std::move(item));
      return 4;
    }
  }
  TraverseInodeProcessor visitor(*this, *item);
  ProcessInode(visitor);
  const uint32_t acl = GetInodeFileAcl(raw);
  // No child is kept so far. With none pending the directory is dropped; otherwise its digest and
  // ranges are stored, its blocks unclaimed, until Traverse learns what became of the children.
  if (item->kind == TraversalItem::kIfAnyBelow && visitor.childIncluded == 0) {
    if (visitor.pendingChildren == 0) return 3;
    TraversalState::Postponed entry;
    entry.parent = item->parent;
    entry.pending = visitor.pendingChildren;
    entry.attributeBlock = acl;
    if (!visitor.Finish(entry.digest)) ThrowInternal(COMMON_LINE_TAG, "Internal error: failed to get hash for directory");
    entry.ranges = std::move(visitor.ranges);
    if (!t.postponed.emplace(item->index, std::move(entry)).second)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: item already in tree");
    return 4;
  }
  visitedInodes_.Set(item->index, true);
  IncludeBlocks(acl, visitor.ranges);
  uint8_t digest[kDigestBytes];
  if (visitor.Finish(digest)) RecordDigest(item->index, digest, visitor.ranges);
  return 0;
}

bool Ext2fsProcessor::HasTraversalFilter() const { return traversal_ != nullptr && traversal_->filter != nullptr; }

// On entry usedBlocks_ must not hold the blocks of files, as each claim expects a clear bit.
void Ext2fsProcessor::Traverse() {
  TraversalState& t = *traversal_;
  AllocateAlignedBuffer(t.cached, blockSize_, Alignment(sectorSize_));
  t.cachedBlock = 0xFFFFFFFF;
  t.position = 0;
  visitedInodes_.Reset(inodesCount_);
  const std::u16string root;
  // The cache is empty, so MakeItem keys these by their table blocks, as QueueItem requires.
  // Reserved inodes other than the root are kept unasked.
  for (uint32_t i = 0; i < lastReservedInode_ && i < inodesCount_; ++i) {
    if (i == kRootIndex)
      QueueItem(MakeItem(i, kRootIndex, 2, TraversalItem::kRoot, &root, nullptr));
    else
      QueueItem(MakeItem(i, 0, 0, TraversalItem::kSubtree, nullptr, nullptr));
  }
  while (!t.queue.empty()) {
    // With position 500 and keys 120, 510 and 900, the order is 510, 900, then back round to 120.
    auto next = t.queue.lower_bound(std::make_pair(t.position, 0u));
    if (next == t.queue.end()) next = t.queue.begin();
    std::unique_ptr<TraversalItem> item = std::move(next->second);
    t.queue.erase(next);
    // Saved first, because ProcessItem may move the item away.
    const uint32_t parent = item->parent;
    const uint32_t result = ProcessItem(item, true);
    if (result == 3) {
      // A drop lowers the parent's pending count; at 0 the parent is dropped too, which counts
      // against its own parent. With 2 pending, the first drop stops here and the second climbs.
      for (uint32_t p = parent;;) {
        auto found = t.postponed.find(p);
        if (found == t.postponed.end() || --found->second.pending != 0) break;
        p = found->second.parent;
        t.postponed.erase(found);
      }
    } else if (result == 0) {
      // One kept child settles the unbroken chain of postponed directories above it. Children
      // still queued under a settled directory later find no entry and change nothing there.
      for (uint32_t p = parent;;) {
        auto found = t.postponed.find(p);
        if (found == t.postponed.end()) break;
        TraversalState::Postponed& entry = found->second;
        visitedInodes_.Set(p, true);
        IncludeBlocks(entry.attributeBlock, entry.ranges);
        RecordDigest(p, entry.digest, entry.ranges);
        p = entry.parent;
        t.postponed.erase(found);
      }
    }
  }
  if (!t.postponed.empty()) ThrowInternal(COMMON_LINE_TAG, "Internal error: directories stack not empty");
  if (journalInodeIndex_ < inodesCount_ && !visitedInodes_.Test(journalInodeIndex_))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: unsupported case - journal filtered out");
  // The group bitmaps lose their marks, as do inode table blocks that hold no kept inode.
  for (uint32_t g = 0; g < groupCount_; ++g) {
    for (const uint32_t b : {GetBlockBitmapBlock(g), GetInodeBitmapBlock(g)})
      if (b < usedBlocks_.BitCount()) usedBlocks_.Set(b, false);
    const uint32_t table = GetInodeTableBlock(g);
    for (uint32_t k = 0; k < inodeTableBlocks_; ++k) {
      // With 8192 inodes per group and 16 per block, block 2 of group 1 starts at 8192 + 32 =
      // 8224.
      const uint64_t firstIndex = static_cast<uint64_t>(g) * inodesPerGroup_ + static_cast<uint64_t>(k) * inodesPerBlock_;
      bool holds = false;
      for (uint64_t i = firstIndex; !holds && i < firstIndex + inodesPerBlock_ && i < inodesCount_; ++i)
        holds = visitedInodes_.Test(static_cast<uint32_t>(i));
      if (!holds && table + k < usedBlocks_.BitCount()) usedBlocks_.Set(table + k, false);
    }
  }
  // The kept inodes become the used ones, and the flag makes later walks skip entries naming
  // others.
  usedInodes_.Swap(visitedInodes_);
  visitedInodes_.Reset(0);
  fileFilterSet_ = 1;
  t.cached.Free();
  t.cachedBlock = 0xFFFFFFFF;
}

}  // namespace resizer
