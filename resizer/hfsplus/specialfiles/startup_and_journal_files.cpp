// The startup file, moved whole, and the two journal files, of which only
// the first block travels: the destination's journal is set up afresh.
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "resizer/hfsplus/specialfiles/detail/fork_moves.h"
#include "resizer/hfsplus/specialfiles/special_file.h"

namespace resizer {
namespace hfsplus {

namespace {

// The first block of the working place onto the first block of the
// destination place, when the two differ.
void CopyFirstBlock(SpecialFile& file, const char* missingDestination) {
  if (!file.context->JournalKnown() || file.alternateExtents.ExtentCount() == 0) return;
  if (file.destinationExtents.ExtentCount() == 0) ThrowInternal(COMMON_LINE_TAG, missingDestination);
  if (!ExtentListsDiffer(*file.manipulator, file.alternateExtents, file.destinationExtents)) return;
  BlockArea from = file.alternateExtents.GetAreaAtForkPosition(0);
  BlockArea to = file.destinationExtents.GetAreaAtForkPosition(0);
  if (from.IsEmpty() || to.IsEmpty())
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot move file on a new location");
  const AreaLimitsPair pair(TakeFirst(from, 1), TakeFirst(to, 1));
  file.manipulator->CopyArea(pair, file.alternateExtents.Numbering() == ExtentNumbering::DestinationVolume, true);
}

}  // namespace

StartupFile::StartupFile(HFSPlusRawVolumeManipulator& volume, VolumeBitmapConverter& allocation, uint8_t* fork,
                         SpecialFilesContext& shared)
    : SpecialFile(kStartupFileID, volume, fork, shared), allocationFile(&allocation) {}

void StartupFile::Commit() {
  if (alternateExtents.ExtentCount() == 0) return;
  if (destinationExtents.ExtentCount() == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: Startup file is corrupted");
  detail::CopyToDestination(*manipulator, alternateExtents, destinationExtents, movePool);
}

JournalInfoBlockSpecialFile::JournalInfoBlockSpecialFile(uint32_t id, HFSPlusRawVolumeManipulator& volume,
                                                         VolumeBitmapConverter& allocation, uint8_t* fork,
                                                         SpecialFilesContext& shared)
    : SpecialFile(id, volume, fork, shared), allocationFile(&allocation) {}

void JournalInfoBlockSpecialFile::Commit() { CopyFirstBlock(*this, "Internal error: Journal info block is corrupted"); }

JournalBufferSpecialFile::JournalBufferSpecialFile(uint32_t id, HFSPlusRawVolumeManipulator& volume,
                                                   VolumeBitmapConverter& allocation, uint8_t* fork,
                                                   SpecialFilesContext& shared)
    : SpecialFile(id, volume, fork, shared), allocationFile(&allocation) {}

void JournalBufferSpecialFile::Commit() { CopyFirstBlock(*this, "Internal error: Journal buffer is corrupted"); }

void JournalBufferSpecialFile::SetJournalSize() {
  if (!context->JournalKnown()) return;
  const uint32_t blocks = manipulator->JournalBlockCount();
  const uint32_t side = destinationExtents.Numbering() == ExtentNumbering::SourceVolume ? 0 : 1;
  const uint64_t blockBytes = static_cast<uint64_t>(manipulator->SectorSize(side)) * manipulator->SourceSectorsPerBlock();
  SetForkLogicalSize(forkData, blocks * blockBytes);
  SetForkTotalBlocks(forkData, blocks);
}

JournalSpecialFile::JournalSpecialFile(uint32_t infoBlockID, uint8_t* infoBlockFork, uint32_t journalID,
                                       uint8_t* journalFork, HFSPlusRawVolumeManipulator& manipulator,
                                       VolumeBitmapConverter& allocation, HFSPlusJournal& destinationJournal,
                                       SpecialFilesContext& context)
    : journal(&destinationJournal),
      infoBlockFile(infoBlockID, manipulator, allocation, infoBlockFork, context),
      journalFile(journalID, manipulator, allocation, journalFork, context) {
  context.journalInfoBlockID = infoBlockID;
  context.journalFileID = journalID;
}

void JournalSpecialFile::MoveJournal() {
  if (!infoBlockFile.context->JournalKnown()) return;
  infoBlockFile.Commit();
  journalFile.Commit();
  journal->Initialize(infoBlockFile.forkData, journalFile.forkData);
}

}  // namespace hfsplus
}  // namespace resizer
