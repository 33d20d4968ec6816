// Where the special files go on the destination, the three volume areas,
// numbering between the two volumes through the sectors they share, and the
// block movers.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/detail/bit_order.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"

namespace resizer {

using hfsplus::AreaLimitsPair;
using hfsplus::BlockArea;
using hfsplus::SectorArea;

namespace {

uint32_t ForkTotalBlocks(const uint8_t* fork) { return Common::GetBE32(fork + 12); }

}  // namespace

uint32_t HFSPlusRawVolumeManipulator::BitmapBlockCount() const {
  const uint64_t bitsPerBlock = 8ull * destination_.SectorSize() * source_.SectorsPerBlock();
  return static_cast<uint32_t>((scheme_.destinationTotalBlocks + bitsPerBlock - 1) / bitsPerBlock);
}

uint32_t HFSPlusRawVolumeManipulator::JournalBlockCount() const {
  if (source_.journalFileId == 0 || ForkTotalBlocks(source_.journalFork) == 0) return 0;
  const uint64_t bytes = static_cast<uint64_t>(destination_.SectorSize()) * destination_.PlacementSize();
  const uint64_t q = bytes / (25ull << 32);
  const uint64_t journalBytes = q >= 63 ? 536870912ull : std::min<uint64_t>((q + 1) * 8388608ull, 536870912ull);
  return static_cast<uint32_t>(journalBytes / (static_cast<uint64_t>(destination_.SectorSize()) *
                                               source_.SectorsPerBlock()));
}

bool HFSPlusRawVolumeManipulator::JournalCounts() const {
  return source_.journalInfoBlockFileId != 0 && source_.journalFileId != 0 &&
         source_.CheckSpecialFork(source_.journalInfoBlockFork, source_.journalInfoBlockFileId) &&
         source_.CheckSpecialFork(source_.journalFork, source_.journalFileId);
}

uint32_t HFSPlusRawVolumeManipulator::MetadataBlockCount() const {
  uint64_t total = BitmapBlockCount();
  for (uint32_t k = 3; k < kSpecialFiles; ++k) total += ForkTotalBlocks(SourceFork(k));
  if (JournalCounts()) total += ForkTotalBlocks(source_.journalInfoBlockFork) + uint64_t{JournalBlockCount()};
  return static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFu));
}

BlockArea HFSPlusRawVolumeManipulator::StandardPlace(uint32_t index) const {
  if (index >= kSpecialFiles) return {};
  const uint32_t h = scheme_.firstUsableBlock;
  BlockArea place{h, h + BitmapBlockCount() - 1};
  for (uint32_t j = 1; j <= index; ++j) {
    const uint32_t size = j == 2 ? JournalBlockCount() : ForkTotalBlocks(SourceFork(j));
    if (size != 0) place = BlockArea{place.end + 1, place.end + size};
  }
  return place;
}

BlockArea HFSPlusRawVolumeManipulator::OverlapArea(uint32_t side) const {
  const HFSPlusProcessor& p = side == 0 ? source_ : destination_;
  const uint32_t first = p.allocationLimitFirst;
  const uint32_t end = p.allocationLimitEnd;
  if (end == 0) return BlockArea{first, 0};
  const bool reachesEnd = destination_.allocationLimitEnd == scheme_.destinationTotalBlocks ||
                          source_.allocationLimitEnd == scheme_.sourceTotalBlocks;
  const uint32_t cut = reachesEnd ? scheme_.firstUsableBlock : 0;
  if (end - 1 < cut || end - 1 - cut < first) return {};
  return BlockArea{first, end - 1 - cut};
}

BlockArea HFSPlusRawVolumeManipulator::FlaggedSpan(uint32_t side) const {
  const hfsplus::VolumeArea* areas = scheme_.areas;
  uint32_t k = 0;
  while (k < 3 && areas[k].holdsSpecialFiles == 0) ++k;
  if (k == 3) return BlockArea{0xFFFFFFFFu, 0xFFFFFFFFu};
  BlockArea span = areas[k].area[side];
  for (++k; k < 3 && areas[k].holdsSpecialFiles != 0; ++k) {
    const BlockArea& next = areas[k].area[side];
    if (next.IsEmpty() || next.begin != span.end + 1) break;
    span.end = next.end;
  }
  return span;
}

void HFSPlusRawVolumeManipulator::PlanSpecialFileArea() {
  hfsplus::VolumeArea& area = scheme_.areas[0];
  const uint32_t h = scheme_.firstUsableBlock;
  area.area[1] = BlockArea{h, h + MetadataBlockCount() - 1};
  area.area[0] = SourceAreaOf(area.area[1]);
  area.holdsSpecialFiles = 1;
}

void HFSPlusRawVolumeManipulator::PlanOverlapArea() {
  hfsplus::VolumeArea& area = scheme_.areas[1];
  const BlockArea od = OverlapArea(1);
  const BlockArea i = Intersect(od, FlaggedSpan(1));
  const BlockArea v = i.IsEmpty() ? od : Difference(i, od);
  if (v.IsEmpty()) {
    area.area[1] = od;
    area.area[0] = OverlapArea(0);
  } else {
    area.area[1] = v;
    area.area[0] = SourceAreaOf(v);
  }
}

void HFSPlusRawVolumeManipulator::PlanShiftedArea() {
  const uint64_t spb = source_.SectorsPerBlock();
  const uint64_t h = scheme_.firstUsableBlock;
  const uint64_t s = scheme_.sourceTotalBlocks;
  const uint64_t d = scheme_.destinationTotalBlocks;
  const uint64_t sourceStart = source_.StartSector();
  const uint64_t destinationStart = destination_.StartSector();
  if (sourceStart == destinationStart || s < 2 * h + 1 || d < 2 * h + 1) return;
  const SectorArea a{sourceStart + h * spb, sourceStart + (s - 1) * spb - h * spb};
  const SectorArea b{destinationStart + h * spb, destinationStart + (d - 1) * spb - h * spb};
  const SectorArea x = Intersect(a, b);
  if (x.IsEmpty()) return;
  // Each data area must reach beyond the common sectors at one end.
  auto beyond = [](const SectorArea& whole, const SectorArea& part) {
    return (whole.begin == part.begin && whole.end > part.end) || (whole.end == part.end && whole.begin < part.begin);
  };
  if (!beyond(a, x) || !beyond(b, x)) return;
  const BlockArea os = OverlapArea(0);
  const BlockArea od = OverlapArea(1);
  if (os.IsEmpty() || od.IsEmpty()) return;
  BlockArea f1 = Difference(os, BlockArea{static_cast<uint32_t>(h), static_cast<uint32_t>(s - 1 - h)});
  BlockArea f2 = Difference(od, BlockArea{static_cast<uint32_t>(h), static_cast<uint32_t>(d - 1 - h)});
  if (f1.IsEmpty() || f2.IsEmpty()) return;
  const BlockArea g = FlaggedSpan(1);
  const BlockArea shared = Intersect(g, f2);
  if (!shared.IsEmpty()) f2 = Difference(shared, f2);
  const uint32_t n = std::min(f1.Size(), f2.Size());
  Truncate(f1, n);
  Truncate(f2, n);
  scheme_.areas[2].area[0] = f1;
  scheme_.areas[2].area[1] = f2;
}

namespace {

// The blocks of volume `to` over the sectors of `area` in volume `from`.
BlockArea OtherAreaOf(const BlockArea& area, const HFSPlusProcessor& from, uint32_t fromTotal,
                      const HFSPlusProcessor& to, uint32_t toTotal, uint64_t spb) {
  if (area.IsEmpty() || area.end >= fromTotal || toTotal == 0) return {};
  const SectorArea sectors{area.begin * spb + from.StartSector(), area.end * spb + from.StartSector()};
  const SectorArea other{to.StartSector(), to.StartSector() + (toTotal - 1ull) * spb};
  const SectorArea x = Intersect(sectors, other);
  if (x.IsEmpty()) return {};
  return BlockArea{static_cast<uint32_t>((x.begin - to.StartSector()) / spb),
                   static_cast<uint32_t>((x.end - to.StartSector()) / spb)};
}

}  // namespace

BlockArea HFSPlusRawVolumeManipulator::SourceAreaOf(const BlockArea& area) const {
  if (area.IsEmpty() || area.end >= scheme_.destinationTotalBlocks) return {};
  if (NoOverlap()) return area;
  return OtherAreaOf(area, destination_, scheme_.destinationTotalBlocks, source_, scheme_.sourceTotalBlocks,
                     source_.SectorsPerBlock());
}

BlockArea HFSPlusRawVolumeManipulator::DestinationAreaOf(const BlockArea& area) const {
  if (area.IsEmpty() || area.end >= scheme_.sourceTotalBlocks) return {};
  if (NoOverlap()) return area;
  return OtherAreaOf(area, source_, scheme_.sourceTotalBlocks, destination_, scheme_.destinationTotalBlocks,
                     source_.SectorsPerBlock());
}

uint32_t HFSPlusRawVolumeManipulator::DestinationBlockOf(uint32_t block) const {
  if (block == kNoBlock) return kNoBlock;
  if (NoOverlap()) return block;
  const uint64_t spb = source_.SectorsPerBlock();
  const uint64_t s = block * spb + source_.StartSector();
  const uint64_t first = destination_.StartSector();
  if (scheme_.destinationTotalBlocks == 0 || s < first || s > first + (scheme_.destinationTotalBlocks - 1ull) * spb)
    return kNoBlock;
  return static_cast<uint32_t>((s - first) / spb);
}

uint32_t HFSPlusRawVolumeManipulator::DestinationBlockOf(uint32_t block, hfsplus::ExtentNumbering from) const {
  return from == hfsplus::ExtentNumbering::SourceVolume ? DestinationBlockOf(block) : block;
}

uint32_t HFSPlusRawVolumeManipulator::ReadSourceSectors(uint64_t first, uint64_t count) {
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, sectorsPerBuffer_));
  if (n == 0) return 0;
  // Sectors whose newest copy is journaled come from the journal.
  source_.Journal().ReadSectors(hfsplus::SectorRun{first, n}, transferBuffer_);
  return n;
}

uint32_t HFSPlusRawVolumeManipulator::ReadDestinationSectors(uint64_t first, uint64_t count) {
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, sectorsPerBuffer_));
  if (n != 0) destination_.ReadSectors(first, n, transferBuffer_);
  return n;
}

uint32_t HFSPlusRawVolumeManipulator::WriteDestinationSectors(uint64_t first, uint64_t count, bool doNotCount) {
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, sectorsPerBuffer_));
  if (n == 0) return 0;
  destination_.WriteSectors(first, n, transferBuffer_);
  if (!doNotCount) {
    copiedSectors_ += n;
    ReportProgress();
  }
  return n;
}

uint32_t HFSPlusRawVolumeManipulator::WriteSourceSectors(uint64_t first, uint64_t count) {
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, sectorsPerBuffer_));
  if (n != 0) source_.WriteSectors(first, n, transferBuffer_);
  return n;
}

void HFSPlusRawVolumeManipulator::CheckBlockOffset(const void* buffer, uint32_t length, uint32_t offset,
                                                   uint32_t side) const {
  if (buffer == nullptr || length == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: Pointer has NULL value");
  const uint32_t sectorSize = SectorSize(side);
  if (offset % sectorSize != 0 || offset >= sectorSize * source_.SectorsPerBlock())
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid offset of a node from block begin");
}

void HFSPlusRawVolumeManipulator::ReadBlocks(uint32_t block, uint32_t offset, uint8_t* target, uint32_t length,
                                             uint32_t side) {
  CheckBlockOffset(target, length, offset, side);
  const uint32_t sectorSize = SectorSize(side);
  uint64_t sector = static_cast<uint64_t>(block) * source_.SectorsPerBlock() + offset / sectorSize;
  uint64_t left = length / sectorSize;
  while (left > 0) {
    const uint32_t n = side == 0 ? ReadSourceSectors(sector, left) : ReadDestinationSectors(sector, left);
    std::memcpy(target, transferBuffer_, static_cast<size_t>(n) * sectorSize);
    target += static_cast<size_t>(n) * sectorSize;
    sector += n;
    left -= n;
  }
}

void HFSPlusRawVolumeManipulator::WriteToFork(const hfsplus::ExtentsDescriptorArray& extents, uint32_t forkBlock,
                                              uint32_t offset, const uint8_t* data, uint32_t length, uint32_t side,
                                              bool raw, bool doNotCount) {
  CheckBlockOffset(data, length, offset, side);
  const uint32_t sectorSize = SectorSize(side);
  const uint64_t spb = source_.SectorsPerBlock();
  uint64_t sectorsLeft = (length + sectorSize - 1ull) / sectorSize;
  uint64_t byte = 0;
  uint32_t position = forkBlock;
  uint64_t skip = offset / sectorSize;
  while (sectorsLeft > 0) {
    if (position >= extents.TotalBlocks()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
    const BlockArea run = extents.GetAreaAtForkPosition(position);
    uint64_t sector = run.begin * spb + skip;
    uint64_t runSectors = run.Size() * spb - skip;
    skip = 0;
    position += run.Size();
    while (runSectors > 0 && sectorsLeft > 0) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({runSectors, sectorsLeft, sectorsPerBuffer_}));
      const uint64_t bytes = std::min<uint64_t>(static_cast<uint64_t>(n) * sectorSize, length - byte);
      std::memset(transferBuffer_, 0, static_cast<size_t>(n) * sectorSize);
      std::memcpy(transferBuffer_, data + byte, static_cast<size_t>(bytes));
      if (!raw) hfsplus::ReverseBitOrder(transferBuffer_, static_cast<uint32_t>(bytes));
      if (side == 1)
        WriteDestinationSectors(sector, n, doNotCount);
      else
        WriteSourceSectors(sector, n);
      byte += bytes;
      sector += n;
      runSectors -= n;
      sectorsLeft -= n;
    }
  }
}

void HFSPlusRawVolumeManipulator::Transfer(const AreaLimitsPair& pair, Reader reader, Writer writer) {
  if (pair.IsEmpty()) return;
  if (pair.first.Size() != pair.second.Size()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
  const uint64_t spb = source_.SectorsPerBlock();
  const uint32_t chunk = std::max<uint32_t>(1, static_cast<uint32_t>(sectorsPerBuffer_ / spb));
  for (hfsplus::AreaPartsLightIterator pieces(chunk, pair); !pieces.IsDone(); pieces.Next()) {
    const AreaLimitsPair& piece = pieces.Part();
    if (piece.first.IsEmpty()) continue;
    uint64_t s = piece.first.begin * spb;
    uint64_t d = piece.second.begin * spb;
    uint64_t r = piece.first.Size() * spb;
    while (r > 0) {
      const uint32_t read = reader == Reader::Source ? ReadSourceSectors(s, r) : ReadDestinationSectors(s, r);
      uint32_t written = 0;
      if (writer == Writer::Source)
        written = WriteSourceSectors(d, read);
      else
        written = WriteDestinationSectors(d, read, writer == Writer::DestinationUncounted);
      if (written != read || read > r || read == 0)
        ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
      s += read;
      d += read;
      r -= read;
    }
  }
}

void HFSPlusRawVolumeManipulator::CopyArea(const AreaLimitsPair& pair, bool fromDestination, bool doNotCount) {
  Transfer(pair, fromDestination ? Reader::Destination : Reader::Source,
           doNotCount ? Writer::DestinationUncounted : Writer::DestinationCounted);
}

void HFSPlusRawVolumeManipulator::MoveFromSource(const AreaLimitsPair& pair, bool toDestination) {
  Transfer(pair, Reader::Source, toDestination ? Writer::DestinationUncounted : Writer::Source);
}

void HFSPlusRawVolumeManipulator::MoveWithinDestination(const AreaLimitsPair& pair, uint32_t numbering) {
  if (numbering != 1) ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot move file on a new location");
  Transfer(pair, Reader::Destination, Writer::DestinationUncounted);
}

void HFSPlusRawVolumeManipulator::FlushWrites(uint32_t side) {
  if (side == 0)
    source_.FlushWrites();
  else
    destination_.FlushWrites();
}

void HFSPlusRawVolumeManipulator::StartProgress(uint64_t total) {
  destination_.ProgressOf().Begin(total, destination_.SectorSize());
}

void HFSPlusRawVolumeManipulator::ReportProgress() {
  Progress& progress = destination_.ProgressOf();
  progress.done = copiedSectors_;
  if (progress.done > progress.nextMark) progress.Report();
}

void HFSPlusRawVolumeManipulator::CheckCopied() const { destination_.CheckCopiedSectors(); }

uint32_t HFSPlusRawVolumeManipulator::FindNthClearBit(const Bitmap& bitmap, uint32_t start, uint32_t n,
                                                      uint32_t end) {
  // The framework's search, shared with the FAT processor.
  return resizer::FindNthClearBit(bitmap, start, n, end);
}

}  // namespace resizer
