#pragma once
// The special files of one resize or label change: the allocation file, the
// three B-tree files, the startup file and the two journal files. They share
// the way a fork is held (current, working and destination extents), one
// volume manipulator, one identity scheme by catalog node ID, and the two
// data moves of a fork.
#include <cstdint>

#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/relocation/extents_descriptor_array.h"
#include "resizer/hfsplus/relocation/fork_relocation.h"

namespace resizer {

class HFSPlusJournal;
class HFSPlusRawVolumeManipulator;

namespace hfsplus {

class SpecialFile;
class SpecialFileWithBTree;

// The processor's catalog node IDs under the names the special files use.
constexpr uint32_t kExtentsFileID = kExtentsFileId;
constexpr uint32_t kCatalogFileID = kCatalogFileId;
constexpr uint32_t kBadBlockFileID = 5;
constexpr uint32_t kAllocationFileID = kAllocationFileId;
constexpr uint32_t kStartupFileID = kStartupFileId;
constexpr uint32_t kAttributesFileID = kAttributesFileId;
// A SpecialFileIndex beyond the table of seven.
constexpr uint32_t kNoSpecialFileIndex = 7;
// No granularity: runs of any length.
constexpr uint32_t kNoGranularity = 0xFFFFFFFFu;
constexpr uint8_t kDataForkType = 0x00;
constexpr uint8_t kResourceForkType = 0xFF;

// What every special file of one resize (or label change) sees in common.
// The journal files' catalog node IDs are not known until the journal pair
// is built, so they live here and not in any global: two resizes never see
// each other's values.
class SpecialFilesContext {
 public:
  // Both journal IDs set.
  bool JournalKnown() const { return journalInfoBlockID != 0 && journalFileID != 0; }
  bool IsSpecialFileID(uint32_t fileID) const;
  // The place in the resize's table of seven; kNoSpecialFileIndex otherwise.
  uint32_t SpecialFileIndex(uint32_t fileID) const;

  uint32_t journalInfoBlockID = 0;
  uint32_t journalFileID = 0;
};

// The allocation file as the other special files use it: placement of
// forks, allocation, and the bitmaps every placement is recorded in.
class VolumeBitmapConverter;

class SpecialFile : public HFSPlusForkDefragmenter {
 public:
  // Loads currentExtents from the fork's eight descriptors and checks that
  // the fork's size agrees with its block count.
  SpecialFile(uint32_t fileID, HFSPlusRawVolumeManipulator& manipulator, uint8_t* forkData,
              SpecialFilesContext& context);
  ~SpecialFile() override;
  SpecialFile(const SpecialFile&) = delete;
  SpecialFile& operator=(const SpecialFile&) = delete;

  virtual void UpdateClumpSize();
  virtual void Commit() = 0;

  // The B-tree files answer themselves; others fail as an incorrect
  // conversion.
  SpecialFileWithBTree& AsBTreeFile();
  bool IsBTreeFileID() const;
  uint32_t Index() const { return context->SpecialFileIndex(fileID); }
  bool IsJournalFile() const;
  // Node size / block size of the working extents' numbering, at least 1;
  // kNoGranularity for files without nodes.
  uint32_t BlocksPerNode() const;
  // The extents the fork's data is read and written through now.
  ExtentsDescriptorArray& WorkingExtents() { return useAlternate ? alternateExtents : currentExtents; }
  const ExtentsDescriptorArray& WorkingExtents() const { return useAlternate ? alternateExtents : currentExtents; }

  void MoveToWorkingPlace();
  void MoveToDestination();

  HFSPlusRawVolumeManipulator* manipulator;
  uint32_t fileID;
  BuffersPoolForMoveOperation movePool;
  SpecialFilesContext* context;

 protected:
  // Overridden by SpecialFileWithBTree: itself, and its node size.
  virtual SpecialFileWithBTree* BTreeFile() { return nullptr; }
  virtual uint32_t NodeBytes() const { return 0; }
};

// Fork data fields, big-endian as on disk.
uint64_t ForkLogicalSize(const uint8_t* forkData);
uint32_t ForkClumpSize(const uint8_t* forkData);
uint32_t ForkTotalBlocks(const uint8_t* forkData);
void SetForkLogicalSize(uint8_t* forkData, uint64_t value);
void SetForkClumpSize(uint8_t* forkData, uint32_t value);
void SetForkTotalBlocks(uint8_t* forkData, uint32_t value);
// The sum of the eight blockCounts falls short of totalBlocks.
bool ForkHasOverflowExtents(const uint8_t* forkData);

// False when the two lists describe the same blocks, seen through the
// manipulator's numbering when theirs differ.
bool ExtentListsDiffer(const HFSPlusRawVolumeManipulator& manipulator, const ExtentsDescriptorArray& a,
                       const ExtentsDescriptorArray& b);

// Which bitmap of the allocation file a handler marks.
enum class ConverterBitmap : uint32_t { Source = 0, Destination = 1, Overlap = 2, Kept = 3 };

class VolumeBitmapConverter : public SpecialFile {
 public:
  VolumeBitmapConverter(uint32_t fileID, HFSPlusRawVolumeManipulator& manipulator, uint8_t* forkData,
                        SpecialFilesContext& context)
      : SpecialFile(fileID, manipulator, forkData, context) {}

  void Commit() override = 0;
  virtual void PlaceOnDestination(SpecialFile& file) = 0;
  virtual void GrowFile(SpecialFile& file, uint32_t blocks) = 0;
  virtual void AllocateSpecialExtents(uint32_t blocks, ExtentsDescriptorArray& list, ExtentNumbering numbering,
                                      uint32_t fileID, uint32_t granularity) = 0;
  virtual void AllocateExtents(uint32_t blocks, ExtentsDescriptorArray& list, ExtentNumbering numbering,
                               uint32_t fileID) = 0;
  // The first block of the next usable run of free blocks in the area, or
  // 0xFFFFFFFF; `rest` gets the wanted blocks the run does not cover.
  virtual uint32_t FindFreeRun(uint32_t wanted, uint32_t& rest, const BlockArea& area, ExtentNumbering numbering,
                               uint32_t granularity) = 0;
  // Sets or clears an on-disk extent descriptor's blocks in the bitmap of
  // its numbering and the converted blocks in the other.
  virtual void MarkExtent(const uint8_t* descriptor, bool value, ExtentNumbering numbering) = 0;
  // Blocks [first, first + count) of one bitmap; the overlap bitmap counts
  // from the first block of the shifted-overlap area's source range.
  virtual void SetBlocks(ConverterBitmap which, uint32_t first, uint32_t count, bool value) = 0;
};

class SpecialFileConvertor : public SpecialFile {
 public:
  // Turns an old list into a new one for one extent class; true when the
  // fork changed place.
  using ExtentHandler = bool (SpecialFileConvertor::*)(uint32_t fileID, ExtentsDescriptorArray& oldList,
                                                      ExtentsDescriptorArray& newList);
  static constexpr uint32_t kExtentClasses = 6;

  SpecialFileConvertor(uint32_t fileID, HFSPlusRawVolumeManipulator& manipulator, VolumeBitmapConverter& allocation,
                       uint8_t* forkData, SpecialFilesContext& context);

  void Commit() override = 0;
  virtual bool KeepExtents(uint32_t fileID, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList);
  virtual bool TranslateExtents(uint32_t fileID, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList);
  virtual bool MapOverlapExtents(uint32_t fileID, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList);
  virtual bool RelocateExtents(uint32_t fileID, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList);
  // Classes 2 and 5 have no handler.
  bool RejectExtents(uint32_t fileID, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList);
  // Through the table; a class beyond it is rejected.
  bool HandleExtents(uint32_t extentClass, uint32_t fileID, ExtentsDescriptorArray& oldList,
                     ExtentsDescriptorArray& newList);
  // Copies an ordinary fork's data from its old extents to its new ones;
  // blocks of the overlap area are not counted for progress.
  void CopyForkData(const ExtentsDescriptorArray& oldList, const ExtentsDescriptorArray& newList);

  VolumeBitmapConverter* allocationFile;
  ExtentHandler extentHandlers[kExtentClasses];
  ExtentsDescriptorArray oldExtents;
  ExtentsDescriptorArray newExtents;
};

class StartupFile : public SpecialFile {
 public:
  StartupFile(HFSPlusRawVolumeManipulator& manipulator, VolumeBitmapConverter& allocation, uint8_t* forkData,
              SpecialFilesContext& context);
  // Moves the data from its working place to its destination place.
  void Commit() override;

  VolumeBitmapConverter* allocationFile;
};

class JournalInfoBlockSpecialFile : public SpecialFile {
 public:
  JournalInfoBlockSpecialFile(uint32_t fileID, HFSPlusRawVolumeManipulator& manipulator,
                              VolumeBitmapConverter& allocation, uint8_t* forkData, SpecialFilesContext& context);
  // Copies the first block from the working place to the destination.
  void Commit() override;

  VolumeBitmapConverter* allocationFile;
};

class JournalBufferSpecialFile : public SpecialFile {
 public:
  JournalBufferSpecialFile(uint32_t fileID, HFSPlusRawVolumeManipulator& manipulator,
                           VolumeBitmapConverter& allocation, uint8_t* forkData, SpecialFilesContext& context);
  // Copies the first block (the journal header) to the destination.
  void Commit() override;
  // The destination's journal size into the fork data.
  void SetJournalSize();

  VolumeBitmapConverter* allocationFile;
};

class JournalSpecialFile {
 public:
  // Sets the context's journal IDs as each file is built.
  JournalSpecialFile(uint32_t infoBlockID, uint8_t* infoBlockFork, uint32_t journalID, uint8_t* journalFork,
                     HFSPlusRawVolumeManipulator& manipulator, VolumeBitmapConverter& allocation,
                     HFSPlusJournal& destinationJournal, SpecialFilesContext& context);
  virtual ~JournalSpecialFile() = default;
  JournalSpecialFile(const JournalSpecialFile&) = delete;
  JournalSpecialFile& operator=(const JournalSpecialFile&) = delete;

  // Both files' first blocks, then the journal rewritten for them.
  void MoveJournal();

  HFSPlusJournal* journal;
  JournalInfoBlockSpecialFile infoBlockFile;
  JournalBufferSpecialFile journalFile;
};

}  // namespace hfsplus
}  // namespace resizer
