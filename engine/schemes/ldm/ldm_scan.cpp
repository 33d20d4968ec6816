#include "engine/schemes/ldm/ldm_scan.h"

#include <cstring>
#include <map>
#include <set>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"

namespace Fdisk {

std::vector<WiseObject<LdmDisk>> LdmDriverSide::GetUngroupedDynamicDisks() const {
  // The groups' disks, gathered once rather than searched per disk.
  std::set<const LdmDisk*> grouped;
  for (const WiseObject<LdmDgAccess>& group : GetDiskGroups())
    for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk()) grouped.insert(d.get());
  std::vector<WiseObject<LdmDisk>> out;
  for (const WiseObject<LdmDisk>& disk : GetDisks()) {
    if (disk->kind != LdmDisk::kDynamic) continue;
    if (grouped.count(disk.get()) == 0) out.push_back(disk);
  }
  return out;
}

WiseObject<LdmDisk> LdmDriverSide::FindDiskByObjectId(uint32_t id) const {
  for (const WiseObject<LdmDisk>& disk : GetDisks())
    if (disk->GetId().GetNumber() == id) return disk;
  return {};
}

Common::Error LdmDisk::DetectKind() {
  gpt = 0;
  WiseObject<LdmDriverSide> driver = driverLink.Lock();
  // The layers below are the driver's; without it nothing can be told.
  if (!driver)
    return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kWeakPtrExpired, Common::Msg(Fdisk::Messages::kWeakPtrExpired));
  for (const auto& entry : driver->GetInitialHeadLayer()) {
    LdmLowerLayerVisitor visitor(entry.second);
    uint32_t parent = 0;
    if (visitor.isGpt)
      parent = visitor.gptLocation->GetLowerLayerId();
    else if (visitor.isMbr)
      parent = visitor.mbr->GetLowerLayerId();
    if (parent == rawPortionId) {
      gpt = visitor.isGpt ? 1 : 0;
      break;
    }
  }
  if (gpt) {
    Ldm::Trace("GPT disk");
    DetectGptDiskKind(*this);
  } else {
    Ldm::Trace("MBR disk");
    DetectMbrDiskKind(*this);
  }
  if (kind == kBasic) {
    Ldm::Trace(gpt ? "GPT basic disk" : "MBR Basic disk");
    return Common::Error();
  }
  Ldm::Trace(gpt ? "Look like GPT Dynamic disk" : "Look like MBR Dynamic disk");
  Common::Error error = ReadPrivHead();
  if (error.Failed()) return error;
  kind = kDynamic;
  const uint8_t* h = privhead->bytes;
  uint16_t major = Common::GetBE16(h + Ldm::Privhead::kVersionMajor);
  uint16_t minor = Common::GetBE16(h + Ldm::Privhead::kVersionMinor);
  if (major == 2 && (minor == 11 || minor == 12)) {
    std::memset(diskId, 0, sizeof diskId);
    std::memcpy(diskId, h + Ldm::Privhead::kDiskId, Ldm::Privhead::kIdTextSize);
    std::memset(hostId, 0, sizeof hostId);
    std::memcpy(hostId, h + Ldm::Privhead::kHostId, Ldm::Privhead::kIdTextSize);
    std::memset(groupId, 0, sizeof groupId);
    std::memcpy(groupId, h + Ldm::Privhead::kGroupId, Ldm::Privhead::kIdTextSize);
    std::memset(groupName, 0, sizeof groupName);
    std::memcpy(groupName, h + Ldm::Privhead::kGroupName, Ldm::Privhead::kNameSize);
    databaseStart = Common::GetBE64(h + Ldm::Privhead::kDatabaseStart);
    databaseSize = Common::GetBE64(h + Ldm::Privhead::kDatabaseSize);
    logicalStart = Common::GetBE64(h + Ldm::Privhead::kLogicalStart);
    logicalSize = Common::GetBE64(h + Ldm::Privhead::kLogicalSize);
    tocFirst = Common::GetBE64(h + Ldm::Privhead::kFirstTocPair);
    tocSecond = Common::GetBE64(h + Ldm::Privhead::kSecondTocPair);
    Ldm::Trace("Disk Group = '%s'", groupName);
  } else {
    Ldm::Trace("VERITAS LDM disk");
    kind = kIncompatible;
  }
  return Common::Error();
}

namespace Ldm {

std::vector<WiseObject<LdmDisk>> OnlineDisksFilter::Apply(const std::vector<WiseObject<LdmDisk>>& disks) const {
  std::vector<WiseObject<LdmDisk>> out;
  for (const WiseObject<LdmDisk>& d : disks)
    if (!IsDiskOffline(*d)) out.push_back(d);
  return out;
}

std::vector<WiseObject<LdmDisk>> OfflineDisksFilter::Apply(const std::vector<WiseObject<LdmDisk>>& disks) const {
  std::vector<WiseObject<LdmDisk>> out;
  for (const WiseObject<LdmDisk>& d : disks)
    if (IsDiskOffline(*d)) out.push_back(d);
  return out;
}

namespace {

WiseObject<LdmDriverSide> LockDriver(const WeakObject<LdmDriverSide>& driver) {
  WiseObject<LdmDriverSide> strong = driver.Lock();
  if (!strong) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  if (strong->WeakSelf().UnsafeGet() != strong.get()) ThrowInternal(COMMON_LINE_TAG);
  return strong;
}

}  // namespace

Common::Error InitLdm(const WeakObject<LdmDriverSide>& driver, const DeviceMap& devices,
                      const RawPortionMap& rawPortions, LdmPropertySource& properties) {
  Trace("LDM start init");
  LockDriver(driver);
  CreateLdmDisks(driver, devices, rawPortions, properties);
  LockDriver(driver);
  uint32_t counter = 0;
  BuildDiskGroups(driver, counter, OnlineDisksFilter());
  LockDriver(driver);
  BuildDiskGroups(driver, counter, OfflineDisksFilter());
  DropGroupsWithoutPrimary(driver);
  return Common::Error();
}

void CreateLdmDisks(const WeakObject<LdmDriverSide>& driver, const DeviceMap& devices,
                    const RawPortionMap& rawPortions, LdmPropertySource& properties) {
  WiseObject<LdmDriverSide> owner = LockDriver(driver);
  // Each disk's raw portion of the lowest id, found in one walk.
  std::map<uint32_t, uint32_t> rawOfDisk;
  for (const auto& raw : rawPortions) rawOfDisk.emplace(raw.second, raw.first);
  for (const auto& entry : devices) {
    WiseObject<SimpleDisk> device = entry.second.Lock();
    WeakObject<SimpleDisk> link;
    if (device) link = device;
    WiseObject<LdmDisk> disk = MakeWise<LdmDisk>(link, driver);
    disk->SetId(InternalID(entry.first));
    disk->GetProperties() = properties.GetDeviceProperties(entry.first);
    const auto raw = rawOfDisk.find(entry.first);
    if (raw != rawOfDisk.end()) disk->rawPortionId = raw->second;
    owner->AddDisk(disk);
    (void)disk->DetectKind();
    if (disk->kind == LdmDisk::kDynamic) {
      Common::Error error = disk->ReadPrivHead();
      if (error.Code() == Codes::kCorrupted) {
        Trace("LDM disk PRIVHEADs corrupted");
        disk->kind = LdmDisk::kCorrupted;
      }
    }
  }
}

WiseObject<LdmDgAccess> MakeDiskGroup(const std::vector<WiseObject<LdmDisk>>& disks, uint32_t& counter) {
  WiseObject<LdmDgAccess> group = MakeWise<LdmDgAccess>(*disks.front());
  group->groupNumber = counter++;
  for (const WiseObject<LdmDisk>& d : disks) group->AddDisk(d);
  return group;
}

void BuildDiskGroups(const WeakObject<LdmDriverSide>& driver, uint32_t& counter, const DisksFilter& filter) {
  WiseObject<LdmDriverSide> owner = LockDriver(driver);
  std::vector<WiseObject<LdmDisk>> pool = filter.Apply(owner->GetUngroupedDynamicDisks());
  while (!pool.empty()) {
    WiseObject<LdmDgAccess> group = MakeDiskGroup(pool, counter);
    owner->AddDiskGroup(group);
    (void)ScanDg(driver, group);
    pool = filter.Apply(owner->GetUngroupedDynamicDisks());
  }
}

bool VmdbHeadersMatch(const LdmVmdb& a, const LdmVmdb& b) {
  if (strncmp(reinterpret_cast<const char*>(a.bytes + Vmdb::kGroupId),
              reinterpret_cast<const char*>(b.bytes + Vmdb::kGroupId), Privhead::kIdTextSize) != 0)
    return false;
  if (std::memcmp(a.bytes + Vmdb::kCommitId, b.bytes + Vmdb::kCommitId, 16) != 0) return false;
  if (std::memcmp(a.bytes + Vmdb::kCounts, b.bytes + Vmdb::kCounts, 16) != 0) return false;
  return std::memcmp(a.bytes + Vmdb::kCounts2, b.bytes + Vmdb::kCounts2, 16) == 0;
}

namespace {

uint64_t VmdbTime(const LdmDisk& disk) {
  return disk.GetVmdbBuffer() ? Common::GetBE64(disk.GetVmdbBuffer()->bytes + Vmdb::kTimestamp) : 0;
}

uint64_t PrivheadTime(const LdmDisk& disk) {
  return disk.GetPrivHead() ? Common::GetBE64(disk.GetPrivHead()->bytes + Privhead::kTimestamp) : 0;
}

void ReconcileDisk(const WiseObject<LdmDriverSide>& owner, const WiseObject<LdmDgAccess>& group,
                   const WiseObject<LdmRecord>& record) {
  WiseObject<LdmDisk> disk = group->FindDiskByRecord(record);
  bool keep = disk && (!disk->GetVmdbBuffer() || VmdbHeadersMatch(*group->GetPrimaryVmdb(), *disk->GetVmdbBuffer()));
  if (!keep) {
    if (disk) group->DetachDiskFromGroup(disk);
    disk = MakeWise<LdmDisk>(group, record);
    group->AddDisk(disk);
    owner->AddDisk(disk);
  }
  disk->diskRecordId = record->GetRid();
  disk->name = record->GetName();
}

}  // namespace

Common::Error ConvertRecordUnits(LdmDgAccess& group) {
  // Sizes in the records count 512-byte units; in memory they count the
  // disk's sectors. A missing disk, or one whose device has gone, keeps
  // the stored units.
  for (WiseObject<LdmRecord> r = group.GetRecords(); r; r = r->GetNext()) {
    WiseObject<LdmDisk> disk;
    if (r->GetKind() == LdmRecordData::kSubDisk)
      disk = group.FindDiskById(r->Data().subDisk.diskRid);
    else if (r->GetKind() == LdmRecordData::kVolume)
      disk = group.FindDiskOfVolume(r);
    else
      continue;
    if (!disk)
      return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kDiskNotFound, Common::Msg(Fdisk::Messages::kDiskNotFound));
    if (disk->kind == LdmDisk::kMissing) continue;
    uint64_t factor = disk->GetSectorSize() >> 9;
    if (factor == 0) continue;
    if (r->GetKind() == LdmRecordData::kSubDisk) {
      LdmRecordData::SubDisk& s = r->Data().subDisk;
      s.diskStart /= factor;
      s.volumeOffset /= factor;
      s.size /= factor;
    } else {
      LdmRecordData::Volume& v = r->Data().volume;
      v.size /= factor;
      v.number40 /= factor;
    }
  }

  return Common::Error();
}

Common::Error ScanDg(const WeakObject<LdmDriverSide>& driver, const WiseObject<LdmDgAccess>& group) {
  Trace("Scan Dg = '%s'", group->groupName);
  uint64_t newest = 0;
  for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk()) {
    Trace("Scan Disk = '%s'", d->diskId);
    (void)d->ValidateDatabase();
    if (d->databaseState != LdmDisk::kDbValid) {
      Trace("Database is invalid");
      continue;
    }
    uint64_t time = VmdbTime(*d);
    if (time > newest) newest = time;
  }
  WiseObject<LdmDisk> primary;
  for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk()) {
    if (d->databaseState != LdmDisk::kDbValid || VmdbTime(*d) != newest) continue;
    if (!primary || PrivheadTime(*d) > PrivheadTime(*primary)) primary = d;
  }
  group->SetPrimaryDisk(primary);
  if (!primary) return Common::Error();
  Trace("Primary disk selected: '%s'", primary->diskId);
  if (!primary->GetVmdbBuffer()) return MakeError(COMMON_LINE_TAG, Codes::kCorrupted);
  const uint8_t* vmdb = primary->GetVmdbBuffer()->bytes;
  uint64_t commit = Common::GetBE64(vmdb + Vmdb::kCommitId);
  uint64_t commit2 = Common::GetBE64(vmdb + Vmdb::kCommitId2);
  group->commitCounter = commit > commit2 ? commit : commit2;

  std::vector<VblkBlock> blocks;
  Common::Error error = group->ReadPrimaryVblkArea(blocks);
  if (error.Failed()) return error;
  error = group->LoadRecords(LdmDgAccess::GatherRecords(blocks));
  if (error.Failed()) return error;

  Trace("Preprocess Database");
  WiseObject<LdmDriverSide> owner = LockDriver(driver);
  group->RelinkAll();
  for (WiseObject<LdmRecord> r = group->GetRecords(); r; r = r->GetNext()) {
    switch (r->GetKind()) {
      case LdmRecordData::kVolume:
      case LdmRecordData::kPlex:
      case LdmRecordData::kSubDisk: break;
      case LdmRecordData::kDisk: ReconcileDisk(owner, group, r); break;
      case LdmRecordData::kDiskGroup:
        group->groupRecordRid = r->GetRid();
        std::memcpy(group->groupId, r->Data().group.guidText, sizeof r->Data().group.guidText);
        group->groupId[sizeof group->groupId - 1] = 0;
        std::memcpy(group->groupName, r->Data().name, sizeof group->groupName);
        group->groupName[sizeof group->groupName - 1] = 0;
        break;
      default: Trace(" FAILED DATABASE RECORD: UNKNOWN RECORD TYPE!"); break;
    }
  }
  group->nextRid = group->GetMaxRecordId() + 1;

  error = ConvertRecordUnits(*group);
  if (error.Failed()) return error;

  for (WiseObject<LdmDisk> d = group->GetDisks(); d;) {
    WiseObject<LdmDisk> next = d->GetNextDisk();
    if (!group->FindRecordById(d->diskRecordId)) {
      if (d != primary)
        group->DetachDiskFromGroup(d);
      else
        d->databaseState = LdmDisk::kDbStarted;
    }
    d = next;
  }
  return Common::Error();
}

void DropGroupsWithoutPrimary(const WeakObject<LdmDriverSide>& driver) {
  WiseObject<LdmDriverSide> owner = LockDriver(driver);
  for (const WiseObject<LdmDgAccess>& group : owner->GetDiskGroups())
    if (!group->GetPrimaryDisk()) owner->RemoveDiskGroup(group);
}

}  // namespace Ldm
}  // namespace Fdisk
