/*
 * Builds a DeviceMapper from a volume's extents and sends every sector request to it. The
 * constructor does all the work in a fixed order: it finds a device for each disk, derives the
 * plex variables from the volume type, then adds plexes and their sub-disks in sorted order. Only
 * at the end is io_ set, so IoOp can tell from it whether the volume has I/O.
 */
#include "engine/schemes/ldm/ldm_simple_disk.h"

#include <algorithm>
#include <tuple>

#include "common/line_tag.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "engine/schemes/ldm/ldm_driver_side.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {
namespace DM {

namespace {

// Scales a stripe size in 512-byte units to the volume's sectors: 128 units on 4096-byte sectors
// give a factor of 8 and a chunk of 16. A sector size below 512 gives a factor of 0, so the fixed
// value is returned before the division.
uint32_t ChunkOf(uint32_t stripeSize, uint32_t sectorSize) {
  const uint32_t factor = sectorSize >> 9;
  if (sectorSize == 0 || factor == 0) return 128;
  return stripeSize / factor;
}

bool Before(const LdmLocationExtent& a, const LdmLocationExtent& b) {
  return std::tie(a.plexNumber, a.columnIndex, a.volumeOffset) < std::tie(b.plexNumber, b.columnIndex, b.volumeOffset);
}

}  // namespace

// Mirrors get the same variables as simple volumes, and kRaid01 the same as stripes, because these
// describe one plex; the copies come from adding several plexes. On false, out is left untouched.
bool LdmSimpleDisk::PlexVariables(LdmVolType type, uint32_t stripeSize, uint32_t sectorSize,
                                  NamedVars::VarContainer& out) {
  const uint32_t chunk = ChunkOf(stripeSize, sectorSize);
  switch (type) {
    case LdmVolType::kOther:
    case LdmVolType::kSimpleRestricted:
    case LdmVolType::kSimple:
    case LdmVolType::kSpanned:
    case LdmVolType::kMirror:
      out.Set(Keys::kPlexTypeName, PlexType::kSimple);
      return true;
    case LdmVolType::kStripe:
    case LdmVolType::kRaid01:
      out.Set(Keys::kPlexTypeName, PlexType::kRaid0);
      out.Set(Keys::kChunkSize, chunk);
      out.Set(Keys::kSectorSize, uint64_t{sectorSize});
      return true;
    case LdmVolType::kRaid5:
    case LdmVolType::kRaid5NT4:
      out.Set(Keys::kPlexTypeName, PlexType::kRaid5);
      out.Set(Keys::kLayoutName, type == LdmVolType::kRaid5 ? LayoutType::kLeftSymmetric : LayoutType::kRightAsymmetric);
      out.Set(Keys::kChunkSize, chunk);
      out.Set(Keys::kSectorSize, uint64_t{sectorSize});
      return true;
  }
  return false;
}

LdmSimpleDisk::LdmSimpleDisk(const WiseObject<LdmDriverSide>& driver, const std::vector<LdmLocationExtent>& extents,
                             LdmVolType type, uint64_t size, uint32_t stripeSize, const DeviceOverrides& overrides,
                             uint32_t sectorSize) {
  const uint64_t last = size - 1;
  SetGeometry(sectorSize, last, Locus{63, 15, (last / 16) / 63});

  for (const LdmLocationExtent& e : extents) {
    // Several extents may lie on one disk; the first one settles its device.
    if (devices_.count(e.diskObjectId) != 0) continue;
    WeakObject<SimpleDisk> device;
    const DeviceOverrides::const_iterator over = overrides.find(e.diskObjectId);
    if (over != overrides.end()) {
      // An override wins even if its supplier is empty: the disk is then entered with a null
      // device, and the driver is not asked.
      if (over->second) device = over->second();
    } else {
      WiseObject<LdmDisk> disk = driver ? driver->FindDiskByObjectId(e.diskObjectId) : WiseObject<LdmDisk>();
      if (!disk) throw Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal);
      device = disk->device;
    }
    devices_[e.diskObjectId] = device;
  }

  NamedVars::VarContainer variables;
  if (!PlexVariables(type, stripeSize, sectorSize, variables)) return;

  DeviceMapper::Create(variables, devices_, plexSet_);
  std::vector<LdmLocationExtent> ordered = extents;
  // The loop below adds a plex at each change of number, so a plex's extents must be adjacent.
  // Plex numbers 1, 0, 1 sort to 0, 1, 1 and give two plexes; unsorted they would give three.
  std::stable_sort(ordered.begin(), ordered.end(), Before);
  uint32_t lastPlexNumber = 0;
  bool begun = false;
  uint32_t plex = 0;
  for (const LdmLocationExtent& e : ordered) {
    // A plex number of 0 ahead of every other still gets a plex.
    if (!begun || e.plexNumber != lastPlexNumber) {
      plex = plexSet_->AddPlex(variables);
      lastPlexNumber = e.plexNumber;
      begun = true;
    }
    // Sub-disks on missing or stalled disks, of plexes that await a resync
    // and ones that await regeneration hold no current bytes: RAID-5 rebuilds
    // them from parity, a mirror reads the other plex.
    const bool available = e.diskKind == LdmDisk::kDynamic && e.resync != 1 && e.regenerate == 0;
    plexSet_->BuildSubDisk(plex, e.columnIndex, e.start, e.length, e.diskObjectId, available);
  }
  io_ = &plexSet_->GetPlextor().GetIO();
}

LdmSimpleDisk::~LdmSimpleDisk() {
  // io_ points into plexSet_, so it is cleared before its owner goes.
  io_ = nullptr;
  plexSet_.reset();
}

Common::Error LdmSimpleDisk::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  if (io_ == nullptr) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal);
  return io_->IoOp(op, first, buffer, count);
}

}  // namespace DM
}  // namespace Fdisk
