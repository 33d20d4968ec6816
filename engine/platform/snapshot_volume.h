#pragma once
// A point-in-time image of a volume, read as a sector device, with the
// snapshot-only requests beside the sector I/O: what the snapshot must still
// preserve, which sector it wants read ahead of order, and whether the
// volume changed since a record was read. A read without a buffer tells the
// snapshot that the range will never be read.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/platform/disk_range.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {

// Which blocks changed since a reference point.
class ChangeTracking {
 public:
  virtual ~ChangeTracking() = default;
  // The tracking generation; 0 when nothing is tracked.
  virtual uint64_t GetTrackingGeneration() = 0;
  virtual Common::Error GetChangedBlocks(std::vector<Platform::DiskRange>& changed) = 0;

 protected:
  ChangeTracking() = default;
  ChangeTracking(const ChangeTracking&) = default;
  ChangeTracking& operator=(const ChangeTracking&) = default;
};

class SnapshotVolume : public SimpleDisk, public ChangeTracking {
 public:
  // Control codes the resizer and the clone send.
  static constexpr uint32_t kControlPrepareMember = 0x11;
  static constexpr uint32_t kControlTakeSet = 0x12;
  static constexpr uint32_t kControlRawImage = 0x20;
  static constexpr uint32_t kControlReadPlanComplete = 0x40;

  // A failure (non-zero code) is fatal for the caller.
  virtual Common::Error Control(uint32_t code) = 0;
  // Which groups of sectors will still be read; no bitmap: every group
  // from the first.
  virtual Common::Error SetCopyMap(uint32_t firstSector, uint32_t sectorsPerGroup, uint64_t groupCount,
                                   const uint8_t* groupBitmap) = 0;
  // The sector (of this or another member of the set) to read now; no
  // volume when none is pending.
  virtual Common::Error GetPendingSector(SnapshotVolume*& volume, uint64_t& sector) = 0;
  // Changes whenever the contents may have changed.
  virtual Common::Error GetStateStamp(uint64_t& stamp) = 0;
  virtual bool IsStateTracked() = 0;
  // Sectors per group for images copied without file-system knowledge;
  // never 0.
  virtual uint32_t GetPreferredGroupSize() = 0;
  // A sector-aligned buffer owned by the volume.
  virtual Common::Error AllocateBuffer(uint8_t*& buffer, uint32_t size) = 0;
  // The list stays the volume's.
  virtual Common::Error CreateSnapshot(const uint64_t*& list, uint32_t& count) = 0;
  // The value the map collections hand to the source processor.
  virtual uint64_t GetBackupValue() = 0;
  // Snapshots with equal keys belong together.
  virtual uintptr_t GetSnapshotSetKey() = 0;
  virtual bool CanShareSnapshot(SnapshotVolume& other) = 0;

  // When the snapshot was taken (Windows-style time); 0 when unknown.
  virtual uint64_t GetCreationTime() = 0;
  // The device the snapshot's sectors are read through.
  virtual SnapshotVolume* GetSnapshotDisk() = 0;
  virtual uint32_t GetSnapshotKind() = 0;
  virtual Common::Error SetSnapshotHandle(uint64_t handle) = 0;
  virtual uint64_t GetSnapshotHandle() = 0;
  virtual Common::Error SetVssParameters(uint32_t context, uint32_t attributes) = 0;
  virtual Common::Error GetInternalPath(std::u16string& path) = 0;
  virtual uint32_t GetProviderState() = 0;
  virtual Common::Error OptimizeForExt(uint64_t blockBitmapSector) = 0;
  virtual Common::Error GetVolumeList(std::list<std::u16string>& volumes) = 0;

 protected:
  SnapshotVolume() = default;
  SnapshotVolume(const SnapshotVolume&) = default;
  SnapshotVolume& operator=(const SnapshotVolume&) = default;
};

}  // namespace Fdisk
