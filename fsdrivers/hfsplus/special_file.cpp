/*
 * Maps offsets in a special file to volume offsets through its extent list, and grows the file
 * without losing the old list before the new one is in place. The fork data is read from and
 * written to the shared volume header image, while the extent list is a copy held here; the two
 * must agree in block count before any read, write or growth. Extend changes both and sets flags
 * that say what has yet to reach the disk. PublishGrowth, NoteTreesWritten and NotePublished clear
 * those flags as the writes go out.
 */
#include "fsdrivers/hfsplus/special_file.h"

#include <algorithm>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

namespace {

uint32_t ForkOffsetOf(uint32_t fileId) {
  switch (fileId) {
    case kAllocationFileId:
      return kAllocationForkAt;
    case kExtentsOverflowFileId:
      return kExtentsForkAt;
    case kCatalogFileId:
      return kCatalogForkAt;
    case kAttributesFileId:
      return kAttributesForkAt;
    default:
      return 0;
  }
}

void CheckInVolume(const ExtentDescriptor& e, uint32_t volumeBlocks) {
  // Widened to 64 bits so that a start near 0xFFFFFFFF cannot wrap round to a small end.
  if (static_cast<uint64_t>(e.startBlock) + e.blockCount > volumeBlocks) HFSPLUS_CORRUPTED();
}

}  // namespace

SpecialFile::SpecialFile(VolumeIo& volume, uint32_t fileId)
    : volume_(&volume), fileId_(fileId), forkAt_(ForkOffsetOf(fileId)) {
  const uint8_t* header = volume.VolumeHeader();
  if (!header) HFSPLUS_NOT_SUPPORTED();
  blockSize_ = Common::GetBE32(header + kHeaderBlockSize);
  volumeBlocks_ = Common::GetBE32(header + kHeaderTotalBlocks);
  if (blockSize_ < 512 || (blockSize_ & (blockSize_ - 1)) != 0) HFSPLUS_CORRUPTED();
  if (forkAt_ == 0) return;
  // The image is taken to match the disk at this point; from here on published_ changes only in
  // NotePublished.
  std::copy(header + forkAt_, header + forkAt_ + kForkDataSize, published_);
  extents_.AppendDescriptors(header + forkAt_ + 16, 8);
  for (const ExtentDescriptor& e : extents_.Extents()) CheckInVolume(e, volumeBlocks_);
}

bool SpecialFile::IsForkComplete() const {
  // A fork with more than eight extents is incomplete until AppendExtents has brought in the rest.
  return volume_ && forkAt_ != 0 && extents_.TotalBlocks() == ForkTotalBlocks();
}

void SpecialFile::CheckForkComplete() const {
  if (!IsForkComplete()) HFSPLUS_CORRUPTED();
}

uint8_t* SpecialFile::ForkData() {
  if (!volume_ || forkAt_ == 0) HFSPLUS_CORRUPTED();
  return volume_->VolumeHeader() + forkAt_;
}

uint32_t SpecialFile::ForkTotalBlocks() const {
  if (!volume_ || forkAt_ == 0) return 0;
  return Common::GetBE32(volume_->VolumeHeader() + forkAt_ + 12);
}

uint32_t SpecialFile::ClumpSize() const {
  if (!volume_ || forkAt_ == 0) return 0;
  return Common::GetBE32(volume_->VolumeHeader() + forkAt_ + 8);
}

void SpecialFile::AppendExtents(const ExtentsDescriptorArray& more) {
  for (const ExtentDescriptor& e : more.Extents()) {
    CheckInVolume(e, volumeBlocks_);
    extents_.Append(e);
  }
  // Fewer blocks than the fork counts are accepted, as the extents may arrive over several calls.
  if (extents_.TotalBlocks() > ForkTotalBlocks()) HFSPLUS_CORRUPTED();
}

uint64_t SpecialFile::GetSize() const {
  if (!volume_ || forkAt_ == 0) return 0;
  return Common::GetBE64(volume_->VolumeHeader() + forkAt_);
}

// With 4096-byte blocks and extents of 2 blocks at 100 and 5 at 300, offset 10000 is byte 1808 of
// the file's block 2. That is the first block of the second extent, so at is 1230608 and run is
// 18672. An offset past the list is corrupted.
void SpecialFile::Locate(const ExtentsDescriptorArray& list, uint64_t offset, uint64_t* at, uint64_t* run) const {
  uint64_t block = offset / blockSize_;
  const uint64_t within = offset % blockSize_;
  for (const ExtentDescriptor& e : list.Extents()) {
    if (block < e.blockCount) {
      *at = (static_cast<uint64_t>(e.startBlock) + block) * blockSize_ + within;
      *run = (e.blockCount - block) * blockSize_ - within;
      return;
    }
    block -= e.blockCount;
  }
  HFSPLUS_CORRUPTED();
}

template <typename Visit>
void SpecialFile::ForEachRun(const void* buffer, uint64_t offset, uint32_t length, Visit visit) {
  CheckForkComplete();
  if (!buffer) HFSPLUS_NOT_SUPPORTED();
  // Two comparisons instead of offset + length, which could overflow.
  if (offset > GetSize() || length > GetSize() - offset) HFSPLUS_CORRUPTED();
  for (uint32_t done = 0; done < length;) {
    uint64_t at = 0, run = 0;
    Locate(extents_, offset + done, &at, &run);
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length - done, run));
    visit(done, at, n);
    done += n;
  }
}

void SpecialFile::Read(void* buffer, uint64_t offset, uint32_t length) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  ForEachRun(buffer, offset, length, [&](uint32_t done, uint64_t at, uint32_t n) { volume_->ReadVolume(out + done, at, n); });
}

void SpecialFile::Write(const void* buffer, uint64_t offset, uint32_t length) {
  // A write stays inside the current size; growing takes an Extend first.
  if (IsReadOnly()) HFSPLUS_READ_ONLY();
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  ForEachRun(buffer, offset, length, [&](uint32_t done, uint64_t at, uint32_t n) { volume_->WriteVolume(in + done, at, n); });
  MarkDirty();
}

void SpecialFile::CopyContent(const ExtentsDescriptorArray& from, const ExtentsDescriptorArray& to, uint64_t bytes) {
  std::vector<uint8_t> bounce(std::min<uint64_t>(bytes, 1u << 20));
  for (uint64_t done = 0; done < bytes;) {
    uint64_t src = 0, srcRun = 0, dst = 0, dstRun = 0;
    Locate(from, done, &src, &srcRun);
    Locate(to, done, &dst, &dstRun);
    // The two lists break at different places, so a piece ends at whichever run ends first, or at
    // the 1 MiB buffer.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({srcRun, dstRun, bytes - done, bounce.size()}));
    if (n == 0) HFSPLUS_CORRUPTED();
    volume_->ReadVolume(bounce.data(), src, n);
    volume_->WriteVolume(bounce.data(), dst, n);
    done += n;
  }
}

// Takes the block count and first eight extents from extents_, so the new list must be set before
// the call. The clump size at offset 8 is left alone.
void SpecialFile::WriteForkData(uint64_t logicalSize) {
  uint8_t* fork = ForkData();
  Common::PutBE64(fork, logicalSize);
  Common::PutBE32(fork + 12, static_cast<uint32_t>(extents_.TotalBlocks()));
  uint8_t first[64] = {};
  if (extents_.GroupCount() > 0) extents_.GetGroup(0, first);
  std::copy(first, first + 64, fork + 16);
  volume_->MarkVolumeHeaderDirty();
}

bool SpecialFile::Extend(uint64_t size) {
  if (!volume_) return false;
  if (IsReadOnly()) HFSPLUS_READ_ONLY();
  CheckForkComplete();
  const uint64_t logical = GetSize();
  if (size <= logical) return true;
  ForkAllocator* allocator = volume_->Allocator();
  if (!allocator) return false;
  const uint64_t oldBlocks = extents_.TotalBlocks();
  const uint64_t target = std::max<uint64_t>(size, logical + ClumpSize());
  // With 4096-byte blocks, 10 of them full, a clump of 16384 and size 41000, the target is 57344
  // bytes or 14 blocks, so 4 are needed; a granule of 8 makes that 8.
  uint64_t need = (target + blockSize_ - 1) / blockSize_;
  need = need > oldBlocks ? need - oldBlocks : 0;
  if (granule_ != 0xFFFFFFFF && granule_ > 1) need = (need + granule_ - 1) / granule_ * granule_;
  if (oldBlocks + need > 0xFFFFFFFFu || oldBlocks + need > volumeBlocks_) return false;
  // Without a place for overflow records (the extents overflow file
  // itself) every extent must fit the fork data.
  const uint32_t maxExtents = saveOverflow_ ? 0xFFFFFFFFu : 8;
  const ExtentsDescriptorArray old = extents_;
  const size_t oldCount = old.Extents().size();

  ExtentsDescriptorArray grown = old;
  ExtentsDescriptorArray added;  // what this call took, freed again on failure
  bool moved = false;
  if (need == 0) {
    // The blocks are there already.
  } else if (allocator->AddBlocks(grown, static_cast<uint32_t>(need), maxExtents)) {
    for (size_t i = oldCount; i < grown.Extents().size(); ++i) added.Append(grown.Extents()[i]);
    // The allocator's answer is checked before anything names the blocks, so giving them back is
    // all the undoing needed.
    if (grown.TotalBlocks() != oldBlocks + need || grown.Extents().size() > maxExtents) {
      allocator->FreeList(added);
      HFSPLUS_CORRUPTED();
    }
  } else {
    grown.Clear();
    // The new list must hold the whole file, old blocks included, not just the growth.
    if (!allocator->AllocateList(static_cast<uint32_t>(oldBlocks + need), maxExtents, grown)) return false;
    added = grown;
    if (grown.TotalBlocks() != oldBlocks + need || grown.Extents().size() > maxExtents || grown.Extents().empty()) {
      allocator->FreeList(added);
      HFSPLUS_CORRUPTED();
    }
    try {
      CopyContent(old, grown, oldBlocks * blockSize_);
    } catch (...) {
      allocator->FreeList(added);
      throw;
    }
    moved = true;
  }
  for (const ExtentDescriptor& e : added.Extents()) CheckInVolume(e, volumeBlocks_);

  extents_ = grown;
  // A tree file's logical size is all its blocks.
  const uint64_t allocated = static_cast<uint64_t>(extents_.TotalBlocks()) * blockSize_;
  try {
    WriteForkData(allocated);
    if (need != 0 && extents_.Extents().size() != oldCount + 1)
      Common::PutBE32(ForkData() + 8, Common::GetBE32(volume_->VolumeHeader() + kHeaderDataClumpSize));
    // A file that had more than eight extents needs its records saved again even if the new list
    // fits in eight, or the old records would remain.
    if (extents_.Extents().size() > 8 || oldCount > 8) {
      if (!saveOverflow_) HFSPLUS_CORRUPTED();
      // Set before the saver runs, so that IsForkPublishable already answers false while the
      // records are being changed.
      overflowUnwritten_ = true;
      saveOverflow_(*this);
    }
  } catch (...) {
    // The old list and size go back into the header image and the overflow records before the new
    // blocks are freed. A second failure of the saver is swallowed so that the caller gets the
    // first error.
    extents_ = old;
    WriteForkData(logical);
    if (saveOverflow_ && oldCount > 8) {
      try {
        saveOverflow_(*this);
      } catch (...) {
      }
    }
    allocator->FreeList(added);
    throw;
  }
  // The old blocks are only given back once nothing names them.
  if (moved) allocator->FreeList(old);
  // The flags accumulate over several calls, and one move among them is enough for PublishGrowth
  // to hold back.
  grown_ |= need != 0;
  moved_ |= moved;
  moveUnwritten_ |= moved;
  unpublishedMove_ |= moved;
  MarkDirty();
  return true;
}

void SpecialFile::Barrier() {
  if (volume_) volume_->Barrier();
}

void SpecialFile::BeforeWriteBack() {
  if (volume_) volume_->BeforeTreeWriteBack();
}

void SpecialFile::PublishGrowth() {
  if (volume_ && grown_ && !moved_) {
    // The records of the extents past eight go out before a header counts
    // blocks in them.
    if (overflowUnwritten_ && flushOverflow_) flushOverflow_();
    overflowUnwritten_ = false;
    volume_->WriteVolumeHeaderNow();
  }
  // Not reached when a write above throws, so the next call tries again.
  grown_ = moved_ = false;
}

// Copies from the header image, so it must run before the image changes again after the write.
void SpecialFile::NotePublished() {
  if (!volume_ || forkAt_ == 0) return;
  const uint8_t* fork = volume_->VolumeHeader() + forkAt_;
  std::copy(fork, fork + kForkDataSize, published_);
  unpublishedMove_ = false;
}

// A file without a volume counts as read-only, so Write refuses it before using the pointer.
bool SpecialFile::IsReadOnly() const { return !volume_ || volume_->IsReadOnly(); }

void SpecialFile::MarkDirty() {
  if (volume_) volume_->MarkVolumeHeaderDirty();
  dirty_ = true;
}

}  // namespace hfsplus
