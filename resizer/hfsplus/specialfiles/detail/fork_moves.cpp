/*
 * Copies a fork's blocks from one extent list to another when the two places may share sectors on
 * a disk. Block ranges of either volume are turned into absolute sectors and remembered as they
 * are read. Before a pair is written over sectors read since the last flush, the pending writes
 * are flushed and the record starts afresh.
 */
#include "resizer/hfsplus/specialfiles/detail/fork_moves.h"

#include <algorithm>
#include <iterator>

#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "resizer/hfsplus/specialfiles/special_file.h"

namespace resizer {
namespace hfsplus {
namespace detail {

const void* ReadSinceBarrier::DriveOf(uint32_t side) const {
  return side == 0 ? static_cast<const void*>(manipulator_.Source().Drive())
                   : static_cast<const void*>(manipulator_.Destination().Drive());
}

SectorArea ReadSinceBarrier::SectorsOf(const BlockArea& blocks, uint32_t side) const {
  const HFSPlusProcessor& p = side == 0 ? manipulator_.Source() : manipulator_.Destination();
  const uint64_t spb = manipulator_.SourceSectorsPerBlock();
  // With a start sector of 100 and 8 sectors per block, blocks 2 to 3 give sectors 116 to 131,
  // both ends included. The 1ull keeps the sum from wrapping at the largest 32-bit block number.
  return SectorArea{p.StartSector() + blocks.begin * spb, p.StartSector() + (blocks.end + 1ull) * spb - 1};
}

void ReadSinceBarrier::AddRead(const BlockArea& blocks, uint32_t side) {
  if (blocks.IsEmpty()) return;
  const void* drive = DriveOf(side);
  SectorArea run = SectorsOf(blocks, side);
  // Merge with every run it touches so that the runs stay disjoint.
  auto it = read_.upper_bound(Key{drive, run.end + 1});
  // Adjacent runs merge too: adding 8-15 to 0-7 and 16-23 leaves the single run 0-23.
  while (it != read_.begin()) {
    auto before = std::prev(it);
    if (before->first.drive != drive || before->second + 1 < run.begin) break;
    run.begin = std::min(run.begin, before->first.first);
    run.end = std::max(run.end, before->second);
    it = read_.erase(before);
  }
  read_[Key{drive, run.begin}] = run.end;
}

bool ReadSinceBarrier::Overwrites(const BlockArea& blocks, uint32_t side) const {
  if (blocks.IsEmpty() || read_.empty()) return false;
  const void* drive = DriveOf(side);
  const SectorArea run = SectorsOf(blocks, side);
  // As the runs are disjoint, the last one starting at or before run.end also reaches furthest, so
  // testing it alone is enough.
  auto it = read_.upper_bound(Key{drive, run.end});
  if (it == read_.begin()) return false;
  --it;
  return it->first.drive == drive && it->second >= run.begin;
}

void RunRelocation(HFSPlusRawVolumeManipulator& manipulator, const ExtentsDescriptorArray& from,
                   const ExtentsDescriptorArray& to, BuffersPoolForMoveOperation& pool, uint32_t readSide,
                   uint32_t writeSide, const PairCopy& copy) {
  ReadSinceBarrier read(manipulator);
  AreaPartsIterator pairs(manipulator, from, to, pool);
  while (!pairs.Done()) {
    const AreaLimitsPair pair = pairs.Current();
    // Without the flush, the only stored copy of blocks read earlier could be overwritten before
    // their new copy is written out.
    if (read.Overwrites(pair.second, writeSide)) {
      manipulator.FlushWrites(writeSide);
      read.Clear();
    }
    read.AddRead(pair.first, readSide);
    copy(pair);
    pairs.Next();
  }
}

void CopyToDestination(HFSPlusRawVolumeManipulator& manipulator, const ExtentsDescriptorArray& working,
                       const ExtentsDescriptorArray& destination, BuffersPoolForMoveOperation& pool) {
  if (!ExtentListsDiffer(manipulator, working, destination)) return;
  // The numbering of the working list decides which volume is read; writes always go to the
  // destination.
  const bool fromDestination = working.Numbering() == ExtentNumbering::DestinationVolume;
  RunRelocation(manipulator, working, destination, pool, fromDestination ? 1 : 0, 1,
                [&manipulator, fromDestination](const AreaLimitsPair& pair) {
                  manipulator.CopyArea(pair, fromDestination, true);
                });
}

}  // namespace detail
}  // namespace hfsplus
}  // namespace resizer
