#pragma once
// The volume's allocation bitmap (file id 6), held in memory with an index
// of its free runs. It hands out runs to growing forks, takes freed extents
// back and keeps the volume header's free count and allocation hint.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "fsdrivers/hfsplus/btree/bitmap.h"
#include "fsdrivers/hfsplus/extents_descriptor_array.h"
#include "fsdrivers/hfsplus/special_file.h"
#include "fsdrivers/hfsplus/volume_io.h"

namespace hfsplus {

constexpr uint8_t kCleanAllocation = 0x01;
constexpr uint32_t kHeaderModifyDate = 20;
constexpr uint32_t kHeaderFreeBlocks = 48;
constexpr uint32_t kHeaderNextAllocation = 52;
constexpr uint32_t kNoAllocationUnit = 0xFFFFFFFF;

class AllocationFile : public ForkAllocator {
 public:
  // Owns the fork of file id 6. The bitmap starts all free and not loaded;
  // a volume of 0 blocks is not supported.
  AllocationFile(VolumeIo& volume, std::unique_ptr<SpecialFile> fork);
  AllocationFile(const AllocationFile&) = delete;
  AllocationFile& operator=(const AllocationFile&) = delete;

  // Reads the bits from the fork; nothing when loaded already.
  void Load();
  bool IsLoaded() const { return loaded_; }
  // Writes the bits and the header's hint and date when there are changes
  // and the volume is writable; the file is clean afterwards either way.
  void Flush();
  void MarkDirty();
  bool IsDirty() const { return dirty_; }

  // Grows an ordinary file's extents by blocks; false, with no bit
  // changed, when the search areas hold no such room.
  bool Allocate(uint32_t fileId, uint32_t blocks, ExtentsDescriptorArray& extents);
  // A new list for the file's current blocks plus extra, searched over the
  // whole volume; empty when there is no room. The old extents stay
  // allocated: the caller copies the data, puts the new list in place and
  // only then frees the old one, or frees the new one when that fails.
  ExtentsDescriptorArray Reallocate(uint32_t fileId, uint32_t extra, const ExtentsDescriptorArray& extents);
  // Gives every extent of the list back.
  void FreeExtents(const ExtentsDescriptorArray& extents);
  // Keeps the list's blocks allocated, on the disk too, until
  // ReleaseDeferred: records that still name them may reach the disk first.
  void DeferFree(const ExtentsDescriptorArray& extents);
  // Frees what DeferFree kept; the next Flush writes it.
  void ReleaseDeferred();
  bool HasDeferred() const { return !deferred_.empty(); }

  uint32_t FreeBlocks() const { return map_->BitCount() - map_->SetCount(); }
  uint32_t TotalBlocks() const { return map_->BitCount(); }
  bool IsAllocated(uint32_t block) const { return map_->GetBit(block); }
  SpecialFile& Fork() { return *fork_; }

  // ForkAllocator, for the B-tree special files.
  bool AddBlocks(ExtentsDescriptorArray& list, uint32_t blocks, uint32_t maxExtents) override;
  bool AllocateList(uint32_t blocks, uint32_t maxExtents, ExtentsDescriptorArray& list) override;
  void FreeList(const ExtentsDescriptorArray& list) override { FreeExtents(list); }

 private:
  void CheckRequest() const;
  // The areas a fork grows into: behind its last extent, then before its
  // first one; the whole volume for an empty list.
  void QueueSearchAreas(uint32_t blocks, const ExtentsDescriptorArray& guide);
  // Takes runs from the queue into pending_; false when short (the runs
  // taken are given back then).
  bool TakeRuns(uint32_t blocks, uint32_t unit);
  void GiveBackPending();
  // Appends pending_ to list, a run that continues the last extent merged.
  static void AppendMerged(ExtentsDescriptorArray& list, const ExtentsDescriptorArray& more);
  void Charge(uint64_t blocks);
  // Runs for blocks found from guide's search areas, merged onto list;
  // false, with no bit changed, when short or past maxExtents.
  bool Grant(uint32_t blocks, const ExtentsDescriptorArray& guide, uint32_t maxExtents, ExtentsDescriptorArray& list);

  VolumeIo& volume_;
  std::unique_ptr<SpecialFile> fork_;
  std::unique_ptr<Bitmap> map_;
  ExtentsDescriptorArray pending_;
  std::deque<BlockArea> queue_;
  std::vector<ExtentsDescriptorArray> deferred_;
  bool loaded_ = false;
  bool dirty_ = false;
};

}  // namespace hfsplus
