#pragma once
// The resize engine's one view of the two volumes at block level: the
// transfer buffer every copy passes through, the three volume areas with the
// numbering between source and destination, and the free space new places
// are taken from.
#include <cstdint>
#include <vector>

#include "resizer/hfsplus/relocation/areas.h"
#include "resizer/hfsplus/relocation/extents_descriptor_array.h"

namespace resizer {

class Bitmap;
class HFSPlusProcessor;

namespace hfsplus {

// Free ranges in the order the allocation file offers them. A handful of
// entries at most: one range cut by three areas plus the special files'
// pieces in area 2.
class FreeSpaceArray {
 public:
  virtual ~FreeSpaceArray() = default;

  uint32_t Size() const { return static_cast<uint32_t>(items_.size()); }
  const FreeSpace& operator[](uint32_t index) const { return items_[index]; }
  FreeSpace& operator[](uint32_t index) { return items_[index]; }
  void Append(const BlockArea& area, uint32_t numbering) { items_.push_back(FreeSpace{area, numbering}); }
  void Insert(uint32_t index, const BlockArea& area, uint32_t numbering);
  void Remove(uint32_t index);
  void Clear() { items_.clear(); }

 private:
  std::vector<FreeSpace> items_;
};

struct FreeSpaceMatrix {
  FreeSpaceArray arrays[2];
};

}  // namespace hfsplus

class VolumeScheme {
 public:
  VolumeScheme(uint32_t firstUsableBlock, uint32_t sourceTotalBlocks, uint32_t destinationTotalBlocks);
  virtual ~VolumeScheme() = default;

  // Area k's conversion of a range inside it; `area` is cut to the blocks
  // of side `from`.
  hfsplus::BlockArea ConvertInArea(uint32_t k, hfsplus::BlockArea& area, uint32_t from, uint32_t to) const;
  // Through the first area whose side `from` meets the range.
  hfsplus::BlockArea Convert(const hfsplus::BlockArea& area, uint32_t from, uint32_t to) const;

  hfsplus::VolumeArea areas[3];
  hfsplus::FreeSpaceMatrix freeSpace[2];
  uint32_t firstUsableBlock;
  uint32_t sourceTotalBlocks;
  uint32_t destinationTotalBlocks;
};

class HFSPlusRawVolumeManipulator : public hfsplus::BlockConversion {
 public:
  static constexpr uint32_t kTransferBytes = 65536;
  static constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
  // Special-file table order.
  static constexpr uint32_t kSpecialFiles = 7;

  HFSPlusRawVolumeManipulator(HFSPlusProcessor& source, HFSPlusProcessor& destination);
  ~HFSPlusRawVolumeManipulator() override;
  HFSPlusRawVolumeManipulator(const HFSPlusRawVolumeManipulator&) = delete;
  HFSPlusRawVolumeManipulator& operator=(const HFSPlusRawVolumeManipulator&) = delete;

  HFSPlusProcessor& Source() const { return source_; }
  HFSPlusProcessor& Destination() const { return destination_; }
  uint32_t SectorsPerBuffer() const { return sectorsPerBuffer_; }
  uint64_t CopiedSectors() const { return copiedSectors_; }
  uint8_t* TransferBuffer() const { return transferBuffer_; }
  VolumeScheme& Scheme() { return scheme_; }
  const VolumeScheme& Scheme() const { return scheme_; }

  uint32_t SourceSectorsPerBlock() const;
  uint32_t SectorSize(uint32_t side) const;
  uint32_t SourceTotalBlocks() const;
  uint32_t DestinationTotalBlocks() const;
  uint32_t DestinationFreeBlocks() const;
  uint32_t SourceDataClumpSize() const;
  uint32_t FirstUsableBlock() const { return scheme_.firstUsableBlock; }
  bool NoOverlap() const;

  uint32_t BitmapBlockCount() const;
  uint32_t JournalBlockCount() const;
  uint32_t MetadataBlockCount() const;
  hfsplus::BlockArea StandardPlace(uint32_t index) const;
  hfsplus::BlockArea OverlapArea(uint32_t side) const;
  hfsplus::BlockArea FlaggedSpan(uint32_t side) const;

  void PlanSpecialFileArea();
  void PlanOverlapArea();
  void PlanShiftedArea();
  void FillFirstFreeSpaceMatrix(uint32_t numbering);
  void FillSecondFreeSpaceMatrix(uint32_t numbering);
  void AddFreeRangesOutsideAreas(hfsplus::FreeSpaceArray& array, uint32_t numbering) const;
  void AddForkPiecesInArea(const uint8_t* forkData, hfsplus::FreeSpaceArray& array) const;

  // The blocks of the other volume over the same sectors.
  hfsplus::BlockArea SourceAreaOf(const hfsplus::BlockArea& area) const;
  hfsplus::BlockArea DestinationAreaOf(const hfsplus::BlockArea& area) const;
  uint32_t DestinationBlockOf(uint32_t block) const;
  uint32_t DestinationBlockOf(uint32_t block, hfsplus::ExtentNumbering from) const override;

  uint32_t ReadSourceSectors(uint64_t first, uint64_t count);
  uint32_t WriteDestinationSectors(uint64_t first, uint64_t count, bool doNotCount);
  void ReadBlocks(uint32_t block, uint32_t offset, uint8_t* target, uint32_t length, uint32_t side);
  void WriteToFork(const hfsplus::ExtentsDescriptorArray& extents, uint32_t forkBlock, uint32_t offset,
                   const uint8_t* data, uint32_t length, uint32_t side, bool raw, bool doNotCount);
  void CopyArea(const hfsplus::AreaLimitsPair& pair, bool fromDestination, bool doNotCount);
  void MoveFromSource(const hfsplus::AreaLimitsPair& pair, bool toDestination);
  void MoveWithinDestination(const hfsplus::AreaLimitsPair& pair, uint32_t numbering);

  // A write barrier on the drive of one side (0 source, 1 destination):
  // what was written there so far is stable before any later write.
  void FlushWrites(uint32_t side);

  void StartProgress(uint64_t total);
  void ReportProgress();
  void CheckCopied() const;

  // The (n + 1)-th clear bit in [start, end); bits past the bitmap count as
  // clear.
  static uint32_t FindNthClearBit(const Bitmap& bitmap, uint32_t start, uint32_t n, uint32_t end);

 private:
  enum class Reader { Source, Destination };
  enum class Writer { DestinationCounted, DestinationUncounted, Source };
  void Transfer(const hfsplus::AreaLimitsPair& pair, Reader reader, Writer writer);
  uint32_t ReadDestinationSectors(uint64_t first, uint64_t count);
  uint32_t WriteSourceSectors(uint64_t first, uint64_t count);
  void CheckBlockOffset(const void* buffer, uint32_t length, uint32_t offset, uint32_t side) const;
  // The fork data of special-file table entry k in the source's header.
  const uint8_t* SourceFork(uint32_t index) const;
  bool JournalCounts() const;

  HFSPlusProcessor& source_;
  HFSPlusProcessor& destination_;
  uint8_t* transferBuffer_ = nullptr;
  uint32_t sectorsPerBuffer_ = 0;
  uint64_t copiedSectors_ = 0;
  VolumeScheme scheme_;
};

}  // namespace resizer
