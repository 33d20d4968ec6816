#pragma once
// One relocation of a fork run pair by pair, with a write barrier wherever
// a pair would overwrite sectors an earlier pair of it read: under a write
// cache that reorders, the earlier pair's copy must be stable before its
// old data goes, so that every prefix of the writes keeps either copy.
#include <cstdint>
#include <functional>
#include <map>

#include "resizer/hfsplus/relocation/areas.h"
#include "resizer/hfsplus/relocation/extents_descriptor_array.h"
#include "resizer/hfsplus/relocation/fork_relocation.h"

namespace resizer {

class HFSPlusRawVolumeManipulator;

namespace hfsplus {
namespace detail {

// The sectors read since the last barrier, per drive.
class ReadSinceBarrier {
 public:
  explicit ReadSinceBarrier(const HFSPlusRawVolumeManipulator& manipulator) : manipulator_(manipulator) {}

  void AddRead(const BlockArea& blocks, uint32_t side);
  bool Overwrites(const BlockArea& blocks, uint32_t side) const;
  void Clear() { read_.clear(); }

 private:
  struct Key {
    const void* drive;
    uint64_t first;
    bool operator<(const Key& other) const {
      return drive != other.drive ? std::less<const void*>()(drive, other.drive) : first < other.first;
    }
  };
  SectorArea SectorsOf(const BlockArea& blocks, uint32_t side) const;
  const void* DriveOf(uint32_t side) const;

  const HFSPlusRawVolumeManipulator& manipulator_;
  // Disjoint runs: first sector -> last sector.
  std::map<Key, uint64_t> read_;
};

using PairCopy = std::function<void(const AreaLimitsPair&)>;

// Copies every pair of the relocation from `from` to `to`; readSide and
// writeSide name the processors the copies read and write (0 source,
// 1 destination).
void RunRelocation(HFSPlusRawVolumeManipulator& manipulator, const ExtentsDescriptorArray& from,
                   const ExtentsDescriptorArray& to, BuffersPoolForMoveOperation& pool, uint32_t readSide,
                   uint32_t writeSide, const PairCopy& copy);

// A fork's data from its working place to its destination place, not
// counted for progress; nothing when the two are the same blocks.
void CopyToDestination(HFSPlusRawVolumeManipulator& manipulator, const ExtentsDescriptorArray& working,
                       const ExtentsDescriptorArray& destination, BuffersPoolForMoveOperation& pool);

}  // namespace detail
}  // namespace hfsplus
}  // namespace resizer
