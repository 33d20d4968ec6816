#pragma once
// A fork's extents as the resize engine edits them: descriptors kept byte
// for byte as on disk, in fork order, with their count, block total and the
// volume whose block numbers they carry. Records of eight descriptors are
// cut from it for the fork data and the overflow records.
#include <cstdint>

#include "resizer/hfsplus/containers/buffers.h"
#include "resizer/hfsplus/relocation/areas.h"

namespace resizer {
namespace hfsplus {

enum class ExtentNumbering : uint32_t { SourceVolume = 0, DestinationVolume = 1, NotSet = 2 };

constexpr uint32_t kExtentDescriptorBytes = 8;
constexpr uint32_t kExtentsPerRecord = 8;
constexpr uint32_t kExtentRecordBytes = kExtentDescriptorBytes * kExtentsPerRecord;
// The tag of an extent nobody has classified yet.
constexpr uint32_t kUnclassifiedExtent = 5;

struct ExtentDescriptorAndTypePair {
  virtual ~ExtentDescriptorAndTypePair() = default;
  ExtentDescriptorAndTypePair() = default;
  ExtentDescriptorAndTypePair(const ExtentDescriptorAndTypePair&) = default;
  ExtentDescriptorAndTypePair& operator=(const ExtentDescriptorAndTypePair&) = default;

  uint32_t Start() const;
  uint32_t Count() const;
  void Set(uint32_t start, uint32_t count);

  // startBlock then blockCount, big-endian, as the on-disk descriptor.
  uint8_t descriptor[kExtentDescriptorBytes] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t type = kUnclassifiedExtent;
};

// Block numbers of one volume's numbering turned into the destination's;
// the volume manipulator answers for a resize.
class BlockConversion {
 public:
  virtual ~BlockConversion() = default;
  virtual uint32_t DestinationBlockOf(uint32_t block, ExtentNumbering from) const = 0;
};

class ExtentsDescriptorArray {
 public:
  ExtentsDescriptorArray();
  virtual ~ExtentsDescriptorArray() = default;
  ExtentsDescriptorArray(const ExtentsDescriptorArray&) = delete;
  ExtentsDescriptorArray& operator=(const ExtentsDescriptorArray& other);

  uint32_t ExtentCount() const { return extentCount_; }
  uint32_t TotalBlocks() const { return totalBlocks_; }
  ExtentNumbering Numbering() const { return numbering_; }
  void SetNumbering(ExtentNumbering numbering) { numbering_ = numbering; }

  void Clear();
  // Appends descriptors up to the first empty one; the number taken.
  uint32_t LoadExtents(const uint8_t* descriptors, uint32_t maximum);
  void AppendArray(const ExtentsDescriptorArray& other);
  void InsertExtent(uint32_t index, const uint8_t* descriptor);
  void RemoveExtent(uint32_t index);
  void SetExtent(uint32_t index, uint32_t start, uint32_t count);
  const uint8_t* GetExtent(uint32_t index) const;
  uint32_t GetType(uint32_t index) const;
  void SetType(uint32_t index, uint32_t type);
  void SetTypeForAll(uint32_t type);

  uint32_t BlocksBefore(uint32_t index) const;
  uint32_t RecordCount() const { return (extentCount_ + kExtentsPerRecord - 1) / kExtentsPerRecord; }
  uint32_t GetRecordStartBlock(uint32_t recordNumber) const;
  const uint8_t* GetExtentRecord(uint32_t recordNumber);

  uint32_t GetForkPositionOfBlock(uint32_t block) const;
  BlockArea GetAreaAtForkPosition(uint32_t position) const;
  bool IsContiguousFrom(const BlockArea& area) const;
  uint32_t GetShortestExtentLength() const;
  bool IsSingleExtentBelow(const ExtentsDescriptorArray& other) const;
  AreaWithOffset FindPieceInArea(BlockArea& area, ExtentNumbering numbering) const;

  // All or nothing: a block the conversion cannot place leaves the array
  // as it was.
  void ConvertToDestination(const BlockConversion& conversion);
  void SortAndMerge();

 private:
  ExtentDescriptorAndTypePair& Item(uint32_t index) const;
  void CheckIndex(uint32_t index) const;

  // Holds the items; the accessors hand out slots of it from const members.
  mutable BufferedArray<ExtentDescriptorAndTypePair, uint32_t> items_;
  uint32_t extentCount_ = 0;
  uint32_t totalBlocks_ = 0;
  ExtentNumbering numbering_ = ExtentNumbering::NotSet;
  uint8_t record_[kExtentRecordBytes];
};

}  // namespace hfsplus
}  // namespace resizer
