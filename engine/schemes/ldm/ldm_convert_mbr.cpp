// The MBR side of a conversion to dynamic: the boot and system partitions
// stay in the table as type 0x42, every other partition leaves it, each
// becomes a simple volume, and the free space below the database is
// covered by new 0x42 entries. Every table change goes through the disk's
// MBR driver.
#include <set>

#include "common/line_tag.h"
#include "engine/core/parameter_keys.h"
#include "engine/schemes/ldm/ldm_convert.h"
#include "engine/schemes/ldm/ldm_convert_common.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "engine/schemes/plain_default_parameters.h"

namespace Fdisk {

namespace {

using LdmConvert::Put;
namespace Cc = LdmConvert::Codes;

constexpr uint32_t kDynamicType = 0x42;
constexpr uint32_t kVolumeFlags = 0x000011;
constexpr uint32_t kBootFlag = 0x400000;
constexpr uint32_t kSystemFlag = 0x200000;
constexpr uint32_t kRetainedFlag = 0x800000;

bool Contains(const LdmPortionIdList& list, uint32_t id) {
  for (const InternalID& i : list)
    if (i.GetNumber() == id) return true;
  return false;
}

// An MBR portion of the layer on the disk.
const PS::MbrLocation* MbrOnDisk(const LdmLowerLayerVisitor& visitor, const LdmDisk& disk, const LdmLayer& raw) {
  // Null covers both a portion that is not MBR and one on another disk, so callers need a single
  // test.
  if (!visitor.isMbr || !LdmConvert::LiesOnDisk(*visitor.mbr, disk, raw)) return nullptr;
  return visitor.mbr;
}

// Never returns, despite its return type: it throws an internal error that carries the given one
// as its reason.
Common::Error ThrowWithReason(uint64_t lineTag, const Common::Error& reason) {
  Common::Error error = LdmConvert::MakeError(lineTag, Fdisk::Codes::kInternalError);
  error.SetReason(reason);
  throw error;
}

// Gives the three table kinds one common base, so the code below can read start, length and
// extents without knowing the scheme. Null means the portion belongs to none of them.
const PS::PlainLocation* PlainOf(const LdmLowerLayerVisitor& v) {
  if (v.isMbr) return v.mbr;
  if (v.isGpt) return v.gptLocation;
  if (v.isApple) return v.apple;
  return nullptr;
}

}  // namespace

// Failures come back in two ways: a wrong number of MBR drivers is thrown, while a failed table
// change, volume creation or store is returned. Changes made before a returned error are not
// undone here.
Common::Error ConvertMbrPartitionsToVolumes(LdmDgAccess& group, const WiseObject<LdmDisk>& disk, uint64_t databaseStart,
                                            PS::DirectorImpl& director, bool write,
                                            const LdmPortionIdList& bootPortions,
                                            const LdmPortionIdList& systemPortions,
                                            const NamedVars::VarContainer& request) {
  WiseObject<LdmDriverSide> side = group.GetDriver();
  if (!side) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  const LdmLayer head = side->GetConvertHeadLayer();
  const LdmLayer raw = side->GetConvertRawLayer();
  Ldm::Trace("INITIAL LAYERS");
  Ldm::Trace("CONVERT LAYERS");

  // One MBR driver for the whole layer.
  std::set<uint32_t> drivers;
  // This looks at the whole layer, free portions included and without a test for the disk, so an
  // MBR portion of a second driver is enough for the error below.
  for (const auto& entry : head) {
    LdmLowerLayerVisitor visitor(entry.second);
    if (visitor.isMbr) drivers.insert(entry.second.GetDriverId());
  }
  if (drivers.empty()) LdmConvert::Throw(COMMON_LINE_TAG, Cc::kNoMbrDriver);
  if (drivers.size() > 1) LdmConvert::Throw(COMMON_LINE_TAG, Cc::kSeveralMbrDrivers);
  const uint32_t mbrDriverId = *drivers.begin();

  // Every partition of the disk becomes a simple volume.
  for (const auto& entry : head) {
    if (entry.second.IsFree()) continue;
    LdmLowerLayerVisitor visitor(entry.second);
    const PS::MbrLocation* mbr = MbrOnDisk(visitor, *disk, raw);
    if (mbr == nullptr) continue;
    const uint64_t start = mbr->GetStart();
    const uint64_t length = mbr->GetLength();
    // The type from before the change: the volume is created with it, while the entry of a boot or
    // system partition is switched to 0x42.
    const uint32_t type = mbr->GetPartitionType();
    const bool boot = Contains(bootPortions, entry.first);
    const bool system = Contains(systemPortions, entry.first);
    // A partition that is both boot and system starts with 0x11 | 0x400000 | 0x200000 = 0x600011,
    // and the retained flag added below makes it 0xE00011. One that is neither keeps 0x11.
    uint32_t flags = kVolumeFlags | (boot ? kBootFlag : 0) | (system ? kSystemFlag : 0);
    NamedVars::VarContainer bag = LdmConvert::StartBag(request);
    Put(bag, OperationVars::PortionID, InternalID(entry.first));
    PS::Driver* driver = director.GetDriver(entry.second.GetDriverId());
    if (boot || system) {
      Put(bag, PS::DefaultKeys::kType, ULong32(kDynamicType));
      Common::Error error = driver->Change(director, bag);
      if (error.Failed()) {
        Ldm::Trace("MBR Driver ChangePortion(...) return fail");
        return error;
      }
      // Set only once the driver has accepted the change, to mark a volume whose entry remains in
      // the table.
      flags |= kRetainedFlag;
    } else {
      PS::DeleteResult deleted = driver->Delete(bag);
      if (deleted.error.Failed()) {
        Ldm::Trace("MBR Driver DeletePortion(...) return fail");
        return deleted.error;
      }
    }
    const uint8_t noGuid[16] = {};
    // The table entry has already been changed or deleted at this point, so an error here leaves
    // that change in the driver. An MBR entry has no GUID of its own, hence the zero bytes.
    Common::Error error = group.CreateVolumeStrictlyByPartition(disk, start, length, type, noGuid, nullptr, flags);
    if (error.Failed()) return error;
  }

  // The free space below the database as 0x42 entries, where the table
  // has a slot and room for them.
  PS::Driver* driver = director.GetDriver(mbrDriverId);
  // Taken after the loop above, so that the space of the deleted partitions shows up as free.
  // Being a copy, it also stays steady while Create adds entries.
  const PS::PortionMap portions = driver->GetPortions();
  for (const auto& entry : portions) {
    if (!entry.second.IsFree()) continue;
    LdmLowerLayerVisitor visitor(entry.second);
    const PS::MbrLocation* mbr = MbrOnDisk(visitor, *disk, raw);
    if (mbr == nullptr || mbr->GetStart() >= databaseStart) continue;
    uint64_t length = mbr->GetLength();
    // Cuts a region that runs into the database. With the database at 10000, a free region at 9000
    // with length 3000 would end at 12000, so its length becomes 1000.
    if (mbr->GetStart() + length > databaseStart) length = databaseStart - mbr->GetStart();
    NamedVars::VarContainer bag = LdmConvert::StartBag(request);
    Put(bag, OperationVars::PortionID, InternalID(entry.first));
    Put(bag, PS::DefaultKeys::kType, ULong32(kDynamicType));
    Put(bag, PS::DefaultKeys::kStart, mbr->GetStart());
    Put(bag, PS::DefaultKeys::kSize, length);
    Put(bag, OperationVars::DiskID, InternalID(disk->rawPortionId));
    Put(bag, PS::DefaultKeys::kPrimaryFlag, true);
    Put(bag, LdmConvert::kMbrProtocolVersion1, true);
    const PS::PortionResult made = driver->Create(bag);
    // A full table or a lack of room is no failure of the conversion: the region simply stays
    // without an entry, and the next one is tried. Other errors end the conversion.
    if (LdmConvert::ChainHasCode(made.error, Cc::kMbrSlotsInUse) ||
        LdmConvert::ChainHasCode(made.error, Cc::kMbrNoSpace))
      continue;
    if (made.error.Failed()) return made.error;
  }
  if (write) {
    Common::Error error = driver->Store();
    if (error.Failed()) return error;
  }
  return Common::Error();
}

// Lowers disk.logicalSize to what the partition table can reach and never raises it. The reach is
// found by trial: a cloned driver is emptied, and one primary partition is created over the free
// space. Failures are thrown, since nothing is returned.
void LimitLogicalDiskEnd(LdmDgAccess&, LdmDisk& disk, PS::DirectorImpl& director, const LdmLayer& initialHead,
                         const NamedVars::VarContainer& request) {
  // A clone, so that the model keeps its table.
  std::unique_ptr<PS::Driver> clone = FindDiskTableDriver(disk, director, initialHead)->Clone();
  const uint32_t cloneId = clone->GetId().GetNumber();

  // The table emptied, the largest end and the first free portion kept.
  uint64_t largestEnd = 0;
  bool haveFree = false;
  uint32_t freeId = 0;
  uint64_t freeStart = 0;
  // A copy, because the loop deletes portions from the clone while it runs.
  const PS::PortionMap portions = clone->GetPortions();
  for (const auto& entry : portions) {
    if (entry.second.GetDriverId() != cloneId) continue;
    LdmLowerLayerVisitor visitor(entry.second);
    const PS::PlainLocation* location = PlainOf(visitor);
    if (location == nullptr) Ldm::ThrowInternal(COMMON_LINE_TAG);
    if (location->GetLowerLayerId() != disk.rawPortionId) continue;
    if (entry.second.IsFree()) {
      // Both the id and the start are remembered, as the id alone may not survive the deletions.
      if (!haveFree) {
        haveFree = true;
        freeId = entry.first;
        freeStart = location->GetStart();
      }
      continue;
    }
    const std::set<Platform::DiskRange> extents = location->GetExtents();
    // One contiguous extent is required, since the end is computed from the first extent alone.
    if (extents.size() != 1) Ldm::ThrowInternal(COMMON_LINE_TAG);
    const uint64_t end = extents.begin()->GetBegin() + extents.begin()->GetSize();
    if (end > largestEnd) largestEnd = end;
    NamedVars::VarContainer bag = LdmConvert::StartBag(request);
    Put(bag, OperationVars::PortionID, InternalID(entry.first));
    const PS::DeleteResult deleted = clone->Delete(bag);
    if (deleted.error.Failed()) ThrowWithReason(COMMON_LINE_TAG, deleted.error);
  }

  // The free portion again; a driver that renumbered its free space on
  // the deletions holds it as the free portion that now covers its start.
  if (!haveFree) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const PS::PortionMap now = clone->GetPortions();
  auto found = now.find(freeId);
  // The old id counts only if it still names a free portion; otherwise the search goes by
  // position.
  if (found == now.end() || !found->second.IsFree()) {
    found = now.end();
    for (auto it = now.begin(); it != now.end(); ++it) {
      if (!it->second.IsFree() || it->second.GetDriverId() != cloneId) continue;
      LdmLowerLayerVisitor visitor(it->second);
      const PS::PlainLocation* location = PlainOf(visitor);
      if (location == nullptr || location->GetLowerLayerId() != disk.rawPortionId) continue;
      // If the first free portion began at 5000 and the emptied table now has one region at 63
      // with length 20000, then 63 <= 5000 < 20063 and that region is taken.
      if (location->GetStart() <= freeStart && freeStart < location->GetStart() + location->GetLength()) {
        found = it;
        break;
      }
    }
  }
  if (found == now.end()) Ldm::ThrowInternal(COMMON_LINE_TAG);
  LdmLowerLayerVisitor freeVisitor(found->second);
  const PS::PlainLocation* freeLocation = PlainOf(freeVisitor);
  if (freeLocation == nullptr) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const std::set<Platform::DiskRange> freeExtents = freeLocation->GetExtents();
  if (freeExtents.size() != 1) Ldm::ThrowInternal(COMMON_LINE_TAG);

  // As far as a primary partition over it reaches.
  NamedVars::VarContainer bag = LdmConvert::StartBag(request);
  Put(bag, PS::DefaultKeys::kPrimaryFlag, true);
  Put(bag, OperationVars::PortionID, InternalID(found->first));
  // The whole free extent is requested; what matters is the extent of the partition the driver
  // actually makes, which is read back below.
  Put(bag, PS::DefaultKeys::kStart, freeExtents.begin()->GetBegin());
  Put(bag, PS::DefaultKeys::kSize, freeExtents.begin()->GetSize());
  const PS::PortionResult made = clone->Create(bag);
  if (made.error.Failed()) ThrowWithReason(COMMON_LINE_TAG, made.error);
  LdmLowerLayerVisitor madeVisitor(made.portion);
  const PS::PlainLocation* madeLocation = PlainOf(madeVisitor);
  if (madeLocation == nullptr) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const std::set<Platform::DiskRange> madeExtents = madeLocation->GetExtents();
  if (madeExtents.size() != 1) Ldm::ThrowInternal(COMMON_LINE_TAG);
  uint64_t end = madeExtents.begin()->GetBegin() + madeExtents.begin()->GetSize();
  // The limit may not fall below the end of a partition that was in the table, even if the trial
  // partition ends earlier.
  if (largestEnd > end) end = largestEnd;
  // The end is exclusive. With logicalStart 63 and logicalSize 1000000, an end of 900063 lowers
  // the size to 900000, while an end of 2000063 leaves it as it is.
  if (end - disk.logicalStart <= disk.logicalSize) disk.logicalSize = end - disk.logicalStart;
}

}  // namespace Fdisk
