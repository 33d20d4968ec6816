#pragma once
// A dynamic volume as a sector device: its sectors are the volume's, laid
// out over its sub-disks by the RAID volume I/O (plexes, stripes, mirrors
// and parity).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/model/location.h"
#include "engine/schemes/dm/device_mapper.h"
#include "engine/schemes/ldm/ldm_record.h"

namespace Fdisk {

class LdmDriverSide;

// One sub-disk of the volume as the driver lays it out.
struct LdmLocationExtent {
  uint32_t diskObjectId = 0;
  uint32_t diskId = 0;
  uint64_t start = 0;  // absolute on the disk
  uint64_t length = 0;
  uint64_t volumeOffset = 0;  // within its column
  uint32_t plexNumber = 0;
  uint32_t columnIndex = 0;
  uint32_t resync = 0;    // 1: the plex awaits resynchronisation
  uint32_t diskKind = 0;  // 3 dynamic, 6 stalled, 5 any other
  uint32_t two = 2;
  uint64_t sectorSize = 0;
  // The sub-disk awaits regeneration: its bytes are not the column's.
  uint32_t regenerate = 0;
};

namespace DM {

class LdmSimpleDisk : public SimpleDisk {
 public:
  // Supplies the sector device of one disk in place of the driver's.
  using DeviceSupplier = std::function<WeakObject<SimpleDisk>()>;
  using DeviceOverrides = std::map<uint32_t, DeviceSupplier>;

  // 0x109001 thrown for an extent whose disk neither the overrides nor the
  // driver's list holds.
  LdmSimpleDisk(const WiseObject<LdmDriverSide>& driver, const std::vector<LdmLocationExtent>& extents,
                LdmVolType type, uint64_t size, uint32_t stripeSize, const DeviceOverrides& overrides,
                uint32_t sectorSize);
  ~LdmSimpleDisk() override;
  LdmSimpleDisk(const LdmSimpleDisk&) = delete;
  LdmSimpleDisk& operator=(const LdmSimpleDisk&) = delete;

  // 0x109001 returned for a volume type without I/O.
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;

  // The variables each plex of a volume of `type` is begun with; false for
  // a type without I/O.
  static bool PlexVariables(LdmVolType type, uint32_t stripeSize, uint32_t sectorSize, NamedVars::VarContainer& out);
  const DeviceMapper* GetPlexSet() const noexcept { return plexSet_.get(); }

 private:
  DiskMap devices_;
  DeviceMapper::Holder plexSet_;
  DeviceMapperIO* io_ = nullptr;
};

}  // namespace DM
}  // namespace Fdisk
