#pragma once
// Everything outside the resizer reaches the file-system processors through
// these calls. A request is a flags word plus a block of arguments; one
// executor opens the source processor (reading it, or detecting its kind
// among candidates), optionally plans, formats or copies onto a destination
// processor, runs the map and merge steps, writes the resulting information
// back and destroys every processor before it returns. The calls that
// answer an error record never throw.
#include <cstdint>
#include <utility>
#include <vector>

#include "common/error.h"
#include "resizer/operation_parameters.h"
#include "resizer/partition_information.h"

namespace Fdisk {
class SimpleDisk;
class SnapshotVolume;
}  // namespace Fdisk

namespace resizer {

class Bitmap;
class NumberArray;

namespace Flags {
constexpr uint32_t kQuickRead = 0x1;
constexpr uint32_t kModeBit1 = 0x2;
constexpr uint32_t kReadSource = 0x8;
constexpr uint32_t kReadControl = 0x10;
constexpr uint32_t kChecked = 0x20;
constexpr uint32_t kFromRecord = 0x40;
constexpr uint32_t kRelabel = 0x80;
constexpr uint32_t kPlan = 0x100;
constexpr uint32_t kFormat = 0x200;
constexpr uint32_t kCopy = 0x400;
constexpr uint32_t kMerge = 0x800;
constexpr uint32_t kFinishPass = 0x1000;
constexpr uint32_t kImageMaps = 0x2000;
constexpr uint32_t kIncrementalMaps = 0x4000;
constexpr uint32_t kFileInfo = 0x8000;
constexpr uint32_t kFileFilter = 0x10000;
constexpr uint32_t kReplayDisk = 0x20000;
// None of these set: a pure read, which writes the source's information
// into the destination record.
constexpr uint32_t kNotPureRead = 0x2D180;
}  // namespace Flags

// The arguments of one request; zeroed before the fields are set.
struct OperationBlock {
  uint32_t Flags = 0;
  const OperationParameters* Parameters = nullptr;
  const PartitionInformation* Source = nullptr;
  const PartitionInformation* SecondSource = nullptr;
  PartitionInformation* Destination = nullptr;
  uint8_t* Damaged = nullptr;
  NumberArray* AreaBoundaries = nullptr;
  Bitmap* UsedBitmap = nullptr;
  NumberArray* JournalBlocks = nullptr;
  Bitmap* HashBitmap = nullptr;
  uint8_t** HashBuffer = nullptr;
  Bitmap* HashBitmap2 = nullptr;
  Bitmap* MetadataBitmap = nullptr;
  void* FileInfoConsumer = nullptr;
  Bitmap* FileFilter = nullptr;
  uint8_t BackupFlag = 0;
  uint64_t BackupValue = 0;
  void* FileInfoContext = nullptr;
  Fdisk::SimpleDisk** ReplayDiskOut = nullptr;
  const void* BackupParameter = nullptr;
  // Set: a source none of whose kinds matches the hint its record names is
  // told here and the run ends, instead of failing with a throw.
  Common::Error* NoKind = nullptr;
};

// Runs a block; throws.
void RunOperation(const OperationBlock& block);

Common::Error Execute(uint32_t flags, const OperationParameters* parameters, const PartitionInformation* source,
                      const PartitionInformation* secondSource, PartitionInformation* destination, uint8_t* damaged);

// Reads fill the caller's record; a failed read still describes the region
// and carries the error, a cancelled one leaves the record as it was.
Common::Error ReadInformation(PartitionInformation& record);
Common::Error ReadInformationQuick(PartitionInformation& record);
Common::Error CheckInformation(PartitionInformation& record);
// Whether a failed read of a region's information found no kind there, as
// opposed to a kind whose structures failed: a deeper read of the same
// region would find no more.
bool FoundNoKind(const Common::Error& error);
// Whether a record of `kind` identified without an error already holds what
// a quick read of the region gives.
bool IdentifiedIsRead(uint32_t kind) noexcept;
Common::Error CheckSnapshotInformation(PartitionInformation& record, Fdisk::SnapshotVolume* snapshot);

Common::Error CalculateFormat(PartitionInformation& destination, const OperationParameters& parameters);
Common::Error CalculateResize(PartitionInformation& destination, const PartitionInformation& source,
                              const OperationParameters& parameters);
Common::Error Format(PartitionInformation& destination, const OperationParameters& parameters);
Common::Error Resize(PartitionInformation& destination, const PartitionInformation& source,
                     const OperationParameters& parameters, uint8_t* damaged);
Common::Error SetLabel(PartitionInformation& record, const OperationParameters& parameters, uint8_t* damaged);
// What a resize or copy onto a volume of `kind` answers whatever its source
// before anything is written: the kind's own refusal when its processor
// cannot rebuild a volume, else no error.
Common::Error CheckResizeSupported(uint32_t kind);
Common::Error GetJournalReplayDisk(PartitionInformation& record, Fdisk::SimpleDisk** device);
// The sectors of the record's region that the allocation map of its file
// system (of the record's kind; FSProcessor::GetAllocationMap) marks free:
// runs of (first, count) region sectors, ascending. False, with nothing to
// trust, when the kind gives no map or anything fails.
bool ReadFreeSectors(const PartitionInformation& record, std::vector<std::pair<uint64_t, uint64_t>>& free) noexcept;

// These throw.
void FinishReceivedVolume(PartitionInformation& record, const OperationParameters& parameters);
void FinishReceivedVolumeFiltered(PartitionInformation& record, const OperationParameters& parameters,
                                  Bitmap& filter);
void ResizeReceivedVolume(PartitionInformation& destination, const PartitionInformation& source,
                          const OperationParameters& parameters);
void ResizeReceivedVolumeFiltered(PartitionInformation& destination, const PartitionInformation& source,
                                  const OperationParameters& parameters, Bitmap& filter);
void CollectImageMaps(Fdisk::SnapshotVolume* snapshot, PartitionInformation& record, NumberArray* areaBoundaries,
                      Bitmap* usedBitmap, NumberArray* journalBlocks, uint8_t backupFlag,
                      const void* backupParameter);
void CollectIncrementalMaps(Fdisk::SnapshotVolume* snapshot, const PartitionInformation& source,
                            void* fileInfoContext, void* fileInfoConsumer, uint8_t backupFlag, Bitmap* inodeBitmap,
                            Bitmap* usedBitmap, Bitmap* hashBitmap, uint8_t** hashBuffer, Bitmap* hashBitmap2,
                            Bitmap* metadataBitmap);

// The record's drive becomes the snapshot, the region all of it.
void PlaceOnSnapshot(PartitionInformation& record, Fdisk::SnapshotVolume* snapshot);

}  // namespace resizer
