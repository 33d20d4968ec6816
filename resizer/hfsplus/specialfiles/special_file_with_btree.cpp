// The B-tree special files' side of the engine: nodes read from the fork and
// written to the working place, and the file grown by a clump; the tree
// operations over each tree's key order are the tree file's.
#include "resizer/hfsplus/specialfiles/special_file_with_btree.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"

namespace resizer {
namespace hfsplus {

namespace {

uint32_t SideOf(const ExtentsDescriptorArray& list) {
  return list.Numbering() == ExtentNumbering::DestinationVolume ? 1 : 0;
}

// The catalog's order is folding until its header says binary.
BTreeFile::KeyCompare KeyOrderOf(uint32_t fileID) {
  if (fileID == kExtentsFileID) return CompareExtentKeys;
  if (fileID == kAttributesFileID) return CompareAttributeKeys;
  return CompareCatalogKeysFolding;
}

}  // namespace

SpecialFileWithBTree::SpecialFileWithBTree(uint32_t id, HFSPlusRawVolumeManipulator& volume,
                                           VolumeBitmapConverter& allocation, uint8_t* fork,
                                           SpecialFilesContext& shared, uint16_t nodeSize, uint32_t maxKeySize,
                                           uint32_t maxRecordSize)
    : SpecialFileConvertor(id, volume, allocation, fork, shared),
      hfsplus::BTreeFile(nodeSize, 8, maxKeySize, maxRecordSize, KeyOrderOf(id), id == kExtentsFileID) {
  if (ForkTotalBlocks(forkData) == 0) return;
  const uint64_t forkBytes = static_cast<uint64_t>(ForkTotalBlocks(forkData)) * BlockBytes(currentExtents);
  OpenNodes(static_cast<uint32_t>(std::min<uint64_t>(forkBytes / nodeSize_, 0xFFFFFFFFu)));
}

SpecialFileWithBTree::~SpecialFileWithBTree() = default;

uint32_t SpecialFileWithBTree::BlockBytes(const ExtentsDescriptorArray& list) const {
  return manipulator->SectorSize(SideOf(list)) * manipulator->SourceSectorsPerBlock();
}

void SpecialFileWithBTree::ReadNodeBytes(uint32_t number, uint8_t* buffer) {
  ReadNodeBytes(WorkingExtents(), static_cast<uint64_t>(number) * nodeSize_, buffer);
}

void SpecialFileWithBTree::WriteNodeBytes(uint32_t number, const uint8_t* buffer) {
  WriteNodeBytes(alternateExtents, static_cast<uint64_t>(number) * nodeSize_, buffer);
}

void SpecialFileWithBTree::ReadNodeBytes(const ExtentsDescriptorArray& list, uint64_t position, uint8_t* target) {
  const uint64_t blockBytes = BlockBytes(list);
  if (position + nodeSize_ > static_cast<uint64_t>(list.TotalBlocks()) * blockBytes)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  uint32_t left = nodeSize_;
  while (left != 0) {
    const uint32_t forkBlock = static_cast<uint32_t>(position / blockBytes);
    const uint32_t offset = static_cast<uint32_t>(position % blockBytes);
    // Only up to the end of the extent the position lies in.
    const BlockArea run = list.GetAreaAtForkPosition(forkBlock);
    const uint64_t inRun = static_cast<uint64_t>(run.Size()) * blockBytes - offset;
    const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(left, inRun));
    manipulator->ReadBlocks(run.begin, offset, target, part, SideOf(list));
    target += part;
    position += part;
    left -= part;
  }
}

void SpecialFileWithBTree::WriteNodeBytes(const ExtentsDescriptorArray& list, uint64_t position,
                                          const uint8_t* bytes) {
  const uint64_t blockBytes = BlockBytes(list);
  if (position + nodeSize_ > static_cast<uint64_t>(list.TotalBlocks()) * blockBytes)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
  // The manipulator's fork write goes extent by extent.
  manipulator->WriteToFork(list, static_cast<uint32_t>(position / blockBytes),
                           static_cast<uint32_t>(position % blockBytes), bytes, nodeSize_, SideOf(list), true, true);
}

void SpecialFileWithBTree::Commit() { hfsplus::BTreeFile::Commit(); }

void SpecialFileWithBTree::Grow() {
  if (headerNode_.IsEmpty()) ThrowNullPointer();
  const uint32_t blockBytes = BlockBytes(WorkingExtents());
  // Whole blocks and whole nodes: a clump below either would add nothing
  // and the allocation asking for a node would never end.
  const uint32_t unit = std::max<uint32_t>(blockBytes, nodeSize_);
  uint32_t clump = ForkClumpSize(forkData) / unit * unit;
  if (clump == 0) clump = unit;
  const uint32_t blocks = clump / blockBytes;
  const uint32_t nodes = clump / nodeSize_;
  // The node objects first: the file grows only when they are there.
  ReserveNodes(nodes);
  allocationFile->GrowFile(*this, blocks);
  AddNodes(nodes);
  SetForkLogicalSize(forkData, ForkLogicalSize(forkData) + clump);
  SetForkTotalBlocks(forkData, ForkTotalBlocks(forkData) + blocks);
  std::memcpy(forkData + 16, WorkingExtents().GetExtentRecord(0), kExtentRecordBytes);
}

void SpecialFileWithBTree::UpdateClumpSize() {
  if (destinationExtents.ExtentCount() == 0) return;
  const ExtentsDescriptorArray& d = destinationExtents;
  const uint64_t blockBytes = BlockBytes(d);
  const uint64_t s = manipulator->SourceDataClumpSize();
  uint64_t clump = (s / nodeSize_) * s;
  if (d.GetShortestExtentLength() == d.TotalBlocks()) clump = d.TotalBlocks() * blockBytes;
  // The field is 32 bits: a larger single extent keeps the volume's clump.
  if (clump > 0xFFFFFFFFull) clump = s;
  Common::PutBE32(HeaderRecord() + 32, static_cast<uint32_t>(clump));
  NodeBlock& header = headerNode_.Get();
  header.SetModified(true);
  WriteNodeBytes(d, 0, header.GetBuffer());
  header.SetModified(false);
  SetForkClumpSize(forkData, static_cast<uint32_t>(clump));
}

// ---- the three trees ----

ExtentsOverflowFile::ExtentsOverflowFile(HFSPlusRawVolumeManipulator& volume, VolumeBitmapConverter& allocation,
                                         uint8_t* fork, uint16_t nodeSize, SpecialFilesContext& shared)
    : ExtentsOverflowFileInterface(kExtentsFileID, volume, allocation, fork, shared, nodeSize, 12, 64) {
  if (HasTree()) ReadMap();
}

CatalogFile::CatalogFile(HFSPlusRawVolumeManipulator& volume, VolumeBitmapConverter& allocation,
                         ExtentsOverflowFileInterface& extentsFile, JournalSpecialFile* journal, uint8_t* fork,
                         uint16_t nodeSize, SpecialFilesContext& shared)
    : SpecialFileWithBTree(kCatalogFileID, volume, allocation, fork, shared, nodeSize, 518, 248),
      extentsOverflowFile(&extentsFile),
      journalFiles(journal) {
  if (!HasTree()) return;
  if (HeaderRecord()[37] == kBinaryKeyCompare) SetKeyCompare(CompareCatalogKeysBinary);
  extentsFile.LoadOverflowExtents(*this);
  ReadMap();
}

bool AttributesFile::IsNodeFull(uint32_t number) {
  NodeBlock& node = GetNode(number);
  return static_cast<int8_t>(node.GetNodeDescriptor()[8]) != kLeafNode ||
         static_cast<AttributesFileLeafNode&>(node).IsFull();
}

}  // namespace hfsplus
}  // namespace resizer
