// The allocation file of a resize: bitmaps, the allocator of special-file
// and fork places, the copy of blocks that keep their place, and the write
// of the destination's allocation file.
#include "resizer/hfsplus/specialfiles/allocation_file.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "resizer/hfsplus/specialfiles/detail/fork_moves.h"

namespace resizer {
namespace hfsplus {

namespace {

// Both bit searches report "nothing found" with this value, and FindFreeRun passes the same value
// on to its caller.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Searched areas remembered per side; an allocation starts from the few
// entries of the free-space arrays, later calls continue after a run.
constexpr size_t kRememberedSearches = 64;

[[noreturn]] void ExtentCorrupted() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted"); }
[[noreturn]] void VolumeTooLow() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Destination volume is too low"); }

uint32_t SideOf(ExtentNumbering numbering) { return numbering == ExtentNumbering::DestinationVolume ? 1 : 0; }
ExtentNumbering NumberingOf(uint32_t side) {
  return side == 1 ? ExtentNumbering::DestinationVolume : ExtentNumbering::SourceVolume;
}

// Saturates instead of wrapping, so a count of 2^32 becomes 2^32 - 1.
uint32_t Capped(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu)); }


// The first set bit in [from, end), bits past the bitmap clear; end if none.
uint32_t NextSet(const Bitmap& bitmap, uint32_t from, uint32_t end) {
  // The search stops at the bitmap's own end, but a miss still returns the caller's end, which is
  // what the callers' loops compare against.
  const uint32_t stop = std::min(end, bitmap.BitCount());
  if (from >= stop) return end;
  const uint32_t found = FindSetBit(bitmap.Bytes(), from, stop, 0);
  return found == kNone ? end : found;
}

// The first clear bit in [from, end); end if none.
uint32_t NextClear(const Bitmap& bitmap, uint32_t from, uint32_t end) {
  if (from >= end) return end;
  const uint32_t found = FindNthClearBit(bitmap, from, 0, end);
  return found == kNone ? end : found;
}

// The bits of byte k of a bitmap, those past its bit count clear.
uint8_t ByteOf(const Bitmap& bitmap, uint32_t k) {
  const uint64_t first = static_cast<uint64_t>(k) * 8;
  if (first >= bitmap.BitCount()) return 0;
  const uint64_t left = bitmap.BitCount() - first;
  const uint8_t value = bitmap.Bytes()[k];
  // The lowest bit of a byte is its first block: with 3 bits left the mask is 0x07.
  return left >= 8 ? value : static_cast<uint8_t>(value & ((1u << left) - 1));
}

}  // namespace

AllocationFile::AllocationFile(HFSPlusRawVolumeManipulator& volume, uint8_t* fork, Bitmap& source,
                               uint32_t sourceTotal, uint32_t destinationTotal, SpecialFilesContext& shared)
    : VolumeBitmapConverter(kAllocationFileID, volume, fork, shared),
      sourceBitmap(&source),
      sourceTotalBlocks(sourceTotal),
      destinationTotalBlocks(destinationTotal),
      sourceAllocationBlocks(ForkTotalBlocks(fork)),
      destinationAllocationBlocks(volume.BitmapBlockCount()) {
  // 64 bits wide so that the products below do not wrap.
  const uint64_t spb = volume.SourceSectorsPerBlock();
  const uint64_t destinationBlockBytes = volume.SectorSize(1) * spb;
  // A bitmap of 2^32 blocks and more is cut at the 32-bit bit count; its
  // storage still covers the whole allocation file.
  destinationBitmap.Reset(Capped(destinationAllocationBlocks * 8ull * destinationBlockBytes),
                          Capped(destinationAllocationBlocks * destinationBlockBytes));
  // Bit 0 of this bitmap stands for the first block of area 2's source side, not for block 0;
  // CopyKeptBlocks adds the start back.
  const BlockArea shifted = volume.Scheme().areas[2].area[0];
  if (!shifted.IsEmpty()) overlapBitmap.Reset(shifted.Size());
  // Only a move without overlap uses this bitmap; NextFree and NextUsed consult it in that case
  // alone.
  if (!Overlap()) keptBitmap.Reset(Capped(sourceAllocationBlocks * 8ull * volume.SectorSize(0) * spb));
  // No bitmap has a bit at or past its bound, so searches and counts can stop there.
  differenceBound = std::max(sourceBitmap->BitCount(), destinationBitmap.BitCount());
  freeBound = std::max(differenceBound, keptBitmap.BitCount());
}

bool AllocationFile::Overlap() const { return !manipulator->NoOverlap(); }

// B-trees are allocated in whole nodes so that no node is split between two extents.
uint32_t AllocationFile::GranularityOf(SpecialFile& file) {
  return file.IsBTreeFileID() ? file.BlocksPerNode() : kNoGranularity;
}

// Makes the next searches start from the beginning of their areas. Clearing bits other than
// through SetBlocks calls for this, since a remembered position would otherwise hide the freed
// blocks.
void AllocationFile::ForgetSearches() {
  searched_[0].clear();
  searched_[1].clear();
}

// An entry maps an area's first block to the position its next search starts from, everything
// between being in use. With 100 mapped to 180, freeing from block 150 pulls the position back to
// 150; freeing from 200 changes nothing.
void AllocationFile::Freed(uint32_t side, uint32_t first) {
  for (auto& entry : searched_[side])
    if (entry.first <= first && entry.second > first) entry.second = first;
}

// Setting bits leaves the remembered positions alone, as they are only lower bounds for the next
// free block; clearing bits must pull them back.
void AllocationFile::SetBlocks(ConverterBitmap which, uint32_t first, uint32_t count, bool value) {
  if (count == 0) return;
  if (count - 1 > kNone - first) ExtentCorrupted();
  switch (which) {
    case ConverterBitmap::Source:
      sourceBitmap->SetRange(first, first + count, value);
      if (!value) {
        Freed(0, first);
        // Without an overlap a destination block is free only if the source bitmap has it clear
        // too, so freeing it there can open it for side 1 as well.
        if (!Overlap()) Freed(1, first);
      }
      return;
    case ConverterBitmap::Destination:
      destinationBitmap.SetRange(first, first + count, value);
      if (!value) Freed(1, first);
      return;
    case ConverterBitmap::Overlap:
      overlapBitmap.SetRange(first, first + count, value);
      return;
    case ConverterBitmap::Kept:
      keptBitmap.SetRange(first, first + count, value);
      if (!value) Freed(1, first);
      return;
  }
}

// Marks an extent in the bitmap of its own volume and also the blocks over the same sectors in the
// other one, so that neither side hands out space the other is using. Destination extents convert
// through whichever area they meet, source extents through area 1 only.
void AllocationFile::MarkExtent(const uint8_t* descriptor, bool value, ExtentNumbering numbering) {
  const uint32_t s = Common::GetBE32(descriptor);
  const uint32_t c = Common::GetBE32(descriptor + 4);
  if (c == 0) return;
  const VolumeScheme& scheme = manipulator->Scheme();
  if (numbering == ExtentNumbering::DestinationVolume) {
    // The sum is taken in 64 bits; in 32 bits a corrupt extent could wrap and pass the check.
    if (static_cast<uint64_t>(s) + c > destinationTotalBlocks) ExtentCorrupted();
    SetBlocks(ConverterBitmap::Destination, s, c, value);
    const BlockArea other = scheme.Convert(BlockArea{s, s + c - 1}, 1, 0);
    if (!other.IsEmpty()) SetBlocks(ConverterBitmap::Source, other.begin, other.Size(), value);
    return;
  }
  if (static_cast<uint64_t>(s) + c > sourceTotalBlocks) ExtentCorrupted();
  SetBlocks(ConverterBitmap::Source, s, c, value);
  // Cut to the area first, because ConvertInArea drops a range that starts before it: with an area
  // of 100..199, blocks 90..109 would come out empty, while 100..109 convert.
  BlockArea shared = Intersect(BlockArea{s, s + c - 1}, scheme.areas[1].area[0]);
  if (shared.IsEmpty()) return;
  const BlockArea other = scheme.ConvertInArea(1, shared, 0, 1);
  if (!other.IsEmpty()) SetBlocks(ConverterBitmap::Destination, other.begin, other.Size(), value);
}

void AllocationFile::MarkAll(const ExtentsDescriptorArray& list, bool value) {
  for (uint32_t i = 0; i < list.ExtentCount(); ++i) MarkExtent(list.GetExtent(i), value, list.Numbering());
}

// Sets source block numbers in the destination bitmap unconverted, so that destination searches
// avoid the places the file occupies now. A descriptor of two zeros ends a list, while one with
// only a zero count is skipped. The bad block extents go in with the extents file.
void AllocationFile::MarkSourceExtents(SpecialFile& file, const ExtentsDescriptorArray* badBlockExtents) {
  if (file.IsBTreeFileID()) file.AsBTreeFile();
  auto mark = [this](const ExtentsDescriptorArray& list) {
    for (uint32_t i = 0; i < list.ExtentCount(); ++i) {
      const uint8_t* descriptor = list.GetExtent(i);
      const uint32_t s = Common::GetBE32(descriptor);
      const uint32_t c = Common::GetBE32(descriptor + 4);
      if (s == 0 && c == 0) return;
      if (c == 0) continue;
      if (c - 1 > kNone - s) ExtentCorrupted();
      destinationBitmap.SetRange(s, s + c, true);
    }
  };
  mark(file.currentExtents);
  if (file.fileID == kExtentsFileID && badBlockExtents != nullptr) mark(*badBlockExtents);
}

// Clears the source bitmap alone; unlike MarkExtent it leaves the destination bitmap as it is.
void AllocationFile::ReleaseSourceExtents(SpecialFile& file) {
  const ExtentsDescriptorArray& list = file.currentExtents;
  for (uint32_t i = 0; i < list.ExtentCount(); ++i) {
    const uint8_t* descriptor = list.GetExtent(i);
    const uint32_t s = Common::GetBE32(descriptor);
    const uint32_t c = Common::GetBE32(descriptor + 4);
    if (s == 0 || c == 0) return;
    if (static_cast<uint64_t>(s) + c > sourceTotalBlocks) ExtentCorrupted();
    SetBlocks(ConverterBitmap::Source, s, c, false);
  }
}

// Counts the blocks that are used in exactly one of the two bitmaps, a byte at a time. For blocks
// 5 to 11 (end 12) the first byte is masked with 0xE0 and the second with 0x0F, leaving 3 + 4 = 7
// bits. If the range lies within one byte, both masks apply to it.
uint32_t AllocationFile::DifferenceCount(uint32_t first, uint32_t end) const {
  end = std::min({end, sourceTotalBlocks, differenceBound});
  if (first >= end) return 0;
  uint32_t count = 0;
  const uint32_t firstByte = first >> 3;
  const uint32_t lastByte = (end - 1) >> 3;
  for (uint32_t k = firstByte; k <= lastByte; ++k) {
    uint8_t x = static_cast<uint8_t>(ByteOf(*sourceBitmap, k) ^ ByteOf(destinationBitmap, k));
    if (k == firstByte) x = static_cast<uint8_t>(x & (0xFFu << (first & 7)));
    if (k == lastByte) x = static_cast<uint8_t>(x & (0xFFu >> (7 - ((end - 1) & 7))));
    count += kBitCountTable[x];
  }
  return count;
}

// With 1000 source blocks and an overlap of 200..799, the count covers 0..199 and 800..999.
uint32_t AllocationFile::CountBlocksToCopy() const {
  const VolumeArea& overlap = manipulator->Scheme().areas[1];
  if (overlap.area[0].IsEmpty() && overlap.area[1].IsEmpty()) return DifferenceCount(0, sourceTotalBlocks);
  const BlockArea& range = overlap.area[0];
  // The overlap area's blocks keep their place: nothing of them is copied.
  const uint32_t after = range.IsEmpty() ? 0 : range.end + 1;
  return DifferenceCount(0, range.IsEmpty() ? sourceTotalBlocks : range.begin) +
         (after == 0 ? 0 : DifferenceCount(after, sourceTotalBlocks));
}

// The destination bitmap covers its whole allocation file and can have more bits than the volume
// has blocks, so counting stops at the block total.
uint32_t AllocationFile::FreeBlocks(Side side) const {
  const Bitmap& bitmap = side == kSourceSide ? *sourceBitmap : destinationBitmap;
  const uint32_t total = side == kSourceSide ? sourceTotalBlocks : destinationTotalBlocks;
  return total - CountBitsInRange(bitmap.Bytes(), 0, std::min(bitmap.BitCount(), total));
}

// With an overlap the destination bitmap alone decides for side 1; without one a block must be
// clear in the destination, source and kept bitmaps at once.
uint32_t AllocationFile::NextFree(uint32_t from, uint32_t end, uint32_t side) const {
  if (side == 0) return NextClear(*sourceBitmap, from, end);
  if (Overlap()) return NextClear(destinationBitmap, from, end);
  // Leapfrog: each bitmap's next clear bit from where the others stopped,
  // until all three agree.
  uint32_t x = from;
  while (x < end && x < freeBound) {
    uint32_t y = NextClear(destinationBitmap, x, end);
    y = NextClear(*sourceBitmap, y, end);
    y = NextClear(keptBitmap, y, end);
    // An unchanged position means that all three bitmaps have it clear. If the source pushed the
    // search from 10 to 14, another round must check the destination at 14.
    if (y == x || y >= end) return y;
    x = y;
  }
  // Past freeBound there are no bits left in the three bitmaps, so x itself is free.
  return std::min(x, end);
}

// The counterpart of NextFree. One used bit in any bitmap ends a free run, so the smallest of the
// three answers is enough and no repeated rounds are needed.
uint32_t AllocationFile::NextUsed(uint32_t from, uint32_t end, uint32_t side) const {
  if (side == 0) return NextSet(*sourceBitmap, from, end);
  if (Overlap()) return NextSet(destinationBitmap, from, end);
  const uint32_t stop = std::min(end, freeBound);
  if (from >= stop) return end;
  const uint32_t used =
      std::min({NextSet(destinationBitmap, from, stop), NextSet(*sourceBitmap, from, stop), NextSet(keptBitmap, from, stop)});
  return used >= stop ? end : used;
}

// Returns the first free run in the area, cut to the maximum. With a free block at 500, a maximum
// of 20 and block 510 in use, the result is 500..509. Nothing is marked, so until the caller marks
// it the same run is found again.
BlockArea AllocationFile::FirstFreeRun(const BlockArea& area, uint32_t maximum, ExtentNumbering numbering) {
  const uint32_t side = SideOf(numbering);
  const uint32_t total = side == 0 ? sourceTotalBlocks : destinationTotalBlocks;
  if (area.IsEmpty() || maximum == 0 || total == 0 || area.begin >= total) return {};
  const uint32_t last = std::min(area.end, total - 1);
  const uint32_t end = last + 1;
  uint32_t from = area.begin;
  auto remembered = searched_[side].find(area.begin);
  // The blocks before the remembered position were found in use, and Freed pulls it back, so the
  // search can skip them.
  if (remembered != searched_[side].end()) from = std::max(from, remembered->second);
  const uint32_t p = from >= end ? end : NextFree(from, end, side);
  // The position is stored even when nothing was found, which makes the next search of a full area
  // cheap. Once the table is full, new areas are simply searched from their start each time.
  if (remembered != searched_[side].end())
    remembered->second = p;
  else if (searched_[side].size() < kRememberedSearches)
    searched_[side][area.begin] = p;
  if (p >= end) return {};
  const uint32_t limit = Capped(std::min<uint64_t>(static_cast<uint64_t>(p) + maximum, end));
  const uint32_t used = NextUsed(p, limit, side);
  // p itself is free, so the used block lies after it and the run holds at least one block.
  return BlockArea{p, used - 1};
}

// Returns the start of a run and sets rest to the blocks still missing, so the run length is
// wanted - rest. Wanting 12 blocks with a granularity of 4 and finding 50..59 gives start 50,
// length 8 and rest 4. When nothing fits, rest equals wanted.
uint32_t AllocationFile::FindFreeRun(uint32_t wanted, uint32_t& rest, const BlockArea& area,
                                     ExtentNumbering numbering, uint32_t granularity) {
  rest = wanted;
  if (area.IsEmpty() || wanted == 0) return kNone;
  BlockArea left = area;
  for (;;) {
    BlockArea run = FirstFreeRun(left, wanted, numbering);
    if (run.IsEmpty()) return kNone;
    if (granularity != kNoGranularity && granularity != 0 && run.Size() % granularity != 0) {
      const uint32_t whole = run.Size() / granularity * granularity;
      if (whole == 0) {
        // Too short for one node: look after it.
        if (run.end >= left.end) return kNone;
        left.begin = run.end + 1;
        continue;
      }
      run.end = run.begin + whole - 1;
    }
    rest = wanted - run.Size();
    return run.begin;
  }
}

// Moves the area past the run it found, so repeated calls walk through the area without marking
// anything. The search uses the entry's numbering and the result is converted to the caller's; an
// empty result can also mean that the run has no counterpart there.
BlockArea AllocationFile::NextRun(uint32_t wanted, BlockArea& area, uint32_t entryNumbering, ExtentNumbering numbering,
                                  uint32_t granularity) {
  uint32_t rest = 0;
  const uint32_t start = FindFreeRun(wanted, rest, area, NumberingOf(entryNumbering), granularity);
  if (start == kNone) return {};
  const BlockArea run{start, start + (wanted - rest) - 1};
  // A used-up area becomes empty, which ends the callers' loops.
  if (run.end >= area.end)
    area = BlockArea{};
  else
    area.begin = run.end + 1;
  return manipulator->Scheme().Convert(run, entryNumbering, SideOf(numbering));
}

// Collects free runs first and marks only the chosen ones. On success the list holds exactly the
// requested blocks, marked as used; if the space does not suffice, the marks are undone and the
// list is empty. The early returns leave the list as it was passed in.
void AllocationFile::AllocateSpecialExtents(uint32_t blocks, ExtentsDescriptorArray& list, ExtentNumbering numbering,
                                            uint32_t id, uint32_t granularity) {
  if (blocks == 0 || !context->IsSpecialFileID(id)) return;
  const VolumeScheme& scheme = manipulator->Scheme();
  if (numbering == ExtentNumbering::SourceVolume) {
    // Working places in the source only while free space is plentiful.
    const BlockArea q = manipulator->FlaggedSpan(1);
    // With a span of 1000 blocks, more than 3000 free destination blocks are needed to go on.
    if (3ull * q.Size() >= manipulator->DestinationFreeBlocks()) return;
  }
  const bool tree = id == kExtentsFileID || id == kCatalogFileID || id == kAttributesFileID;
  if (tree && granularity == kNoGranularity) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid file ID");
  const uint32_t index = context->SpecialFileIndex(id);
  const BlockArea reserved = manipulator->StandardPlace(index);

  // Candidate runs by (length, start), each no longer than the request.
  std::set<std::pair<uint32_t, uint32_t>> runs;
  const FreeSpaceArray& entries = scheme.freeSpace[0].arrays[SideOf(numbering)];
  bool exact = false;
  for (uint32_t k = 0; k < entries.Size() && !exact; ++k) {
    const FreeSpace& entry = entries[k];
    BlockArea area = entry.area;
    // An entry that meets the file's standard place is narrowed to that place, so the rest of the
    // entry offers no runs.
    if (entry.numbering == 1 && !Intersect(area, reserved).IsEmpty()) area = Intersect(area, reserved);
    while (!area.IsEmpty()) {
      const BlockArea converted = NextRun(blocks, area, entry.numbering, numbering, granularity);
      if (converted.IsEmpty()) break;
      runs.insert({converted.Size(), converted.begin});
      // A run of the full length ends the whole search, as no other can serve better.
      if (converted.Size() == blocks) {
        exact = true;
        break;
      }
    }
  }

  list.Clear();
  uint32_t remaining = blocks;
  while (remaining > 0 && !runs.empty()) {
    // Takes the shortest run that holds all that remains, or else the longest one. With runs of 3,
    // 5 and 8 and a request for 10, the run of 8 goes first, then 2 blocks of the run of 3.
    auto fit = runs.lower_bound({remaining, 0});
    uint32_t start = 0;
    uint32_t count = 0;
    if (fit != runs.end()) {
      start = fit->second;
      count = remaining;
      runs.erase(fit);
    } else {
      auto longest = std::prev(runs.end());
      start = longest->second;
      count = longest->first;
      runs.erase(longest);
    }
    uint8_t descriptor[kExtentDescriptorBytes];
    Common::PutBE32(descriptor, start);
    Common::PutBE32(descriptor + 4, count);
    MarkExtent(descriptor, true, numbering);
    list.LoadExtents(descriptor, 1);
    remaining -= count;
  }
  // Must come before MarkAll, which takes the numbering from the list.
  list.SetNumbering(numbering);
  const bool journal = index == 1 || index == 2;
  // A journal file must lie in one piece, and the extents overflow file must fit the extents of
  // its fork data, because HFS+ cannot record further extents of that file in itself.
  if (remaining != 0 || (journal && list.ExtentCount() > 1) ||
      (index == 3 && list.ExtentCount() > kExtentsPerRecord)) {
    MarkAll(list, false);
    list.Clear();
    return;
  }
  // Runs were taken by length, so the extents are not yet in block order.
  list.SortAndMerge();
}

// Serves the files that are not special: takes free runs in entry order until the request is met
// and appends them to the list. On failure only the blocks taken here are released, but the list
// is emptied of everything it held.
void AllocationFile::AllocateExtents(uint32_t blocks, ExtentsDescriptorArray& list, ExtentNumbering numbering,
                                     uint32_t id) {
  if (blocks == 0 || context->IsSpecialFileID(id)) return;
  const VolumeScheme& scheme = manipulator->Scheme();
  const FreeSpaceArray& entries = scheme.freeSpace[1].arrays[SideOf(numbering)];
  ExtentsDescriptorArray taken;
  taken.SetNumbering(numbering);
  uint32_t remaining = blocks;
  for (uint32_t k = 0; k < entries.Size() && remaining > 0; ++k) {
    const FreeSpace& entry = entries[k];
    BlockArea area = entry.area;
    while (!area.IsEmpty() && remaining > 0) {
      // Asks only for what remains, so the total cannot exceed the request.
      const BlockArea converted = NextRun(remaining, area, entry.numbering, numbering, kNoGranularity);
      if (converted.IsEmpty()) break;
      uint8_t descriptor[kExtentDescriptorBytes];
      Common::PutBE32(descriptor, converted.begin);
      Common::PutBE32(descriptor + 4, converted.Size());
      // Marked at once, so that a later entry covering the same blocks does not offer them again.
      MarkExtent(descriptor, true, numbering);
      const uint32_t n = taken.ExtentCount();
      const uint8_t* lastExtent = n == 0 ? nullptr : taken.GetExtent(n - 1);
      // A run that starts right after the last extent extends it: 100 with count 20, followed by a
      // run of 30 at 120, becomes 100 with count 50.
      if (lastExtent != nullptr &&
          static_cast<uint64_t>(Common::GetBE32(lastExtent)) + Common::GetBE32(lastExtent + 4) == converted.begin)
        taken.SetExtent(n - 1, Common::GetBE32(lastExtent), Common::GetBE32(lastExtent + 4) + converted.Size());
      else
        taken.LoadExtents(descriptor, 1);
      remaining -= converted.Size();
    }
  }
  if (remaining != 0) {
    MarkAll(taken, false);
    list.Clear();
    return;
  }
  taken.SortAndMerge();
  list.AppendArray(taken);
  list.SetNumbering(numbering);
}

// Finds the interim place a special file moves to, in source numbering with an overlap and in
// destination numbering without one. A file without blocks needs none.
void AllocationFile::PlanWorkingPlace(SpecialFile& file) {
  if (file.currentExtents.TotalBlocks() == 0) return;
  const ExtentNumbering numbering = Overlap() ? ExtentNumbering::SourceVolume : ExtentNumbering::DestinationVolume;
  AllocateSpecialExtents(file.currentExtents.TotalBlocks(), file.alternateExtents, numbering, file.fileID,
                         GranularityOf(file));
  if (file.alternateExtents.ExtentCount() != 0) return;
  if (!Overlap()) VolumeTooLow();
  // With an overlap the file may stay where it is.
  file.alternateExtents = file.currentExtents;
  // HoldInPlace acts only on files recorded here.
  if (file.Index() < kNoSpecialFileIndex) stayedInPlace_ |= 1u << file.Index();
}

// For a file that stayed where it was, reserves the destination blocks under it that are still
// clear, so that other files are not placed over its data. The runs set here are remembered: if
// 13..14 of 10..19 are already used, 10..12 and 15..19 are held, and ReleaseHeld later leaves
// 13..14 alone. A second call does nothing while runs are held.
void AllocationFile::HoldInPlace(SpecialFile& file) {
  const uint32_t index = file.Index();
  if (index >= kNoSpecialFileIndex || (stayedInPlace_ & (1u << index)) == 0 || !held_[index].empty()) return;
  const ExtentsDescriptorArray& list = file.alternateExtents;
  if (list.Numbering() != ExtentNumbering::SourceVolume) return;
  const uint32_t bits = std::min(destinationBitmap.BitCount(), destinationTotalBlocks);
  for (uint32_t i = 0; i < list.ExtentCount(); ++i) {
    const uint8_t* e = list.GetExtent(i);
    const uint32_t s = Common::GetBE32(e);
    const uint32_t c = Common::GetBE32(e + 4);
    if (c == 0) continue;
    if (c - 1 > kNone - s) ExtentCorrupted();
    const BlockArea shared = manipulator->DestinationAreaOf(BlockArea{s, s + c - 1});
    // Blocks without a counterpart in the destination cannot be handed out there and need no hold.
    if (shared.IsEmpty() || shared.begin >= bits) continue;
    const uint32_t end = std::min(shared.end + 1, bits);
    for (uint32_t p = NextClear(destinationBitmap, shared.begin, end); p < end;) {
      const uint32_t q = NextSet(destinationBitmap, p, end);
      SetBlocks(ConverterBitmap::Destination, p, q - p, true);
      held_[index].push_back(BlockArea{p, q - 1});
      p = q < end ? NextClear(destinationBitmap, q, end) : end;
    }
  }
}

void AllocationFile::ReleaseHeld(SpecialFile& file) {
  const uint32_t index = file.Index();
  if (index >= kNoSpecialFileIndex) return;
  for (const BlockArea& run : held_[index]) SetBlocks(ConverterBitmap::Destination, run.begin, run.Size(), false);
  held_[index].clear();
}

// A list in source numbering can match only with an overlap, and only if the whole reserved range
// has a source counterpart; a partly converted range would compare the wrong length.
bool AllocationFile::LiesOn(const ExtentsDescriptorArray& list, const BlockArea& reserved) const {
  if (list.ExtentCount() == 0 || reserved.IsEmpty()) return false;
  if (list.Numbering() == ExtentNumbering::DestinationVolume) return list.IsContiguousFrom(reserved);
  if (!Overlap()) return false;
  const BlockArea source = manipulator->SourceAreaOf(reserved);
  return source.Size() == reserved.Size() && list.IsContiguousFrom(source);
}

// Makes the working place final, converted to destination blocks and marked. If the conversion
// fails, the extents are left empty, which PlaceOnDestination reports as a volume too low.
void AllocationFile::CommitWorkingPlace(SpecialFile& file) {
  file.destinationExtents = file.alternateExtents;
  if (file.destinationExtents.Numbering() == ExtentNumbering::SourceVolume)
    file.destinationExtents.ConvertToDestination(*manipulator);
  if (file.destinationExtents.Numbering() != ExtentNumbering::DestinationVolume) {
    // A working place the destination cannot see is no place there.
    file.destinationExtents.Clear();
    file.destinationExtents.SetNumbering(ExtentNumbering::DestinationVolume);
    return;
  }
  MarkAll(file.destinationExtents, true);
}

// Chooses the final place, in order of preference: the working place if it already lies on the
// standard place, a newly allocated place, or the working place after all if that is a single
// extent below the new one. A file that already has destination extents only gives up its held
// blocks.
void AllocationFile::PlaceOnDestination(SpecialFile& file) {
  ReleaseHeld(file);
  const uint32_t blocks = ForkTotalBlocks(file.forkData);
  if (file.destinationExtents.ExtentCount() != 0 || blocks == 0) return;
  const bool journal = context->JournalKnown() && file.IsJournalFile();
  // A journal file keeps the marks of its old and working places. For other files they are cleared
  // so that the search below can use those blocks again.
  if (!journal) {
    MarkAll(file.currentExtents, false);
    MarkAll(file.alternateExtents, false);
  }
  const BlockArea reserved = manipulator->StandardPlace(file.Index());
  if (LiesOn(file.alternateExtents, reserved)) {
    CommitWorkingPlace(file);
  } else {
    AllocateSpecialExtents(blocks, file.destinationExtents, ExtentNumbering::DestinationVolume, file.fileID,
                           GranularityOf(file));
    if (file.destinationExtents.ExtentCount() != 0 && !LiesOn(file.destinationExtents, reserved)) {
      const ExtentsDescriptorArray& working = file.alternateExtents;
      bool fits = working.TotalBlocks() == file.destinationExtents.TotalBlocks();
      if (fits && working.Numbering() == ExtentNumbering::SourceVolume) {
        for (uint32_t i = 0; i < working.ExtentCount() && fits; ++i) {
          const uint8_t* e = working.GetExtent(i);
          const uint32_t s = Common::GetBE32(e);
          const uint32_t c = Common::GetBE32(e + 4);
          // Each extent must convert in full; one that loses blocks would leave part of the file
          // without a place.
          fits = c != 0 && manipulator->DestinationAreaOf(BlockArea{s, s + c - 1}).Size() == c;
        }
      }
      // A working place already below the new one is as good: keep it.
      if (fits && working.IsSingleExtentBelow(file.destinationExtents)) {
        // The marks of the new place have to go before the list is cleared, since the list is the
        // only record of them.
        MarkAll(file.destinationExtents, false);
        file.destinationExtents.Clear();
        CommitWorkingPlace(file);
      }
    }
  }
  if (file.destinationExtents.ExtentCount() == 0) VolumeTooLow();
}

// Enlarges a file in two rounds: the extra blocks are allocated and appended, then the enlarged
// file is given a new place as a whole and its content is moved there.
void AllocationFile::GrowFile(SpecialFile& file, uint32_t blocks) {
  const uint32_t granularity = GranularityOf(file);
  ExtentsDescriptorArray& working = file.WorkingExtents();
  const ExtentNumbering numbering = working.Numbering();
  ExtentsDescriptorArray grown;
  AllocateSpecialExtents(blocks, grown, numbering, file.fileID, granularity);
  if (grown.ExtentCount() == 0) VolumeTooLow();
  working.AppendArray(grown);
  // Frees the old and the added blocks together, so the second search can pick a place that
  // overlaps them. The data is still in the old blocks; nothing is written before the relocation,
  // whose pairs are ordered for such overlaps.
  MarkAll(working, false);
  grown.Clear();
  AllocateSpecialExtents(working.TotalBlocks(), grown, numbering, file.fileID, granularity);
  if (grown.ExtentCount() == 0) VolumeTooLow();
  HFSPlusRawVolumeManipulator& volume = *manipulator;
  const uint32_t side = SideOf(numbering);
  // A working place in source numbering (a move that overlaps) lies in
  // the source's free blocks: the tree grows there, through the source.
  detail::RunRelocation(volume, working, grown, file.movePool, side, side, [&volume, side](const AreaLimitsPair& pair) {
    if (side == 0)
      volume.MoveFromSource(pair, false);
    else
      volume.MoveWithinDestination(pair, side);
  });
  // Replaced only now, because the relocation reads through the old extents.
  working = grown;
}

void AllocationFile::CopyKeptBlocks() {
  const VolumeScheme& scheme = manipulator->Scheme();
  if (Overlap()) {
    const BlockArea source = scheme.areas[2].area[0];
    if (source.IsEmpty()) return;
    const uint32_t target = scheme.areas[2].area[1].begin;
    const uint32_t length = source.Size();
    for (uint32_t i = NextSet(overlapBitmap, 0, length); i < length;) {
      const uint32_t j = NextClear(overlapBitmap, i, length);
      manipulator->CopyArea(AreaLimitsPair(BlockArea{source.begin + i, source.begin + j - 1},
                                           BlockArea{target + i, target + j - 1}),
                            false, false);
      manipulator->ReportProgress();
      // Block j is clear or the end, so the search for the next run can start from it.
      i = NextSet(overlapBitmap, j, length);
    }
    return;
  }
  // Only block numbers that exist on both volumes can keep their place.
  const uint32_t n = std::min(sourceTotalBlocks, destinationTotalBlocks);
  for (uint32_t i = NextSet(keptBitmap, 0, n); i < n;) {
    const uint32_t j = NextClear(keptBitmap, i, n);
    // In this branch the kept blocks are entered in the destination bitmap here, so it is complete
    // only after this loop; Commit writes that bitmap out.
    destinationBitmap.SetRange(i, j, true);
    manipulator->CopyArea(AreaLimitsPair(BlockArea{i, j - 1}, BlockArea{i, j - 1}), false, false);
    manipulator->ReportProgress();
    i = NextSet(keptBitmap, j, n);
  }
}

// The file's logical size is its full block allocation, not just the bytes the volume's block
// count needs.
void AllocationFile::SetAllocationForkSize() {
  const uint64_t blockBytes = static_cast<uint64_t>(manipulator->SectorSize(1)) * manipulator->SourceSectorsPerBlock();
  SetForkLogicalSize(forkData, destinationAllocationBlocks * blockBytes);
  SetForkTotalBlocks(forkData, destinationAllocationBlocks);
}

// Writes the finished bitmap to the place chosen earlier, so it needs the destination extents, and
// changes made to the bitmap afterwards do not reach the disk through this write.
void AllocationFile::Commit() {
  if (destinationExtents.ExtentCount() == 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Special file of the volume is corrupted");
  const uint64_t blockBytes = static_cast<uint64_t>(manipulator->SectorSize(1)) * manipulator->SourceSectorsPerBlock();
  const uint64_t bytes = destinationAllocationBlocks * blockBytes;
  // The storage must cover the file: a bitmap reset smaller would write
  // what lies past it. Only a bitmap cut at 2^32 - 1 bits has more storage
  // than its count says.
  if (bytes > Bitmap::StorageSize(destinationBitmap.BitCount()) && destinationBitmap.BitCount() != 0xFFFFFFFFu)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Special file of the volume is corrupted");
  manipulator->WriteToFork(destinationExtents, 0, 0, destinationBitmap.Bytes(), static_cast<uint32_t>(bytes), 1,
                           false, true);
}

}  // namespace hfsplus
}  // namespace resizer
