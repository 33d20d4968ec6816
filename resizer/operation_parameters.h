#pragma once
// The resizer's operation-parameter record: what to create or change in a
// format, copy or relabel. The engine fills it from the operation's named
// variables; fields not set are zero.
#include <cstdint>

class ResizerCallback;

namespace resizer {

struct OperationParameters {
  static constexpr uint32_t kLabelUnits = 256;

  uint32_t FSType = 0;     // 0: copy sectors without file-system knowledge
  uint32_t BlockSize = 0;  // sectors per block; 0: the processor chooses
  uint32_t ReservedSectors = 0;
  uint8_t FATCount = 0;
  uint16_t RootSize = 0;
  uint8_t Enable64KClusters = 0;
  uint8_t ClonedVolumeFlag = 0;  // the parameters of a received clone
  uint32_t BytesPerInode = 0;    // 0: default
  uint32_t FSOptions = 0;
  uint32_t FSOptionsMask = 0;  // which bits of FSOptions apply
  uint8_t DisableFitting = 0;
  uint8_t MinimizeSize = 0;
  uint8_t NewSerialNumber = 0;
  uint8_t LabelGiven = 0;
  // Leave the file system marked dirty (checked at its next mount), with
  // a format or a new label.
  uint8_t MarkDirty = 0;
  char16_t VolumeLabel[kLabelUnits] = {};  // at most 255 units, zero-filled
  uint32_t ExtPartitionStart = 0;  // stored negated
  uint8_t DoNotFixGeometry = 0;
  const char16_t* MergeDirName = nullptr;
  ResizerCallback* Callback = nullptr;
  // Every finished progress stage adds its amount here.
  uint64_t* ProgressTotal = nullptr;
  // Preferred sectors per block below 512 MiB; 0: none. Read only when a
  // volume is formatted, never when a copy is planned.
  uint32_t SmallVolumeBlockSize = 0;
  // A FAT32 plan may have fewer than 65536 clusters.
  uint8_t AllowSmallFAT32 = 0;
  // Of an NTFS format: records of the new MFT (0: the system records), the
  // smallest sectors per block wanted (0: none) and single-sector blocks
  // when the processor chooses.
  uint32_t MftRecordCount = 0;
  uint32_t MinimumBlockSize = 0;
  uint8_t MinimalVolume = 0;

  OperationParameters() = default;
  // A cleared record for `fsType` with 64K clusters enabled, as the engine's
  // callers make it.
  explicit OperationParameters(uint32_t fsType) {
    Clear();
    FSType = fsType;
    Enable64KClusters = 1;
  }

  void Clear() { *this = OperationParameters(); }
};

}  // namespace resizer
