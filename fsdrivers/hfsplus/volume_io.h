#pragma once
// What the special files need of their volume: the volume header image that
// holds their fork data, byte access at volume offsets (the driver routes it
// through its journal, replay map and block cache), the read-only flag, the
// driver's clean flags and the allocation file's block allocator.
#include <cstdint>

namespace hfsplus {

class ExtentsDescriptorArray;

// Volume header offsets the special files use.
constexpr uint32_t kHeaderBlockSize = 40;
constexpr uint32_t kHeaderTotalBlocks = 44;
constexpr uint32_t kHeaderDataClumpSize = 60;
constexpr uint32_t kAllocationForkAt = 112;
constexpr uint32_t kExtentsForkAt = 192;
constexpr uint32_t kCatalogForkAt = 272;
constexpr uint32_t kAttributesForkAt = 352;
constexpr uint32_t kForkDataSize = 80;

constexpr uint32_t kAllocationFileId = 6;
constexpr uint32_t kExtentsOverflowFileId = 3;
constexpr uint32_t kCatalogFileId = 4;
constexpr uint32_t kAttributesFileId = 8;

// The driver's clean flags: a bit is set while its file has nothing unwritten.
constexpr uint8_t kCleanExtents = 0x02;
constexpr uint8_t kCleanCatalog = 0x04;
constexpr uint8_t kCleanAttributes = 0x08;

// Hands out and takes back allocation blocks; the allocation file over its
// bitmap is the real one. Nothing it answers false to has changed a bit.
class ForkAllocator {
 public:
  virtual ~ForkAllocator() = default;
  // Appends extents of `blocks` free blocks behind the list's last one,
  // the list keeping at most maxExtents extents; false when there is no
  // such room.
  virtual bool AddBlocks(ExtentsDescriptorArray& list, uint32_t blocks, uint32_t maxExtents) = 0;
  // A new list of `blocks` free blocks in at most maxExtents extents, the
  // old list of the fork left allocated; false when there is no room.
  virtual bool AllocateList(uint32_t blocks, uint32_t maxExtents, ExtentsDescriptorArray& list) = 0;
  virtual void FreeList(const ExtentsDescriptorArray& list) = 0;
};

class VolumeIo {
 public:
  virtual ~VolumeIo() = default;
  // The primary volume header, 512 bytes as stored (big-endian). The
  // special files change their fork data in place and then call
  // MarkVolumeHeaderDirty.
  virtual uint8_t* VolumeHeader() = 0;
  virtual void MarkVolumeHeaderDirty() = 0;
  // Whole byte runs at volume offsets; they throw file-facility errors, a
  // short read 0x40001, a short write 0x40003.
  virtual void ReadVolume(void* buffer, uint64_t offset, uint32_t length) = 0;
  virtual void WriteVolume(const void* buffer, uint64_t offset, uint32_t length) = 0;
  // Every write so far is on the volume.
  virtual void Barrier() = 0;
  virtual bool IsReadOnly() const = 0;
  // The driver's byte of clean flags.
  virtual uint8_t& CleanFlags() = 0;
  // Null while there is no allocation file: the files cannot grow then.
  virtual ForkAllocator* Allocator() = 0;
  // Before a tree writes nodes back: what its records may name (the
  // allocation bits of blocks taken) is put out first. Volumes that keep
  // nothing unwritten have nothing to do.
  virtual void BeforeTreeWriteBack() {}
  // The volume header as it stands (a special file's grown fork data)
  // goes out now, behind a barrier.
  virtual void WriteVolumeHeaderNow() {}
};

}  // namespace hfsplus
