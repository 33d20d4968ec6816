/*
 * Builds the block-level picture of a resize that allocation and copying work from. Construction
 * allocates the transfer buffer, works out the first usable block, has the three areas planned,
 * then derives from them the ordered lists of ranges to search for free blocks; the order matters,
 * because the lists read what planning stored in the shared scheme. Ranges have inclusive ends,
 * and block numbers pass between source and destination by the offset between the two sides of one
 * area. The lists say only where to look, not that a block is free.
 */
#include "resizer/hfsplus/relocation/volume_manipulator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/hfsplus_processor.h"

namespace resizer {

using hfsplus::BlockArea;

namespace hfsplus {

// An index past the end appends instead of failing.
void FreeSpaceArray::Insert(uint32_t index, const BlockArea& area, uint32_t numbering) {
  items_.insert(items_.begin() + std::min<size_t>(index, items_.size()), FreeSpace{area, numbering});
}

void FreeSpaceArray::Remove(uint32_t index) {
  if (index < items_.size()) items_.erase(items_.begin() + index);
}

}  // namespace hfsplus

namespace {

bool Unset(const BlockArea& area) { return area.begin == 0 && area.end == 0; }

}  // namespace

VolumeScheme::VolumeScheme(uint32_t firstUsable, uint32_t sourceTotal, uint32_t destinationTotal)
    : firstUsableBlock(firstUsable), sourceTotalBlocks(sourceTotal), destinationTotalBlocks(destinationTotal) {
  for (uint32_t k = 0; k < 3; ++k) areas[k].index = k;
}

// Shifts by the distance between the two begins and clips the result to the target side. With
// 100..199 mapped to 40..139, blocks 150..159 become 90..99. Block 90 gives 30, below 40, and
// block 10 wraps far above 139; both come out empty, so a range that starts before the area is
// dropped, not trimmed.
BlockArea VolumeScheme::ConvertInArea(uint32_t k, BlockArea& area, uint32_t from, uint32_t to) const {
  const uint32_t total = from == 0 ? sourceTotalBlocks : destinationTotalBlocks;
  if (area.begin >= total) return {};
  // The total is at least 1 here because begin is below it, so the subtraction cannot wrap.
  if (area.end > total - 1) area.end = total - 1;
  const BlockArea& rangeFrom = areas[k].area[from];
  const BlockArea& rangeTo = areas[k].area[to];
  if (rangeFrom.IsEmpty() || rangeTo.IsEmpty()) return {};
  // Unsigned wrap: a block before the range lands far beyond it.
  const uint32_t x = area.begin + (rangeTo.begin - rangeFrom.begin);
  if (x < rangeTo.begin || x > rangeTo.end) return {};
  BlockArea rest{x, rangeTo.end};
  return hfsplus::TakeFirst(rest, area.Size());
}

// Areas are tried in the order 0, 1, 2, and the first one met decides, even if its conversion
// comes out empty; a range across several areas is not split among them. ConvertInArea cuts its
// argument, hence the copy.
BlockArea VolumeScheme::Convert(const BlockArea& area, uint32_t from, uint32_t to) const {
  if (from == to) return area;
  for (uint32_t k = 0; k < 3; ++k) {
    if (Intersect(areas[k].area[from], area).IsEmpty()) continue;
    BlockArea cut = area;
    return ConvertInArea(k, cut, from, to);
  }
  return {};
}

HFSPlusRawVolumeManipulator::HFSPlusRawVolumeManipulator(HFSPlusProcessor& source, HFSPlusProcessor& destination)
    : source_(source),
      destination_(destination),
      scheme_(0, source.BlockCount(), destination.BlockCount()) {
  const uint32_t sectorSize = source.SectorSize();
  if (sectorSize == 0 || sectorSize > kTransferBytes || source.SectorsPerBlock() == 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Block is out of the volume");
  const size_t alignment = std::max<uint32_t>(4, sectorSize);
  // aligned_alloc wants a size that is a multiple of the alignment: 65536
  // is one of every power-of-two sector size up to it.
  transferBuffer_ = static_cast<uint8_t*>(std::aligned_alloc(alignment, kTransferBytes));
  if (transferBuffer_ == nullptr) throw NotEnoughMemory(COMMON_LINE_TAG);
  // The destructor does not run when a constructor throws, so a failure in planning has to free
  // the buffer here.
  try {
    sectorsPerBuffer_ = kTransferBytes / sectorSize;
    // Rounds 1536 bytes up to sectors and then to blocks: 512-byte sectors give 3 sectors, which
    // is 1 block at 8 sectors per block but 3 blocks at 1 sector per block.
    const uint32_t headerSectors = (1536 + sectorSize - 1) / sectorSize;
    scheme_.firstUsableBlock = (headerSectors + source.SectorsPerBlock() - 1) / source.SectorsPerBlock();
    if (scheme_.firstUsableBlock > source.BlockCount())
      ThrowInternal(COMMON_LINE_TAG, "Internal error: Block is out of the volume");
    std::memset(transferBuffer_, 0, kTransferBytes);
    PlanSpecialFileArea();
    PlanOverlapArea();
    PlanShiftedArea();
    FillFirstFreeSpaceMatrix(0);
    FillFirstFreeSpaceMatrix(1);
    FillSecondFreeSpaceMatrix(0);
    FillSecondFreeSpaceMatrix(1);
  } catch (...) {
    std::free(transferBuffer_);
    throw;
  }
}

HFSPlusRawVolumeManipulator::~HFSPlusRawVolumeManipulator() { std::free(transferBuffer_); }

uint32_t HFSPlusRawVolumeManipulator::SourceSectorsPerBlock() const { return source_.SectorsPerBlock(); }
uint32_t HFSPlusRawVolumeManipulator::SectorSize(uint32_t side) const {
  return side == 0 ? source_.SectorSize() : destination_.SectorSize();
}
uint32_t HFSPlusRawVolumeManipulator::SourceTotalBlocks() const { return scheme_.sourceTotalBlocks; }
uint32_t HFSPlusRawVolumeManipulator::DestinationTotalBlocks() const { return scheme_.destinationTotalBlocks; }
uint32_t HFSPlusRawVolumeManipulator::DestinationFreeBlocks() const { return destination_.FreeBlocks(); }
uint32_t HFSPlusRawVolumeManipulator::SourceDataClumpSize() const { return source_.dataClumpSize; }

bool HFSPlusRawVolumeManipulator::NoOverlap() const {
  return source_.allocationLimitFirst == 0 && source_.allocationLimitEnd == 0 &&
         destination_.allocationLimitFirst == 0 && destination_.allocationLimitEnd == 0;
}

const uint8_t* HFSPlusRawVolumeManipulator::SourceFork(uint32_t index) const {
  switch (index) {
    case 0: return source_.allocationFile;
    case 1: return source_.journalInfoBlockFork;
    case 2: return source_.journalFork;
    case 3: return source_.extentsFile;
    case 4: return source_.catalogFile;
    case 5: return source_.attributesFile;
    case 6: return source_.startupFile;
    default: return nullptr;
  }
}

// Entry order is search order. Each entry carries its own numbering, so the destination list can
// end with a range in source blocks, which the allocator converts after finding a run in it.
void HFSPlusRawVolumeManipulator::FillFirstFreeSpaceMatrix(uint32_t numbering) {
  hfsplus::FreeSpaceArray& array = scheme_.freeSpace[0].arrays[numbering == 0 ? 0 : 1];
  const hfsplus::VolumeArea* areas = scheme_.areas;
  if (numbering == 0) {
    if (!areas[1].area[0].IsEmpty()) array.Append(areas[1].area[0], 0);
    return;
  }
  if (!areas[0].area[1].IsEmpty()) array.Append(areas[0].area[1], 1);
  AddFreeRangesOutsideAreas(array, 1);
  if (!areas[2].area[1].IsEmpty()) array.Append(areas[2].area[1], 1);
  if (!areas[1].area[0].IsEmpty()) array.Append(areas[1].area[0], 0);
}

// The source-numbered list of this matrix stays empty, so AllocateExtents finds no place when
// asked for source numbering.
void HFSPlusRawVolumeManipulator::FillSecondFreeSpaceMatrix(uint32_t numbering) {
  if (numbering != 1) return;
  hfsplus::FreeSpaceArray& array = scheme_.freeSpace[1].arrays[1];
  const hfsplus::VolumeArea* areas = scheme_.areas;
  AddFreeRangesOutsideAreas(array, 1);
  if (!areas[2].area[0].IsEmpty()) array.Append(areas[2].area[0], 0);
  if (!areas[2].area[1].IsEmpty())
    for (uint32_t k = 0; k < kSpecialFiles; ++k) AddForkPiecesInArea(SourceFork(k), array);
  if (!areas[1].area[0].IsEmpty()) array.Append(areas[1].area[0], 0);
  const BlockArea sourceOverlap{source_.allocationLimitFirst, source_.allocationLimitEnd};
  // Area 0 comes last either way; it is searched in source blocks when its source side meets the
  // source's allocation limits.
  if (Intersect(areas[0].area[0], sourceOverlap).IsEmpty())
    array.Append(areas[0].area[1], 1);
  else
    array.Append(areas[0].area[0], 0);
}

// Appends the usable middle of the destination and cuts the areas out of it, leaving entries
// already in the array alone. With b = 1, a total of 1000 and one area at 100..199, the range
// 1..998 becomes 1..99 and 200..998.
void HFSPlusRawVolumeManipulator::AddFreeRangesOutsideAreas(hfsplus::FreeSpaceArray& array,
                                                             uint32_t numbering) const {
  const uint32_t b = scheme_.firstUsableBlock;
  const uint32_t total = scheme_.destinationTotalBlocks;
  // At 2 * b + 1 blocks exactly one block, b, is left; anything smaller would give a reversed or
  // wrapped range.
  if (total < 2 * b + 1) return;
  const uint32_t k = array.Size();
  array.Append(BlockArea{b, total - 1 - b}, numbering);
  for (uint32_t r = 0; r < 3; ++r) {
    const BlockArea& side = scheme_.areas[r].area[numbering == 0 ? 0 : 1];
    if (side.IsEmpty()) continue;
    uint32_t i = k;
    while (i < array.Size()) {
      // Taken by value because Insert may move the array's storage.
      const BlockArea entry = array[i].area;
      if (Intersect(entry, side).IsEmpty()) {
        ++i;
        continue;
      }
      if (entry.begin < side.begin) {
        array.Insert(i, BlockArea{entry.begin, side.begin - 1}, numbering);
        ++i;
      }
      if (entry.end > side.end) {
        array[i].area = BlockArea{side.end + 1, entry.end};
        ++i;
      } else {
        // The next entry slides into position i, so i must not advance.
        array.Remove(i);
      }
    }
  }
}

// Reads the extent descriptors held in the fork data itself, from offset 16, and stops at the
// first one with a zero start or count.
void HFSPlusRawVolumeManipulator::AddForkPiecesInArea(const uint8_t* forkData, hfsplus::FreeSpaceArray& array) const {
  const BlockArea& target = scheme_.areas[2].area[1];
  for (uint32_t i = 0; i < hfsplus::kExtentsPerFork; ++i) {
    const uint8_t* descriptor = forkData + 16 + 8 * i;
    const uint32_t start = Common::GetBE32(descriptor);
    const uint32_t count = Common::GetBE32(descriptor + 4);
    if (start == 0 || count == 0) return;
    // Stops where start + count - 1 would not fit in 32 bits.
    if (count - 1 > 0xFFFFFFFFu - start) return;
    const BlockArea converted = scheme_.Convert(BlockArea{start, start + count - 1}, 0, 1);
    if (converted.IsEmpty() || Unset(target)) continue;
    const BlockArea piece = Intersect(converted, target);
    if (!piece.IsEmpty()) array.Append(piece, 1);
  }
}

}  // namespace resizer
