// An empty dynamic disk leaves its group and becomes basic: its disk record
// and membership go (the group with it when no usable disk is left), the
// dynamic-disk entries leave its table, and on an MBR disk its private
// headers are wiped once the table is stored.
#include <cstring>
#include <vector>

#include "common/line_tag.h"
#include "engine/core/parameter_keys.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/ldm/ldm_convert.h"
#include "engine/schemes/ldm/ldm_convert_common.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"

namespace Fdisk {

namespace {

using LdmConvert::MakeError;
namespace Cc = LdmConvert::Codes;

bool Usable(const LdmDisk& disk) {
  return disk.kind == LdmDisk::kDynamic || disk.kind == LdmDisk::kStalled || disk.kind == LdmDisk::kCorrupted;
}

Common::Error DeletePortionThroughDriver(PS::Driver& driver, uint32_t portion, const NamedVars::VarContainer& request) {
  NamedVars::VarContainer bag = LdmConvert::StartBag(request);
  LdmConvert::Put(bag, OperationVars::PortionID, InternalID(portion));
  return driver.Delete(bag).error;
}

struct Layers {
  LdmLayer head, raw;
};

Layers ConvertLayers(const LdmDgAccess& group) {
  WiseObject<LdmDriverSide> side = group.GetDriver();
  if (!side) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return {side->GetConvertHeadLayer(), side->GetConvertRawLayer()};
}

Common::Error RemoveGptLdmPartitions(LdmDgAccess& group, LdmDisk& disk, PS::DirectorImpl& director, bool storeNow,
                                     const NamedVars::VarContainer& request) {
  const Layers layers = ConvertLayers(group);
  PS::Driver* driver = nullptr;
  for (const auto& entry : layers.head) {
    if (entry.second.IsFree()) continue;
    LdmLowerLayerVisitor visitor(entry.second);
    if (!visitor.isGpt || !LdmConvert::LiesOnDisk(*visitor.gptLocation, disk, layers.raw)) continue;
    if (visitor.gptLocation->GetTypeGuid() != Gpt::TypeLdmData()) continue;
    if (driver == nullptr) driver = director.GetDriver(entry.second.GetDriverId());
    Common::Error error = DeletePortionThroughDriver(*driver, entry.first, request);
    if (error.Failed()) return error;
  }
  if (driver != nullptr && storeNow) {
    Common::Error error = driver->Store();
    if (error.Failed()) return error;
  }
  return Common::Error();
}

Common::Error ClearMbrPartitions(LdmDgAccess& group, const WiseObject<LdmDisk>& diskRef, PS::DirectorImpl& director,
                                 bool storeNow, const NamedVars::VarContainer& request) {
  LdmDisk& disk = *diskRef;
  const Layers layers = ConvertLayers(group);
  PS::Driver* driver = nullptr;
  for (const auto& entry : layers.head) {
    LdmLowerLayerVisitor visitor(entry.second);
    if (!visitor.isMbr || !LdmConvert::LiesOnDisk(*visitor.mbr, disk, layers.raw)) continue;
    if (driver == nullptr) driver = director.GetDriver(entry.second.GetDriverId());
    if (entry.second.IsFree()) continue;
    Common::Error error = DeletePortionThroughDriver(*driver, entry.first, request);
    if (error.Failed()) return error;
  }
  // Finds nothing on a disk the check let through; no volume may keep a
  // sub-disk on a disk that leaves the group.
  (void)group.RemoveDiskFromVolumes(diskRef);
  if (!storeNow || disk.kind == LdmDisk::kMissing) return Common::Error();
  if (driver != nullptr) {
    Common::Error error = driver->Store();
    if (error.Failed()) return error;
  }
  // Whole sectors of zeros, whatever the sector size; a failed wipe leaves
  // headers a basic table no longer points at.
  const uint64_t sectorSize = disk.GetSectorSize();
  if (sectorSize == 0) return Common::Error();
  std::vector<uint8_t> zeros(sectorSize, 0);
  for (uint64_t sector : {disk.privheadCopies[0], disk.privheadCopies[1], disk.firstPrivheadSector})
    if (disk.WriteSectors(sector, zeros.data(), 1).Failed()) Ldm::Trace("ClearMbrPartitions: wipe PRIVHEAD failed");
  WiseObject<SimpleDisk> device = disk.device.Lock();
  if (device && FlushWrites(*device).Failed()) Ldm::Trace("ClearMbrPartitions: flush failed");
  return Common::Error();
}

}  // namespace

LdmDiskVolumes ClassifyDiskVolumes(const LdmDgAccess& group, const LdmDisk& disk) {
  LdmDiskVolumes result = LdmDiskVolumes::kEmpty;
  for (WiseObject<LdmRecord> r = group.GetRecords(); r; r = r->GetNext()) {
    if (r->GetKind() != LdmRecordData::kSubDisk || r->Data().subDisk.diskRid != disk.diskRecordId) continue;
    const WiseObject<LdmRecord> plex = r->GetParent();
    const WiseObject<LdmRecord> volume = plex ? plex->GetParent() : WiseObject<LdmRecord>();
    if ((volume && volume->GetChildCount() > 1) || (plex && plex->GetChildCount() > 1)) return LdmDiskVolumes::kShared;
    result = LdmDiskVolumes::kSimpleOnly;
  }
  return result;
}

Common::Error ConvertDiskToBasic(LdmDgAccess& group, const WiseObject<LdmDisk>& disk) {
  if (!disk) return MakeError(COMMON_LINE_TAG, Fdisk::Codes::kDiskNotFound);
  if (disk->kind != LdmDisk::kDynamic && disk->kind != LdmDisk::kMissing && !Usable(*disk))
    return MakeError(COMMON_LINE_TAG, Cc::kInvalidDiskType);
  switch (ClassifyDiskVolumes(group, *disk)) {
    case LdmDiskVolumes::kShared:
      Ldm::Trace("ConvertDiskToBasic: Disk is not empty. Contain volume(s) with more than one subdisks per volume");
      return MakeError(COMMON_LINE_TAG, Cc::kDiskHasVolumes);
    case LdmDiskVolumes::kSimpleOnly:
      Ldm::Trace("ConvertDiskToBasic: Disk is not empty. Contain volume(s) with one subdisks per volume");
      return MakeError(COMMON_LINE_TAG, Cc::kNotEmptyDevice);
    default: return Common::Error();
  }
}

std::vector<WiseObject<LdmDisk>> CollectGroupDisks(const LdmDgAccess& group) {
  std::vector<WiseObject<LdmDisk>> out;
  for (WiseObject<LdmDisk> d = group.GetDisks(); d; d = d->GetNextDisk()) out.push_back(d);
  return out;
}

Common::Error RemoveDiskFromGroup(LdmDgAccess& group, const WiseObject<LdmDisk>& disk) {
  if (!disk->HasNoSubdisks()) return MakeError(COMMON_LINE_TAG, Cc::kDiskHasVolumes);
  WiseObject<LdmRecord> record = group.FindRecordById(disk->diskRecordId);
  if (record) group.UnlinkRecord(record);
  if (disk == group.GetPrimaryDisk()) (void)group.ReselectPrimaryDisk();
  // A missing disk leaves the group the same way; the scheme driver drops
  // it from its own list when it takes the changed set.
  group.DetachDiskFromGroup(disk);
  return Common::Error();
}

Common::Error ConvertDynamicToBasic(LdmDgAccess& group, const WiseObject<LdmDisk>& disk, bool storeNow,
                                    PS::DirectorImpl& director, const NamedVars::VarContainer& request,
                                    std::set<uint32_t>& changed) {
  // A disk that still carries sub-disks would lose the table entries its
  // volumes lie in before the refusal below came.
  if (!disk->HasNoSubdisks()) return MakeError(COMMON_LINE_TAG, Cc::kDiskHasVolumes);
  // The group dissolves when no other disk of it is usable.
  std::vector<WiseObject<LdmDisk>> others;
  for (const WiseObject<LdmDisk>& d : CollectGroupDisks(group))
    if (d != disk) others.push_back(d);
  bool dissolve = true;
  for (const WiseObject<LdmDisk>& d : others) dissolve = dissolve && !Usable(*d);
  if (dissolve) {
    for (const WiseObject<LdmDisk>& d : others)
      if (!d->HasNoSubdisks()) Ldm::Error::Throw(COMMON_LINE_TAG, Ldm::Codes::kInternal);
    for (const WiseObject<LdmDisk>& d : others) {
      Common::Error error = RemoveDiskFromGroup(group, d);
      if (error.Failed()) return error;
      changed.insert(d->GetId().GetNumber());
    }
  }
  // The dynamic-disk entries of its table.
  Common::Error error = disk->IsGpt() ? RemoveGptLdmPartitions(group, *disk, director, storeNow, request)
                                      : ClearMbrPartitions(group, disk, director, storeNow, request);
  if (error.Failed()) return error;
  if ((error = RemoveDiskFromGroup(group, disk)).Failed()) return error;
  // A missing disk keeps its kind and names.
  if (disk->kind != LdmDisk::kMissing) {
    disk->kind = LdmDisk::kBasic;
    disk->SetVmdbBuffer(WiseObject<LdmVmdb>());
    std::memset(disk->hostId, 0, sizeof disk->hostId);
    std::memset(disk->groupId, 0, sizeof disk->groupId);
    std::memset(disk->groupName, 0, sizeof disk->groupName);
  }
  changed.insert(disk->GetId().GetNumber());
  return Common::Error();
}

}  // namespace Fdisk
