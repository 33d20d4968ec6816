// The handlers that turn a fork's old extents into its destination extents,
// one per extent class, and the copy of an ordinary fork's data.
#include <algorithm>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "resizer/hfsplus/specialfiles/detail/fork_moves.h"
#include "resizer/hfsplus/specialfiles/special_file.h"

namespace resizer {
namespace hfsplus {

namespace {

// Calls visit(start, count) for every non-empty descriptor of the list.
template <class Visit>
void ForEachExtent(const ExtentsDescriptorArray& list, Visit visit) {
  // A descriptor is eight bytes, big-endian: the start block, then the block count at offset 4.
  for (uint32_t i = 0; i < list.ExtentCount(); ++i) {
    const uint8_t* descriptor = list.GetExtent(i);
    const uint32_t start = Common::GetBE32(descriptor);
    const uint32_t count = Common::GetBE32(descriptor + 4);
    // An unused slot is skipped and does not end the walk, so extents stored behind it are still
    // visited.
    if (start == 0 || count == 0) continue;
    visit(start, count);
  }
}

// Adds one extent at the end of the list, encoded the way ForEachExtent reads it back.
void Append(ExtentsDescriptorArray& list, uint32_t start, uint32_t count) {
  uint8_t descriptor[kExtentDescriptorBytes];
  Common::PutBE32(descriptor, start);
  Common::PutBE32(descriptor + 4, count);
  list.LoadExtents(descriptor, 1);
}

}  // namespace

// The blocks stay where they are, so they are only marked in the Kept map and copied to the new
// list with the old list's numbering. The result of false means that the fork's records need no
// rewriting.
bool SpecialFileConvertor::KeepExtents(uint32_t, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList) {
  ForEachExtent(oldList, [&](uint32_t start, uint32_t count) {
    allocationFile->SetBlocks(ConverterBitmap::Kept, start, count, true);
    Append(newList, start, count);
  });
  newList.SetNumbering(oldList.Numbering());
  return false;
}

// Renumbers blocks that both volumes share, without copying data. The result is true as soon as
// one start differs: if block 1000 becomes 900, an extent of 20 blocks is listed as 900 to 919.
bool SpecialFileConvertor::TranslateExtents(uint32_t, ExtentsDescriptorArray& oldList,
                                            ExtentsDescriptorArray& newList) {
  bool changed = false;
  ForEachExtent(oldList, [&](uint32_t start, uint32_t count) {
    // Only the first block is looked up and the count is carried over. This relies on the extent
    // lying wholly inside the overlap area, which is what ClassifyExtents requires for this class.
    const uint32_t d = manipulator->DestinationBlockOf(start);
    if (d == HFSPlusRawVolumeManipulator::kNoBlock)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
    allocationFile->SetBlocks(ConverterBitmap::Destination, d, count, true);
    Append(newList, d, count);
    changed = changed || d != start;
  });
  newList.SetNumbering(ExtentNumbering::DestinationVolume);
  return changed;
}

// Handles extents inside the shifted area of the scheme. Each is recorded twice: in the Overlap
// map relative to the area's first block, and in the Destination map by its converted number. With
// the area beginning at 5000, an extent of 8 blocks at 5010 takes Overlap bits 10 to 17.
bool SpecialFileConvertor::MapOverlapExtents(uint32_t, ExtentsDescriptorArray& oldList,
                                             ExtentsDescriptorArray& newList) {
  bool changed = false;
  const uint32_t f = manipulator->Scheme().areas[2].area[0].begin;
  ForEachExtent(oldList, [&](uint32_t start, uint32_t count) {
    // Without this test the unsigned difference start - f would wrap to a huge bit index.
    if (start < f) ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
    allocationFile->SetBlocks(ConverterBitmap::Overlap, start - f, count, true);
    const BlockArea converted = manipulator->Scheme().Convert(BlockArea{start, start + count - 1}, 0, 1);
    // The conversion has to keep the extent in one piece of the same length, because a single
    // descriptor with the old count is written for it.
    if (converted.IsEmpty() || converted.Size() != count)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
    allocationFile->SetBlocks(ConverterBitmap::Destination, converted.begin, count, true);
    Append(newList, converted.begin, count);
    changed = changed || converted.begin != start;
  });
  newList.SetNumbering(ExtentNumbering::DestinationVolume);
  return changed;
}

// Gives the fork a new place: the old blocks are cleared in the Source map, the fork's whole block
// count is allocated, and the data is copied last, because CopyForkData pairs two complete lists.
// The result is true even if some numbers come out equal.
bool SpecialFileConvertor::RelocateExtents(uint32_t id, ExtentsDescriptorArray& oldList,
                                           ExtentsDescriptorArray& newList) {
  ForEachExtent(oldList, [&](uint32_t start, uint32_t count) {
    allocationFile->SetBlocks(ConverterBitmap::Source, start, count, false);
  });
  allocationFile->AllocateExtents(oldList.TotalBlocks(), newList, ExtentNumbering::DestinationVolume, id);
  if (newList.ExtentCount() == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: Destination volume is too low");
  CopyForkData(oldList, newList);
  manipulator->ReportProgress();
  return true;
}

// Reads from the processor that the old list's numbering names and writes to the destination one.
// An empty list on either side means there is nothing to copy.
void SpecialFileConvertor::CopyForkData(const ExtentsDescriptorArray& oldList, const ExtentsDescriptorArray& newList) {
  if (oldList.ExtentCount() == 0 || newList.ExtentCount() == 0) return;
  HFSPlusRawVolumeManipulator& volume = *manipulator;
  const bool fromDestination = oldList.Numbering() == ExtentNumbering::DestinationVolume;
  const BlockArea overlap = volume.Scheme().areas[1].area[0];
  detail::RunRelocation(volume, oldList, newList, movePool, fromDestination ? 1 : 0, 1,
                        [&volume, fromDestination, overlap](const AreaLimitsPair& pair) {
                          // A pair that straddles the overlap area is copied in up to three
                          // pieces, so that progress counts only the outer ones. With pair 100-149
                          // to 300-349 and overlap 110-129, before is 10, within 20 and after 20:
                          // the targets are 300-309, 310-329 and 330-349.
                          const BlockArea inside = Intersect(pair.first, overlap);
                          if (inside.IsEmpty()) {
                            volume.CopyArea(pair, fromDestination, false);
                            return;
                          }
                          // Overlap blocks were left out of the progress total.
                          const uint32_t before = inside.begin - pair.first.begin;
                          const uint32_t within = inside.Size();
                          const uint32_t after = pair.first.end - inside.end;
                          const uint32_t d = pair.second.begin;
                          if (before != 0)
                            volume.CopyArea(AreaLimitsPair(BlockArea{pair.first.begin, inside.begin - 1},
                                                           BlockArea{d, d + before - 1}),
                                            fromDestination, false);
                          volume.CopyArea(AreaLimitsPair(inside, BlockArea{d + before, d + before + within - 1}),
                                          fromDestination, true);
                          if (after != 0)
                            volume.CopyArea(AreaLimitsPair(BlockArea{inside.end + 1, pair.first.end},
                                                           BlockArea{d + before + within, pair.second.end}),
                                            fromDestination, false);
                        });
}

}  // namespace hfsplus
}  // namespace resizer
