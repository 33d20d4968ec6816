#pragma once
// A special file of the volume: its fork data in the volume header, its
// extent list, and its bytes read and written through the extents at
// volume offsets. The B-tree engine reads its nodes through it and grows
// it; test doubles override the virtual operations.
#include <cstdint>
#include <functional>

#include "fsdrivers/hfsplus/extents_descriptor_array.h"
#include "fsdrivers/hfsplus/volume_io.h"

namespace hfsplus {

class SpecialFile {
 public:
  // Takes the fork data of fileId (6, 3, 4 or 8) from the volume header and
  // its eight in-line extents; extents past the volume are corrupted. Other
  // file IDs have no fork.
  SpecialFile(VolumeIo& volume, uint32_t fileId);
  virtual ~SpecialFile() = default;
  SpecialFile(const SpecialFile&) = delete;
  SpecialFile& operator=(const SpecialFile&) = delete;

  uint32_t FileId() const { return fileId_; }
  bool HasFork() const { return forkAt_ != 0; }
  // Where the fork data lies in the volume header; 0 without a fork.
  uint32_t ForkOffset() const { return forkAt_; }
  // The loaded extents cover exactly the fork's total blocks; never throws.
  bool IsForkComplete() const;
  // 0x4000D unless the fork is complete.
  void CheckForkComplete() const;
  // The 80 bytes in the volume header image; 0x4000D when there are none.
  uint8_t* ForkData();
  uint32_t ForkTotalBlocks() const;
  uint32_t ClumpSize() const;
  ExtentsDescriptorArray& Extents() { return extents_; }
  const ExtentsDescriptorArray& Extents() const { return extents_; }
  // Appends extents found elsewhere (the overflow file) to the list;
  // extents past the volume or past the fork are corrupted.
  void AppendExtents(const ExtentsDescriptorArray& more);

  virtual uint64_t GetSize() const;
  // Both throw file-facility errors; a range past the fork is 0x4000D.
  virtual void Read(void* buffer, uint64_t offset, uint32_t length);
  virtual void Write(const void* buffer, uint64_t offset, uint32_t length);
  // Grows the file to at least size bytes (by one clump at least, in whole
  // granules) through the volume's allocator; false when there is no room.
  // When the blocks cannot follow the last extent the file moves to a new
  // list: the content is copied first, the old blocks freed only after the
  // new list took their place. The fork data and the overflow records
  // follow.
  virtual bool Extend(uint64_t size);
  virtual void Barrier();
  // Called by the file's tree before it writes nodes back.
  virtual void BeforeWriteBack();
  // Called by the file's tree before its header counts nodes in blocks
  // added since the last call: blocks added behind the last extent are
  // named on the disk first. A file moved to a new list is left to the
  // volume header's own write, after every node of the copy.
  virtual void PublishGrowth();
  virtual bool IsReadOnly() const;
  // Marks the volume header dirty and the file dirty.
  virtual void MarkDirty();
  bool IsDirty() const { return dirty_; }
  void ClearDirty() { dirty_ = false; }

  // Blocks the allocation file keeps this file's allocations a multiple
  // of; 0xFFFFFFFF for no granule.
  uint32_t GetAllocationGranule() const { return granule_; }
  void SetAllocationGranule(uint32_t granule) { granule_ = granule; }
  // Writes the extents past the first eight somewhere; without one, a file
  // with more than eight extents is corrupted. The extents overflow file
  // sets it for the others.
  void SetOverflowSaver(std::function<void(SpecialFile&)> saver) { saveOverflow_ = std::move(saver); }
  // Writes the saved overflow records out, behind a barrier: called before
  // a volume header that counts the extents past eight goes out.
  void SetOverflowFlusher(std::function<void()> flusher) { flushOverflow_ = std::move(flusher); }

  // The fork data as the volume header on the disk holds it. A header
  // written before this file's overflow records are out, or before a move
  // to a new list is complete, carries these bytes instead of the new ones.
  const uint8_t* PublishedForkData() const { return published_; }
  bool IsForkPublishable() const { return !overflowUnwritten_ && !moveUnwritten_; }
  // The volume header holding the fork data as it stands went out.
  void NotePublished();
  // Every tree wrote back: the overflow records this file saved and the
  // nodes of a moved copy are on the disk.
  void NoteTreesWritten() { overflowUnwritten_ = moveUnwritten_ = false; }
  // Moved since the disk's volume header was written.
  bool HasUnpublishedMove() const { return unpublishedMove_; }

 protected:
  // A file of no volume, for test doubles that override the operations.
  SpecialFile() = default;

 private:
  // The volume byte offset of the file offset and the bytes contiguous
  // from there in the list.
  void Locate(const ExtentsDescriptorArray& list, uint64_t offset, uint64_t* at, uint64_t* run) const;
  // Checks the range and calls visit (done, volume offset, bytes) for each
  // contiguous run of it.
  template <typename Visit>
  void ForEachRun(const void* buffer, uint64_t offset, uint32_t length, Visit visit);
  void CopyContent(const ExtentsDescriptorArray& from, const ExtentsDescriptorArray& to, uint64_t bytes);
  void WriteForkData(uint64_t logicalSize);

  VolumeIo* volume_ = nullptr;
  uint32_t fileId_ = 0;
  uint32_t forkAt_ = 0;
  uint32_t blockSize_ = 0;
  uint32_t volumeBlocks_ = 0;
  uint32_t granule_ = 0xFFFFFFFF;
  bool dirty_ = false;
  bool grown_ = false, moved_ = false;
  bool overflowUnwritten_ = false, moveUnwritten_ = false, unpublishedMove_ = false;
  uint8_t published_[kForkDataSize] = {};
  ExtentsDescriptorArray extents_;
  std::function<void(SpecialFile&)> saveOverflow_;
  std::function<void()> flushOverflow_;
};

}  // namespace hfsplus
