#include "fsdrivers/hfsplus/allocation_file.h"

#include <algorithm>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/errors.h"
#include "fsdrivers/hfsplus/hfsplus_time.h"

namespace hfsplus {

namespace {

bool IsSpecialFileId(uint32_t id) {
  return id == kExtentsOverflowFileId || id == kCatalogFileId || id == kAllocationFileId || id == kAttributesFileId;
}

}  // namespace

AllocationFile::AllocationFile(VolumeIo& volume, std::unique_ptr<SpecialFile> fork)
    : volume_(volume), fork_(std::move(fork)) {
  const uint32_t total = Common::GetBE32(volume_.VolumeHeader() + kHeaderTotalBlocks);
  if (total == 0 || !fork_) HFSPLUS_NOT_SUPPORTED();
  map_ = std::make_unique<Bitmap>(nullptr, 0, total);
  volume_.CleanFlags() |= kCleanAllocation;
}

void AllocationFile::Load() {
  if (!fork_->IsForkComplete()) HFSPLUS_CORRUPTED();
  if (loaded_) return;
  const uint32_t bytes = static_cast<uint32_t>((static_cast<uint64_t>(map_->BitCount()) + 7) / 8);
  // Too short for the volume's blocks: no read error, a damaged volume.
  if (fork_->GetSize() < bytes) HFSPLUS_CORRUPTED();
  fork_->Read(map_->Bytes().At(0), 0, bytes);
  map_->Rebuild();
  loaded_ = true;
}

void AllocationFile::Flush() {
  if (!fork_->IsForkComplete() || !loaded_) HFSPLUS_CORRUPTED();
  if (dirty_ && !volume_.IsReadOnly()) {
    dirty_ = false;
    uint8_t* header = volume_.VolumeHeader();
    const BlockArea first = map_->FindFirstClearArea();
    const uint32_t next = FreeBlocks() == 0 ? map_->BitCount() : first.start;
    Common::PutBE32(header + kHeaderNextAllocation, next);
    Common::PutBE32(header + kHeaderModifyDate, HfsLocalTimeNow());
    volume_.MarkVolumeHeaderDirty();
    fork_->Write(map_->Bytes().At(0), 0, map_->Bytes().Size());
    fork_->Barrier();
    volume_.CleanFlags() |= kCleanAllocation;
  }
  dirty_ = false;
}

void AllocationFile::MarkDirty() {
  volume_.CleanFlags() &= static_cast<uint8_t>(~kCleanAllocation);
  volume_.MarkVolumeHeaderDirty();
  dirty_ = true;
}

void AllocationFile::CheckRequest() const {
  if (volume_.IsReadOnly()) HFSPLUS_READ_ONLY();
  if (!fork_->IsForkComplete() || !loaded_) HFSPLUS_CORRUPTED();
}

void AllocationFile::QueueSearchAreas(uint32_t blocks, const ExtentsDescriptorArray& guide) {
  if (blocks == 0 || blocks > FreeBlocks()) HFSPLUS_CORRUPTED();
  queue_.clear();
  const uint32_t last = map_->BitCount() - 1;
  if (guide.Extents().empty()) {
    queue_.emplace_back(0, last);
    return;
  }
  auto clipped = [&](const ExtentDescriptor& e) {
    if (e.startBlock == 0 || e.blockCount == 0 || e.startBlock > last) HFSPLUS_CORRUPTED();
    const uint64_t end = static_cast<uint64_t>(e.startBlock) + e.blockCount - 1;
    return BlockArea(e.startBlock, static_cast<uint32_t>(std::min<uint64_t>(end, last)));
  };
  const BlockArea tail = clipped(guide.Extents().back());
  if (tail.end < last) queue_.emplace_back(tail.end + 1, last);
  const BlockArea head = clipped(guide.Extents().front());
  if (head.start > 0) queue_.emplace_back(0, head.start - 1);
}

bool AllocationFile::TakeRuns(uint32_t blocks, uint32_t unit) {
  uint32_t wanted = blocks;
  try {
    while (wanted > 0 && !queue_.empty()) {
      BlockArea& front = queue_.front();
      BlockArea run = map_->FindFreeArea(wanted, front);
      if (run.Length() == 0) {
        queue_.pop_front();
        continue;
      }
      uint32_t length = std::min(run.Length(), wanted);
      if (unit != kNoAllocationUnit && unit > 1) {
        if (length < unit) HFSPLUS_CORRUPTED();
        length -= length % unit;
      }
      run.end = run.start + length - 1;
      map_->SetRange(run, true);
      pending_.Append({run.start, length});
      wanted -= length;
      if (run.end >= front.end)
        queue_.pop_front();
      else
        front = BlockArea(run.end + 1, front.end);
    }
  } catch (...) {
    GiveBackPending();
    throw;
  }
  if (wanted == 0) return true;
  GiveBackPending();
  return false;
}

void AllocationFile::GiveBackPending() {
  for (const ExtentDescriptor& e : pending_.Extents())
    map_->SetRange(BlockArea(e.startBlock, e.startBlock + e.blockCount - 1), false);
  pending_.Clear();
}

void AllocationFile::AppendMerged(ExtentsDescriptorArray& list, const ExtentsDescriptorArray& more) {
  std::vector<ExtentDescriptor> all = list.Extents();
  for (const ExtentDescriptor& e : more.Extents()) {
    if (!all.empty() && static_cast<uint64_t>(all.back().startBlock) + all.back().blockCount == e.startBlock &&
        static_cast<uint64_t>(all.back().blockCount) + e.blockCount <= 0xFFFFFFFFu)
      all.back().blockCount += e.blockCount;
    else
      all.push_back(e);
  }
  list.Clear();
  for (const ExtentDescriptor& e : all) list.Append(e);
}

void AllocationFile::Charge(uint64_t blocks) {
  uint8_t* header = volume_.VolumeHeader();
  const uint32_t free = Common::GetBE32(header + kHeaderFreeBlocks);
  if (blocks > free) HFSPLUS_CORRUPTED();
  Common::PutBE32(header + kHeaderFreeBlocks, free - static_cast<uint32_t>(blocks));
}

bool AllocationFile::Grant(uint32_t blocks, const ExtentsDescriptorArray& guide, uint32_t maxExtents,
                           ExtentsDescriptorArray& list) {
  CheckRequest();
  pending_.Clear();
  if (blocks == 0 || blocks > FreeBlocks()) return false;
  QueueSearchAreas(blocks, guide);
  const bool ok = TakeRuns(blocks, kNoAllocationUnit);
  queue_.clear();
  if (!ok) return false;
  ExtentsDescriptorArray grown = list;
  AppendMerged(grown, pending_);
  try {
    if (grown.Extents().size() > maxExtents) {
      GiveBackPending();
      return false;
    }
    Charge(pending_.TotalBlocks());
  } catch (...) {
    GiveBackPending();
    throw;
  }
  pending_.Clear();
  list = grown;
  MarkDirty();
  return true;
}

bool AllocationFile::Allocate(uint32_t fileId, uint32_t blocks, ExtentsDescriptorArray& extents) {
  if (IsSpecialFileId(fileId)) HFSPLUS_NOT_SUPPORTED();
  return Grant(blocks, extents, 0xFFFFFFFFu, extents);
}

ExtentsDescriptorArray AllocationFile::Reallocate(uint32_t fileId, uint32_t extra,
                                                  const ExtentsDescriptorArray& extents) {
  if (IsSpecialFileId(fileId)) HFSPLUS_NOT_SUPPORTED();
  ExtentsDescriptorArray result;
  const uint64_t n = extents.TotalBlocks() + extra;
  if (n > 0xFFFFFFFFu) return result;
  if (!Grant(static_cast<uint32_t>(n), ExtentsDescriptorArray(), 0xFFFFFFFFu, result)) result.Clear();
  return result;
}

void AllocationFile::FreeExtents(const ExtentsDescriptorArray& extents) {
  if (extents.Extents().empty()) return;
  const uint32_t total = map_->BitCount();
  uint64_t freed = 0;
  for (const ExtentDescriptor& e : extents.Extents()) {
    if (e.startBlock == 0 || e.blockCount == 0) continue;
    const uint64_t end = static_cast<uint64_t>(e.startBlock) + e.blockCount - 1;
    if (end >= total) HFSPLUS_CORRUPTED();
  }
  for (const ExtentDescriptor& e : extents.Extents()) {
    if (e.startBlock == 0 || e.blockCount == 0) continue;
    map_->SetRange(BlockArea(e.startBlock, e.startBlock + e.blockCount - 1), false);
    freed += e.blockCount;
  }
  uint8_t* header = volume_.VolumeHeader();
  const uint64_t free = static_cast<uint64_t>(Common::GetBE32(header + kHeaderFreeBlocks)) + freed;
  if (free > total) HFSPLUS_CORRUPTED();
  Common::PutBE32(header + kHeaderFreeBlocks, static_cast<uint32_t>(free));
  MarkDirty();
}

void AllocationFile::DeferFree(const ExtentsDescriptorArray& extents) {
  for (const ExtentDescriptor& e : extents.Extents()) {
    if (e.startBlock == 0 || e.blockCount == 0) continue;
    if (static_cast<uint64_t>(e.startBlock) + e.blockCount > map_->BitCount()) HFSPLUS_CORRUPTED();
    for (uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b)
      if (!map_->GetBit(b)) HFSPLUS_CORRUPTED();
  }
  if (!extents.Extents().empty()) deferred_.push_back(extents);
}

void AllocationFile::ReleaseDeferred() {
  std::vector<ExtentsDescriptorArray> lists;
  lists.swap(deferred_);
  for (const ExtentsDescriptorArray& list : lists) FreeExtents(list);
}

bool AllocationFile::AddBlocks(ExtentsDescriptorArray& list, uint32_t blocks, uint32_t maxExtents) {
  return Grant(blocks, list, maxExtents, list);
}

bool AllocationFile::AllocateList(uint32_t blocks, uint32_t maxExtents, ExtentsDescriptorArray& list) {
  ExtentsDescriptorArray fresh;
  if (!Grant(blocks, ExtentsDescriptorArray(), maxExtents, fresh)) return false;
  list = fresh;
  return true;
}

}  // namespace hfsplus
