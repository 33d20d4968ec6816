// The resize, move or copy of a volume onto this processor's placement: the
// special files move to working places, the forks of every file and
// attribute are converted to their new places, the special files reach
// their final places, and the two volume headers are written last, behind
// a barrier, so that the destination is readable only once all else is.
#include <algorithm>
#include <cstring>
#include <memory>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "resizer/hfsplus/specialfiles/allocation_file.h"
#include "resizer/hfsplus/specialfiles/special_file.h"
#include "resizer/hfsplus/specialfiles/special_file_with_btree.h"

namespace resizer {

namespace {

using hfsplus::ExtentNumbering;
using hfsplus::ExtentsDescriptorArray;
using hfsplus::SpecialFile;

constexpr uint32_t kSpecialFiles = 7;
constexpr uint32_t kExtentsIndex = 3;
constexpr uint32_t kAttributeUnmounted = 0x0100;
constexpr uint32_t kAttributeInconsistent = 0x0800;
// The B-tree node size sits at byte 18 of a tree's header record.
constexpr uint32_t kNodeSizeOffset = 18;

uint16_t TreeNodeSize(const hfsplus::BTreeDescription& tree) {
  return Common::GetBE16(tree.header + kNodeSizeOffset);
}

uint32_t CeilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

}  // namespace

void HFSPlusProcessor::Resize(FSProcessor& sourceBase) {
  if (sourceBase.GetFSType() != GetFSType()) throw ResizeImpossible(COMMON_LINE_TAG);
  HFSPlusProcessor& source = static_cast<HFSPlusProcessor&>(sourceBase);

  // The newest header and metadata are those the journal would leave; the
  // source's own sectors are never written.
  if (source.journalInfoBlock != 0) source.PrepareJournal();

  attributes = source.attributes;
  lastMountedVersion = source.lastMountedVersion;
  createDate = source.createDate;
  backupDate = source.backupDate;
  checkedDate = source.checkedDate;
  fileCount = source.fileCount;
  folderCount = source.folderCount;
  rsrcClumpSize = source.rsrcClumpSize;
  dataClumpSize = source.dataClumpSize;
  nextCatalogID = source.nextCatalogID;
  writeCount = source.writeCount;
  encodingsBitmap = source.encodingsBitmap;
  std::memcpy(finderInfo, source.finderInfo, 24);
  uint64_t identifier = 0;
  std::memcpy(&identifier, volumeId_, sizeof identifier);
  Common::PutBE64(finderInfo + 24, identifier);
  std::memcpy(allocationFile, source.allocationFile, hfsplus::kForkBytes);
  std::memcpy(extentsFile, source.extentsFile, hfsplus::kForkBytes);
  std::memcpy(catalogFile, source.catalogFile, hfsplus::kForkBytes);
  std::memcpy(attributesFile, source.attributesFile, hfsplus::kForkBytes);
  std::memcpy(startupFile, source.startupFile, hfsplus::kForkBytes);
  journalInfoBlockFileId = source.journalInfoBlockFileId;
  journalFileId = source.journalFileId;
  std::memcpy(journalInfoBlockFork, source.journalInfoBlockFork, hfsplus::kForkBytes);
  std::memcpy(journalFork, source.journalFork, hfsplus::kForkBytes);
  catalogTree = source.catalogTree;
  extentsTree = source.extentsTree;
  attributesTree = source.attributesTree;
  std::memcpy(label_, source.label_, sizeof label_);

  // Some writers give the allocation file the bitmap's own byte count,
  // short of its blocks. It moves block for block and gets B blocks' size
  // on the way, so it is taken at its blocks' size.
  const uint64_t sourceBlockBytes = uint64_t{source.SectorSize()} * source.SectorsPerBlock();
  const uint64_t allocationBytes = uint64_t{hfsplus::ForkTotalBlocks(allocationFile)} * sourceBlockBytes;
  if (hfsplus::ForkLogicalSize(allocationFile) <= allocationBytes &&
      hfsplus::ForkLogicalSize(allocationFile) > allocationBytes - std::min(allocationBytes, sourceBlockBytes))
    hfsplus::SetForkLogicalSize(allocationFile, allocationBytes);

  HFSPlusRawVolumeManipulator manipulator(source, *this);
  hfsplus::SpecialFilesContext context;
  hfsplus::AllocationFile allocation(manipulator, allocationFile, source.checkBitmap, source.BlockCount(),
                                     BlockCount(), context);
  hfsplus::ExtentsOverflowFile extents(manipulator, allocation, extentsFile, TreeNodeSize(source.extentsTree), context);
  hfsplus::JournalSpecialFile journalFiles(source.journalInfoBlockFileId, journalInfoBlockFork, source.journalFileId,
                                           journalFork, manipulator, allocation, Journal(), context);
  hfsplus::CatalogFile catalog(manipulator, allocation, extents, &journalFiles, catalogFile,
                               TreeNodeSize(source.catalogTree), context);
  hfsplus::AttributesFile attributesTreeFile(manipulator, allocation, extents, attributesFile,
                                             TreeNodeSize(source.attributesTree), context);
  hfsplus::StartupFile startup(manipulator, allocation, startupFile, context);

  SpecialFile* const table[kSpecialFiles] = {&allocation, &journalFiles.infoBlockFile, &journalFiles.journalFile,
                                             &extents,    &catalog,                    &attributesTreeFile,
                                             &startup};

  for (uint32_t k = 0; k < kSpecialFiles; ++k)
    if (k != kExtentsIndex) extents.LoadOverflowExtents(*table[k]);

  const uint32_t h = manipulator.FirstUsableBlock();
  const uint32_t sourceBlocks = source.BlockCount();
  const uint32_t tail = source.BlocksFor(1024);
  if (uint64_t{h} + tail > sourceBlocks) ThrowInternal(COMMON_LINE_TAG, "Internal error: Block is out of the volume");

  // The boot blocks travel with the header. A move that overlaps may
  // write special files over the source's first sectors, so they are read
  // before anything is written.
  const uint32_t headerSectors = h * sectorsPerBlock_;
  const uint32_t headerBytes = headerSectors * sectorSize_;
  Buffer header;
  try {
    AllocateAlignedBuffer(header, headerBytes, std::max<uint32_t>(sectorSize_, 4));
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory(COMMON_LINE_TAG);
  }
  if (header.data == nullptr) throw NotEnoughMemory(COMMON_LINE_TAG);
  source.ReadSectors(0, headerSectors, header.data);

  Bitmap& working = allocation.destinationBitmap;
  working.Reset(static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{hfsplus::ForkTotalBlocks(source.allocationFile)} * 8 * sourceBlockBytes,
                         0xFFFFFFFFu)));
  working.SetRange(0, std::min(h, working.BitCount()), true);
  if (sourceBlocks <= working.BitCount()) working.SetRange(sourceBlocks - tail, sourceBlocks, true);
  ExtentsDescriptorArray badBlocks;
  badBlocks.SetNumbering(ExtentNumbering::SourceVolume);
  extents.CollectExtents(hfsplus::kBadBlockFileID, hfsplus::kDataForkType, badBlocks);
  for (SpecialFile* file : table) allocation.MarkSourceExtents(*file, &badBlocks);
  const uint32_t toCopy = allocation.CountBlocksToCopy();

  const uint64_t blockBytes = uint64_t{sectorSize_} * sectorsPerBlock_;
  working.Reset(static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{manipulator.BitmapBlockCount()} * blockBytes * 8, 0xFFFFFFFFu)));
  // Every block moved is counted once; the headers count their sectors.
  const uint32_t tailSectors = CeilDiv(1024, sectorSize_);
  const uint64_t planned = (uint64_t{toCopy} + h) * sectorsPerBlock_ + tailSectors;

  extents.ConvertBadBlockFile();

  if (manipulator.NoOverlap())
    for (SpecialFile* file : table) allocation.ReleaseSourceExtents(*file);

  for (uint32_t k = 0; k < kSpecialFiles; ++k) {
    SpecialFile& file = *table[k];
    if (k == 1 || k == 2) {
      file.alternateExtents = file.currentExtents;
    } else {
      allocation.PlanWorkingPlace(file);
      if (k != 0) file.MoveToWorkingPlace();
    }
    if (k != kExtentsIndex && file.fileID != 0) extents.DeleteExtentRecords(file.fileID, hfsplus::kDataForkType);
  }

  manipulator.StartProgress(planned);
  if (context.JournalKnown()) journalFiles.journalFile.SetJournalSize();

  catalog.ConvertForkRecords();
  attributesTreeFile.ConvertForkRecords();
  allocation.CopyKeptBlocks();
  allocation.SetAllocationForkSize();
  extents.Commit();
  catalog.Commit();
  attributesTreeFile.Commit();
  for (uint32_t k : {0u, 1u, 2u, 4u, 5u, 6u}) {
    SpecialFile& file = *table[k];
    // From here each place is written at once, while files that stayed on
    // their source blocks are still to be read: those blocks are kept
    // from every other place. The bitmap and the journal, placed before,
    // are written last.
    if (k == 4)
      for (uint32_t j : {3u, 4u, 5u, 6u}) allocation.HoldInPlace(*table[j]);
    allocation.PlaceOnDestination(file);
    if (k == 4 || k == 5)
      file.MoveToDestination();
    else if (k == 6)
      startup.Commit();
    extents.UpdateDestinationForkData(file);
  }
  extents.Commit();
  allocation.PlaceOnDestination(extents);
  extents.MoveToDestination();
  extents.UpdateDestinationForkData(extents);
  if (context.JournalKnown()) journalFiles.MoveJournal();

  journalInfoBlock = Common::GetBE32(journalInfoBlockFork + 16);

  const uint32_t d = BlockCount();
  const uint32_t destinationTail = BlocksFor(1024);
  working.SetRange(0, std::min(h, working.BitCount()), true);
  if (d <= working.BitCount() && d >= destinationTail) working.SetRange(d - destinationTail, d, true);
  allocation.Commit();
  const uint32_t firstClear = HFSPlusRawVolumeManipulator::FindNthClearBit(working, 0, 0, working.BitCount());
  if (firstClear < working.BitCount()) nextAllocation = firstClear;
  freeBlocks_ = allocation.FreeBlocks(hfsplus::AllocationFile::kDestinationSide);
  attributes = (attributes | kAttributeUnmounted) & ~kAttributeInconsistent;

  // Everything the headers point at is on stable storage before they are
  // written: a cut before them leaves a destination no reader takes.
  manipulator.FlushWrites(0);
  manipulator.FlushWrites(1);

  std::memset(header.data + hfsplus::kHeaderOffset, 0, headerBytes - hfsplus::kHeaderOffset);
  BuildVolumeHeader(header.data + hfsplus::kHeaderOffset);
  WriteSectors(0, headerSectors, header.data);

  std::memset(header.data, 0, headerBytes);
  const uint32_t alternateOffset = (sectorSize_ - 1024 % sectorSize_) % sectorSize_;
  BuildVolumeHeader(header.data + alternateOffset);
  WriteSectors(fsSize_ - tailSectors, tailSectors, header.data);
  FlushWrites();

  // The special files' moves and B-tree writes copy no file data: the
  // counter holds what was copied and the two header areas.
  countedSectors_ = planned;
  RestoreCopiedSectors(manipulator.CopiedSectors() + headerSectors + tailSectors);
  UpdateProgress();
  CheckCopiedSectors();

  working.Shrink(d);
  working.Swap(source.checkBitmap);
}

}  // namespace resizer
