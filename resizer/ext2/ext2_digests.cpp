// The digests of an incremental copy: one MD5 per inode over the inode
// (less its access time) and its indirect blocks, compared with the copy
// before, so that the blocks of files that did not change need not be read
// again; and the filter's selection, made by the walk of the tree.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/ext2/ext2_traversal.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

namespace {

// Drives the comparison from GetIncremetalHash(), which prepares the shared state in traversal_,
// loads the descriptors, replays the journal and then visits the inodes: through Traverse() when
// CollectFileInfo() has left a filter there, otherwise through HashAllInodes() in table order. A
// finished digest goes to RecordDigest(), which keeps it and marks the blocks of a matching file
// in the caller's bitmap. After the visits the caller's old bitmap and digest array are replaced
// by the new ones. An error during the visits leaves those two as they were.
uint32_t Alignment(uint32_t sectorSize) { return std::max<uint32_t>(sectorSize, 4); }

bool TestBit(const uint8_t* bytes, uint32_t bit) { return (bytes[bit >> 3] >> (bit & 7)) & 1; }

}  // namespace

// index counts from 0, while changedFiles holds inode numbers counted from 1. A file on that list
// leaves before its record is stored, so the next copy finds no digest for it either and reads it
// again.
void Ext2fsProcessor::RecordDigest(uint32_t index, const uint8_t* digest,
                                   const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  TraversalState& t = *traversal_;
  if (!t.hashing || index < lastReservedInode_ || index == journalInodeIndex_) return;
  // A file the drive knows to have changed is read again whatever its digest.
  if (std::binary_search(t.changedFiles.begin(), t.changedFiles.end(), uint64_t{index} + 1)) return;
  TraversalState::DigestRecord record;
  record.index = index;
  std::memcpy(record.digest, digest, kDigestBytes);
  t.digests.push_back(record);
  const Bitmap& previous = *t.previous;
  if (t.previousDigests == nullptr || index >= previous.BitCount() || !previous.Test(index)) return;
  // Digests are packed without gaps, in index order, so a file's slot is the number of set bits
  // before it: with bits 12, 15 and 20 set, index 20 has slot 2.
  const uint8_t* before = t.previousDigests + static_cast<size_t>(t.rank->CountSetBits(0, index)) * kDigestBytes;
  if (std::memcmp(before, digest, kDigestBytes) != 0) return;
  Bitmap& unchanged = *t.unchanged;
  // The bitmap gets its size at the first match; if no file matches it stays empty.
  if (unchanged.BitCount() == 0) unchanged.Reset(blockCount_);
  for (const auto& range : ranges)
    for (uint32_t b = range.first; b < range.second; ++b) {
      // Two matching files may not claim one block, nor may a range pass the end of the volume.
      if (b >= unchanged.BitCount() || unchanged.Test(b)) throw InvalidBlockList(COMMON_LINE_TAG);
      unchanged.Set(b, true);
    }
}

void Ext2fsProcessor::HashAllInodes() {
  if (SbWord(sb::kLastOrphan) != 0 && GetFSType() != kKind) CollectOrphans();
  Buffer buffer;
  // The first block holds a group's inode bitmap, the rest up to a whole inode table.
  AllocateAlignedBuffer(buffer, (inodeTableBlocks_ + 1) * blockSize_, Alignment(sectorSize_));
  std::vector<uint32_t> wanted;
  std::vector<uint32_t> slots;
  for (uint32_t g = 0; g < groupCount_; ++g) {
    if (IsInodeTableUninitialized(g) != 0) continue;
    uint8_t* bits = buffer.data;
    ReadBlocks(GetInodeBitmapBlock(g), 1, bits);
    // The minimum keeps the subtraction from wrapping: of 8192 inodes with 8000 unused, the limit
    // is 192; with 9000 it is 0.
    const uint32_t limit = inodesPerGroup_ - std::min(inodesPerGroup_, GetGroupUnusedInodes(g));
    const uint32_t first = g * inodesPerGroup_;
    wanted.clear();
    slots.clear();
    for (uint32_t k = 0; k < inodeTableBlocks_; ++k) {
      // The last in-use inode of the block, scanning down.
      bool any = false;
      for (uint32_t j = std::min((k + 1) * inodesPerBlock_, inodesPerGroup_); j-- > k * inodesPerBlock_;) {
        if (!TestBit(bits, j)) continue;
        // The scan comes down from the top, so the first set bit is the highest, and testing it
        // alone covers the block.
        if (j >= limit) throw CorruptInodeBitmap(COMMON_LINE_TAG);
        any = true;
        break;
      }
      if (!any) continue;
      wanted.push_back(GetInodeTableBlock(g) + k);
      slots.push_back(k);
    }
    if (wanted.empty()) continue;
    uint8_t* table = buffer.data + blockSize_;
    ReadBlockList(wanted.data(), static_cast<uint32_t>(wanted.size()), table);
    for (uint32_t s = 0; s < slots.size(); ++s) {
      const uint8_t* blockData = table + static_cast<size_t>(s) * blockSize_;
      for (uint32_t n = 0; n < inodesPerBlock_; ++n) {
        const uint32_t j = slots[s] * inodesPerBlock_ + n;
        const uint32_t i = first + j;
        if (j >= limit || i >= inodesCount_) break;
        if (IsDeletedOrphan(i)) continue;
        const uint8_t* raw = blockData + static_cast<size_t>(n) * inodeSize_;
        // Free inodes in these blocks are visited too, with 0 as their state; Finish() decides
        // whether there is a digest to record.
        IncrementalHashInodeProcessor visitor(*this, i, TestBit(bits, j) ? 1u : 0u, raw);
        ProcessInode(visitor);
        uint8_t digest[kDigestBytes];
        if (visitor.Finish(digest)) RecordDigest(i, digest, visitor.ranges);
      }
    }
  }
  deletedOrphans_.clear();
  truncatedOrphans_.clear();
}

void Ext2fsProcessor::GetIncremetalHash(Bitmap& previous, uint8_t** previousDigests, Bitmap& unchanged) {
  if (!traversal_) traversal_.reset(new TraversalState);
  TraversalState& t = *traversal_;
  struct Cleanup {
    TraversalState& t;
    ~Cleanup() { t.Clear(); }
  } cleanup{t};
  unchanged.Reset(0);
  LoadGroupDescriptors();
  MarkPrimaryMetadata();
  ReplayJournal();

  t.changedFiles = GetSnapshotList();
  // RecordDigest() looks numbers up by binary search, which needs them sorted.
  std::sort(t.changedFiles.begin(), t.changedFiles.end());
  t.rank.reset(new BitmapCounter(previous));
  t.rank->Build();
  t.previous = &previous;
  t.previousDigests = previousDigests != nullptr ? *previousDigests : nullptr;
  t.unchanged = &unchanged;
  t.hashing = true;
  if (t.filter != nullptr)
    Traverse();
  else
    HashAllInodes();

  t.changedFiles.clear();
  // The rank describes the old bits, so it goes before the bitmap is refilled.
  t.rank.reset();
  // The digests of this copy, by rank, for the next one.
  previous.Reset(inodesCount_);
  for (const auto& record : t.digests) previous.Set(record.index, true);
  if (previousDigests == nullptr) return;
  // The caller's array must come from malloc(), and so does the one handed back.
  std::free(*previousDigests);
  *previousDigests = nullptr;
  if (t.digests.empty()) return;
  uint8_t* fresh = static_cast<uint8_t*>(std::malloc(t.digests.size() * kDigestBytes));
  if (fresh == nullptr) throw NotEnoughMemory(COMMON_LINE_TAG);
  *previousDigests = fresh;
  BitmapCounter rank(previous);
  rank.Build();
  // Placing by rank makes the order of the visits irrelevant: records for 20 and then 12 land in
  // slots 1 and 0.
  for (const auto& record : t.digests)
    std::memcpy(fresh + static_cast<size_t>(rank.CountSetBits(0, record.index)) * kDigestBytes, record.digest,
                kDigestBytes);
}

// With defer set, the filter just waits in traversal_ for a later call. A null filter is stored as
// well, which makes a later hash take the inode tables instead of the tree.
void Ext2fsProcessor::CollectFileInfo(void* filter, void* context, uint32_t defer) {
  if (!traversal_) traversal_.reset(new TraversalState);
  traversal_->filter = static_cast<FileFilter*>(filter);
  traversal_->context = context;
  if (defer != 0 || filter == nullptr) return;
  struct Cleanup {
    TraversalState& t;
    ~Cleanup() { t.Clear(); }
  } cleanup{*traversal_};
  LoadGroupDescriptors();
  ReplayJournal();
  Traverse();
}

}  // namespace resizer
