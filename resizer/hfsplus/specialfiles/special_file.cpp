// The special files' identity by catalog node ID, the fork check every one
// of them makes, and the conversion handler table.
#include "resizer/hfsplus/specialfiles/special_file.h"

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "resizer/hfsplus/specialfiles/detail/fork_moves.h"

namespace resizer {
namespace hfsplus {

// Answers identity questions about special files from their catalog node IDs, and carries out the
// parts of a fork's life that all of them share. A SpecialFile is built over fork data whose size
// must match its block count. Its data goes first from the current extents to the alternate ones,
// which then become the working extents, and from there to the destination extents. The conversion
// class adds a table that picks a handler by extent class. The journal IDs come from the shared
// context and match nothing until both are set.
bool SpecialFilesContext::IsSpecialFileID(uint32_t fileID) const {
  switch (fileID) {
    case kExtentsFileID:
    case kCatalogFileID:
    case kAllocationFileID:
    case kStartupFileID:
    case kAttributesFileID:
      return true;
    default:
      return JournalKnown() && (fileID == journalInfoBlockID || fileID == journalFileID);
  }
}

// The slot numbers are fixed: IsJournalFile() relies on 1 and 2 being the journal pair. Without
// the JournalKnown() test, file ID 0 would match a journal ID that is still unset.
uint32_t SpecialFilesContext::SpecialFileIndex(uint32_t fileID) const {
  switch (fileID) {
    case kAllocationFileID: return 0;
    case kExtentsFileID: return 3;
    case kCatalogFileID: return 4;
    case kAttributesFileID: return 5;
    case kStartupFileID: return 6;
    default: break;
  }
  if (!JournalKnown()) return kNoSpecialFileIndex;
  if (fileID == journalInfoBlockID) return 1;
  if (fileID == journalFileID) return 2;
  return kNoSpecialFileIndex;
}

// The accessors share one layout: logical size at byte 0, clump size at 8, total blocks at 12,
// extent descriptors from 16. The setters change only this buffer.
uint64_t ForkLogicalSize(const uint8_t* forkData) { return Common::GetBE64(forkData); }
uint32_t ForkClumpSize(const uint8_t* forkData) { return Common::GetBE32(forkData + 8); }
uint32_t ForkTotalBlocks(const uint8_t* forkData) { return Common::GetBE32(forkData + 12); }
void SetForkLogicalSize(uint8_t* forkData, uint64_t value) { Common::PutBE64(forkData, value); }
void SetForkClumpSize(uint8_t* forkData, uint32_t value) { Common::PutBE32(forkData + 8, value); }
void SetForkTotalBlocks(uint8_t* forkData, uint32_t value) { Common::PutBE32(forkData + 12, value); }

// Each descriptor is 8 bytes with its block count in the last 4. Counts adding up to 90 in a fork
// of 100 blocks give true: 10 blocks are described elsewhere. The 64-bit sum cannot wrap on
// damaged counts.
bool ForkHasOverflowExtents(const uint8_t* forkData) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i) sum += Common::GetBE32(forkData + 16 + 8 * i + 4);
  return sum < ForkTotalBlocks(forkData);
}

SpecialFile::SpecialFile(uint32_t id, HFSPlusRawVolumeManipulator& volume, uint8_t* fork, SpecialFilesContext& shared)
    : HFSPlusForkDefragmenter(fork), manipulator(&volume), fileID(id), context(&shared) {
  // A fork whose size and blocks disagree cannot be moved block for block:
  // the copy would cut or pad the file.
  const uint64_t blockBytes = static_cast<uint64_t>(volume.SectorSize(0)) * volume.SourceSectorsPerBlock();
  const uint64_t logical = ForkLogicalSize(forkData);
  // With 512-byte sectors and 8 sectors per block, a fork of 10 blocks must have a logical size of
  // exactly 40960; 40000 throws.
  if (logical > 0xFFFFFFFFull * blockBytes || logical != ForkTotalBlocks(forkData) * blockBytes)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Special file of the volume is corrupted");
}

SpecialFile::~SpecialFile() = default;

void SpecialFile::UpdateClumpSize() {
  if (destinationExtents.ExtentCount() == 0) return;
  const uint32_t side = destinationExtents.Numbering() == ExtentNumbering::SourceVolume ? 0 : 1;
  const uint64_t blockBytes = static_cast<uint64_t>(manipulator->SectorSize(side)) * manipulator->SourceSectorsPerBlock();
  const uint32_t total = destinationExtents.TotalBlocks();
  uint64_t clump = manipulator->SourceDataClumpSize();
  // The shortest extent equals the total only when one extent holds everything. One run of 100
  // blocks of 4096 bytes gives 409600, while runs of 60 and 40 keep the volume's clump.
  if (destinationExtents.GetShortestExtentLength() == total) clump = total * blockBytes;
  // A single extent past 4 GiB keeps the volume's clump: the field is 32 bits.
  if (clump > 0xFFFFFFFFull) clump = manipulator->SourceDataClumpSize();
  SetForkClumpSize(forkData, static_cast<uint32_t>(clump));
}

// With either list empty nothing is copied and the working extents stay the current ones.
void SpecialFile::MoveToWorkingPlace() {
  if (currentExtents.ExtentCount() == 0 || alternateExtents.ExtentCount() == 0) return;
  if (ExtentListsDiffer(*manipulator, currentExtents, alternateExtents)) {
    const bool toDestination = alternateExtents.Numbering() == ExtentNumbering::DestinationVolume;
    HFSPlusRawVolumeManipulator& volume = *manipulator;
    detail::RunRelocation(volume, currentExtents, alternateExtents, movePool, 0, toDestination ? 1 : 0,
                          [&volume, toDestination](const AreaLimitsPair& pair) {
                            volume.MoveFromSource(pair, toDestination);
                          });
  }
  // Set even when the lists match and no data moved, and only after the copy, since
  // WorkingExtents() switches to the alternate list from here on.
  useAlternate = true;
}

// Reads from the alternate extents, so MoveToWorkingPlace() has to have filled them first. A file
// with no working place is skipped, but one with a working place and no destination is an error.
void SpecialFile::MoveToDestination() {
  if (alternateExtents.ExtentCount() == 0) return;
  if (destinationExtents.ExtentCount() == 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Special file of the volume is corrupted");
  detail::CopyToDestination(*manipulator, alternateExtents, destinationExtents, movePool);
}

bool ExtentListsDiffer(const HFSPlusRawVolumeManipulator& manipulator, const ExtentsDescriptorArray& a,
                       const ExtentsDescriptorArray& b) {
  // Extents are compared pair by pair, so one run of 10 blocks and two adjoining runs of 5 count
  // as different.
  if (a.ExtentCount() != b.ExtentCount()) return true;
  if (a.Numbering() == ExtentNumbering::NotSet || b.Numbering() == ExtentNumbering::NotSet)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent arrays are incomparable");
  const bool same = a.Numbering() == b.Numbering();
  if (!same) {
    // With no overlap area on either side, lists in different numberings are taken as different
    // without translating any block.
    const VolumeArea& overlap = manipulator.Scheme().areas[1];
    if (overlap.area[0].IsEmpty() && overlap.area[1].IsEmpty()) return true;
  }
  for (uint32_t i = 0; i < a.ExtentCount(); ++i) {
    const uint8_t* x = a.GetExtent(i);
    const uint8_t* y = b.GetExtent(i);
    uint32_t xs = Common::GetBE32(x);
    uint32_t ys = Common::GetBE32(y);
    if (Common::GetBE32(x + 4) != Common::GetBE32(y + 4)) return true;
    if (!same) {
      xs = manipulator.DestinationBlockOf(xs, a.Numbering());
      ys = manipulator.DestinationBlockOf(ys, b.Numbering());
    }
    // Two starts that both translate to kNoBlock would look equal, so that value counts as a
    // difference.
    if (xs != ys || xs == HFSPlusRawVolumeManipulator::kNoBlock) return true;
  }
  return false;
}

bool SpecialFile::IsBTreeFileID() const {
  return fileID == kExtentsFileID || fileID == kCatalogFileID || fileID == kAttributesFileID;
}

bool SpecialFile::IsJournalFile() const {
  const uint32_t index = Index();
  return index == 1 || index == 2;
}

// Both the ID and the object's own hook must agree before the reference is handed out.
SpecialFileWithBTree& SpecialFile::AsBTreeFile() {
  SpecialFileWithBTree* tree = IsBTreeFileID() ? BTreeFile() : nullptr;
  if (tree == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: Incorrect object conversion");
  return *tree;
}

uint32_t SpecialFile::BlocksPerNode() const {
  const uint32_t nodeBytes = NodeBytes();
  if (nodeBytes == 0) return kNoGranularity;
  const uint32_t side = WorkingExtents().Numbering() == ExtentNumbering::DestinationVolume ? 1 : 0;
  const uint64_t blockBytes = static_cast<uint64_t>(manipulator->SectorSize(side)) * manipulator->SourceSectorsPerBlock();
  const uint64_t blocks = blockBytes == 0 ? 0 : nodeBytes / blockBytes;
  // An 8192-byte node on 4096-byte blocks gives 2; a 512-byte node gives 0, raised to 1 because a
  // run cannot be shorter than a block.
  return blocks == 0 ? 1 : static_cast<uint32_t>(blocks);
}

// The order of the table is the class numbering: keep 0, translate 1, map overlap 3, relocate 4.
// Changing one without the other sends forks to the wrong handler.
SpecialFileConvertor::SpecialFileConvertor(uint32_t id, HFSPlusRawVolumeManipulator& volume,
                                           VolumeBitmapConverter& allocation, uint8_t* fork,
                                           SpecialFilesContext& shared)
    : SpecialFile(id, volume, fork, shared),
      allocationFile(&allocation),
      extentHandlers{&SpecialFileConvertor::KeepExtents,       &SpecialFileConvertor::TranslateExtents,
                     &SpecialFileConvertor::RejectExtents,     &SpecialFileConvertor::MapOverlapExtents,
                     &SpecialFileConvertor::RelocateExtents,   &SpecialFileConvertor::RejectExtents} {}

// Has the handler signature so that it can fill table slots; it always throws and never yields a
// result.
bool SpecialFileConvertor::RejectExtents(uint32_t, ExtentsDescriptorArray&, ExtentsDescriptorArray&) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot correct extent placement on the destination volume");
}

bool SpecialFileConvertor::HandleExtents(uint32_t extentClass, uint32_t id, ExtentsDescriptorArray& oldList,
                                         ExtentsDescriptorArray& newList) {
  // Checked before indexing, as the table has six entries and class 6 would read past its end.
  if (extentClass >= kExtentClasses) return RejectExtents(id, oldList, newList);
  // Member pointers to virtuals dispatch to the most derived override.
  return (this->*extentHandlers[extentClass])(id, oldList, newList);
}

}  // namespace hfsplus
}  // namespace resizer
