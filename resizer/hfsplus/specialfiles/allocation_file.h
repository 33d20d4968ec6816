#pragma once
// The allocation file of a resize: the bitmaps every placement is recorded
// in, the allocator of working and destination places, and the writer of
// the destination's allocation file.
#include <cstdint>
#include <map>
#include <vector>

#include "resizer/framework/containers.h"
#include "resizer/hfsplus/specialfiles/special_file.h"

namespace resizer {
namespace hfsplus {

class AllocationFile : public VolumeBitmapConverter {
 public:
  enum Side : uint32_t { kSourceSide = 0, kDestinationSide = 1 };

  AllocationFile(HFSPlusRawVolumeManipulator& manipulator, uint8_t* forkData, Bitmap& sourceBitmap,
                 uint32_t sourceTotalBlocks, uint32_t destinationTotalBlocks, SpecialFilesContext& context);

  // Writes the destination bitmap through the destination extents.
  void Commit() override;
  void PlaceOnDestination(SpecialFile& file) override;
  void GrowFile(SpecialFile& file, uint32_t blocks) override;
  // Best fit for a special file; an empty list when it cannot.
  void AllocateSpecialExtents(uint32_t blocks, ExtentsDescriptorArray& list, ExtentNumbering numbering,
                              uint32_t fileID, uint32_t granularity) override;
  // First fit for an ordinary fork; an empty list when it cannot.
  void AllocateExtents(uint32_t blocks, ExtentsDescriptorArray& list, ExtentNumbering numbering,
                       uint32_t fileID) override;
  uint32_t FindFreeRun(uint32_t wanted, uint32_t& rest, const BlockArea& area, ExtentNumbering numbering,
                       uint32_t granularity) override;
  void MarkExtent(const uint8_t* descriptor, bool value, ExtentNumbering numbering) override;
  void SetBlocks(ConverterBitmap which, uint32_t first, uint32_t count, bool value) override;

  // The file's currentExtents into destinationBitmap at their source block
  // numbers; for the extents overflow file also the bad block file's
  // overflow extents, which the caller gathers from that tree.
  void MarkSourceExtents(SpecialFile& file, const ExtentsDescriptorArray* badBlockExtents = nullptr);
  void ReleaseSourceExtents(SpecialFile& file);
  uint32_t CountBlocksToCopy() const;
  void PlanWorkingPlace(SpecialFile& file);
  // A file that stayed on its source blocks keeps the destination blocks
  // sharing the disk with them from every place planned after this, until
  // the file itself is placed. Only blocks still free are held.
  void HoldInPlace(SpecialFile& file);
  void CopyKeptBlocks();
  void SetAllocationForkSize();
  uint32_t FreeBlocks(Side side) const;
  // Node-sized runs for the B-tree files, none for the others.
  uint32_t GranularityOf(SpecialFile& file);
  // Forgets where earlier searches found used blocks; for a caller that
  // clears bits of the bitmaps itself after allocations began.
  void ForgetSearches();

  Bitmap* sourceBitmap;
  Bitmap destinationBitmap;
  Bitmap overlapBitmap;
  Bitmap keptBitmap;
  uint32_t sourceTotalBlocks;
  uint32_t destinationTotalBlocks;
  uint32_t sourceAllocationBlocks;
  uint32_t destinationAllocationBlocks;
  // The bounds of the two views, fixed at construction.
  uint32_t differenceBound;
  uint32_t freeBound;

 private:
  bool Overlap() const;
  // The first run of free blocks in the area, at most `maximum` long.
  BlockArea FirstFreeRun(const BlockArea& area, uint32_t maximum, ExtentNumbering numbering);
  // The next free run of an entry of a free-space array, in the requested
  // numbering; the area keeps what lies after it.
  BlockArea NextRun(uint32_t wanted, BlockArea& area, uint32_t entryNumbering, ExtentNumbering numbering,
                    uint32_t granularity);
  uint32_t NextUsed(uint32_t from, uint32_t end, uint32_t side) const;
  uint32_t NextFree(uint32_t from, uint32_t end, uint32_t side) const;
  bool LiesOn(const ExtentsDescriptorArray& list, const BlockArea& reserved) const;
  void MarkAll(const ExtentsDescriptorArray& list, bool value);
  void CommitWorkingPlace(SpecialFile& file);
  void ReleaseHeld(SpecialFile& file);
  void Freed(uint32_t side, uint32_t first);
  uint32_t DifferenceCount(uint32_t first, uint32_t end) const;

  // Per side: the first block of a searched area -> the first block of it
  // that may be free. Lowered whenever blocks are freed, so that repeated
  // allocations from the same area do not walk its used blocks again.
  std::map<uint32_t, uint32_t> searched_[2];
  // By table index: files that stayed on their source blocks, and the
  // destination runs held for each.
  uint32_t stayedInPlace_ = 0;
  std::vector<BlockArea> held_[kNoSpecialFileIndex];
};

}  // namespace hfsplus
}  // namespace resizer
