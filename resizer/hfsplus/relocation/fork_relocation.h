#pragma once
// A fork moving from its current extents to new ones, as a sequence of move
// pairs no longer than the transfer buffer, ordered so that no pair
// overwrites source blocks whose data has not been copied yet.
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "resizer/hfsplus/relocation/areas.h"
#include "resizer/hfsplus/relocation/extents_descriptor_array.h"

namespace resizer {

class HFSPlusRawVolumeManipulator;

namespace hfsplus {

// Shared pieces of a fork keyed by their first and by their last block.
class AreaWithOffsetArray {
 public:
  // A piece must not overlap another already entered.
  void AddPiece(const AreaWithOffset& piece);
  void Clear() { pieces_.clear(); }
  bool Empty() const { return pieces_.empty(); }
  const std::map<uint32_t, AreaWithOffset>& Pieces() const { return pieces_; }

 private:
  std::map<uint32_t, AreaWithOffset> pieces_;
};

// The first stored piece that meets q; q keeps the blocks after it.
AreaWithOffset FindFirstPiece(const AreaWithOffsetArray& map, BlockArea& q);

// A fork as parts in fork order, each a block range with the fork
// position of its first block.
class AreaPartsWithOffsetArray {
 public:
  AreaPartsWithOffsetArray(const ExtentsDescriptorArray& extents, std::vector<AreaWithOffset>& storage);

  AreaWithOffset First();
  BlockArea SeekPosition(uint32_t position);
  BlockArea Take(const BlockArea& area);
  bool Empty() const { return parts_.empty(); }

 private:
  std::vector<AreaWithOffset>& parts_;
  BlockArea current_;
  uint32_t currentIndex_ = 0;
};

struct BuffersPoolForMoveOperation {
  virtual ~BuffersPoolForMoveOperation() = default;

  std::vector<AreaWithOffset> sourceParts;
  std::vector<AreaWithOffset> destinationParts;
  AreaWithOffsetArray sourcePieces;
  AreaWithOffsetArray destinationPieces;
  // Entry 0 is the pair to copy now.
  std::deque<AreaLimitsPair> pairs;
};

// The three extent arrays of a fork a special file moves.
class HFSPlusForkDefragmenter {
 public:
  explicit HFSPlusForkDefragmenter(uint8_t* forkData);
  virtual ~HFSPlusForkDefragmenter() = default;

  uint8_t* forkData;
  ExtentsDescriptorArray currentExtents;
  ExtentsDescriptorArray alternateExtents;
  ExtentsDescriptorArray destinationExtents;
  bool useAlternate = false;
};

}  // namespace hfsplus

// The blocks two extent arrays of one fork share, piece by piece, each seen
// in both arrays' numbering and fork positions.
class AreaIntersectionArray {
 public:
  struct PairOf {
    hfsplus::AreaWithOffset first;
    hfsplus::AreaWithOffset second;
  };

  class BeginSearch {
   public:
    BeginSearch(const HFSPlusRawVolumeManipulator& manipulator, const hfsplus::ExtentsDescriptorArray& firstArray,
                const hfsplus::ExtentsDescriptorArray& secondArray);
    // One step: the next piece of the first fork inside the extent being
    // searched; empty once that extent holds no more.
    const PairOf& Step();
    void NextExtent();
    bool Done() const { return extentIndex_ >= secondArray_.ExtentCount(); }

   private:
    hfsplus::BlockArea Convert(const hfsplus::BlockArea& area, hfsplus::ExtentNumbering from,
                               hfsplus::ExtentNumbering to) const;

    const HFSPlusRawVolumeManipulator& manipulator_;
    const hfsplus::ExtentsDescriptorArray& firstArray_;
    const hfsplus::ExtentsDescriptorArray& secondArray_;
    uint32_t extentIndex_ = 0;
    hfsplus::BlockArea rest_;
    hfsplus::BlockArea converted_;
    PairOf pair_;
  };
};

class AreaPartsIterator {
 public:
  AreaPartsIterator(HFSPlusRawVolumeManipulator& manipulator, const hfsplus::ExtentsDescriptorArray& source,
                    const hfsplus::ExtentsDescriptorArray& destination, hfsplus::BuffersPoolForMoveOperation& pool);
  virtual ~AreaPartsIterator();
  AreaPartsIterator(const AreaPartsIterator&) = delete;
  AreaPartsIterator& operator=(const AreaPartsIterator&) = delete;

  const hfsplus::AreaLimitsPair& Current() const { return pool_.pairs.front(); }
  bool Done() const;
  void Next();

 private:
  void FillSharedPieces();
  void MakeNextPair();
  uint32_t ResolveOverlaps(hfsplus::AreaWithOffset x);
  uint32_t MoveOverlappedFirst(hfsplus::BlockArea r, uint32_t position);
  void InsertFront(const hfsplus::AreaLimitsPair& pair);
  void CheckCopyOrder() const;

  HFSPlusRawVolumeManipulator& manipulator_;
  const hfsplus::ExtentsDescriptorArray& sourceArray_;
  const hfsplus::ExtentsDescriptorArray& destinationArray_;
  hfsplus::BuffersPoolForMoveOperation& pool_;
  hfsplus::AreaPartsWithOffsetArray sourceList_;
  hfsplus::AreaPartsWithOffsetArray destinationList_;
  uint32_t blocksPerPair_ = 1;
};

}  // namespace resizer
