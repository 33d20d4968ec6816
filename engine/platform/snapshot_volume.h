#pragma once
// A point-in-time image of a volume, read as a sector device, with the
// snapshot-only requests beside the sector I/O. Only the answers the
// emulated snapshot gives are declared so far; the platform volumes that
// make real snapshots fill in the rest.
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
