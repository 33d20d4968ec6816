#include "engine/schemes/ldm/ldm_scan.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <string>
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

std::atomic<uint64_t> groupingSteps{0};

void Step() { groupingSteps.fetch_add(1, std::memory_order_relaxed); }

// An identifier text as the disk lookups compare it: up to its NUL.
// The disk lookup compares the first 64 characters.
template <size_t N>
std::string IdKey(const char (&text)[N]) {
  return std::string(text, strnlen(text, std::min<size_t>(N, 64)));
}

// The primary's VMDB stamps and records read into the group.
Common::Error LoadPrimary(const WiseObject<LdmDgAccess>& group, const WiseObject<LdmDisk>& primary) {
  group->SetPrimaryDisk(primary);
  Trace("Primary disk selected: '%s'", primary->diskId);
  if (!primary->GetVmdbBuffer()) return MakeError(COMMON_LINE_TAG, Codes::kCorrupted);
  const uint8_t* vmdb = primary->GetVmdbBuffer()->bytes;
  uint64_t commit = Common::GetBE64(vmdb + Vmdb::kCommitId);
  uint64_t commit2 = Common::GetBE64(vmdb + Vmdb::kCommitId2);
  group->commitCounter = commit > commit2 ? commit : commit2;

  std::vector<VblkBlock> blocks;
  Common::Error error = group->ReadPrimaryVblkArea(blocks);
  if (error.Failed()) return error;
  return group->LoadRecords(LdmDgAccess::GatherRecords(blocks));
}

// The records linked, the disks they name reconciled with the group's (a
// disk of another commit replaced by a missing disk), units converted, and
// the disks no record names let go (but the primary). The disks are looked
// up through indexes and the group's list is threaded once per change.
Common::Error PreprocessRecords(const WiseObject<LdmDriverSide>& owner, const WiseObject<LdmDgAccess>& group,
                                const WiseObject<LdmDisk>& primary) {
  Trace("Preprocess Database");
  group->RelinkAll();
  std::vector<WiseObject<LdmDisk>> listed;
  std::map<std::string, std::deque<WiseObject<LdmDisk>>> byId;
  for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk()) {
    Step();
    listed.push_back(d);
    byId[IdKey(d->diskId)].push_back(d);
  }
  auto letGo = [](const WiseObject<LdmDisk>& disk) {
    disk->SetNextDisk(WiseObject<LdmDisk>());
    disk->groupLink.reset();
    disk->diskRecordId = 0;
  };
  std::set<const LdmDisk*> gone;
  std::vector<WiseObject<LdmDisk>> made;
  for (WiseObject<LdmRecord> r = group->GetRecords(); r; r = r->GetNext()) {
    Step();
    switch (r->GetKind()) {
      case LdmRecordData::kVolume:
      case LdmRecordData::kPlex:
      case LdmRecordData::kSubDisk: break;
      case LdmRecordData::kDisk: {
        std::deque<WiseObject<LdmDisk>>& same = byId[IdKey(r->Data().disk.guidText)];
        WiseObject<LdmDisk> disk = same.empty() ? WiseObject<LdmDisk>() : same.front();
        const bool keep =
            disk && (!disk->GetVmdbBuffer() || VmdbHeadersMatch(*group->GetPrimaryVmdb(), *disk->GetVmdbBuffer()));
        if (!keep) {
          if (disk) {
            same.pop_front();
            gone.insert(disk.get());
            letGo(disk);
          }
          disk = MakeWise<LdmDisk>(group, r);
          made.push_back(disk);
          byId[IdKey(disk->diskId)].push_front(disk);
          owner->AddDisk(disk);
        }
        disk->diskRecordId = r->GetRid();
        disk->name = r->GetName();
        break;
      }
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
  if (!made.empty() || !gone.empty()) {
    // New disks go in front, the newest first.
    std::vector<WiseObject<LdmDisk>> order(made.rbegin(), made.rend());
    for (const WiseObject<LdmDisk>& d : listed)
      if (gone.count(d.get()) == 0) order.push_back(d);
    group->SetDiskOrder(order);
    listed.swap(order);
  }
  group->nextRid = group->GetMaxRecordId() + 1;

  const Common::Error error = ConvertRecordUnits(*group);
  if (error.Failed()) return error;

  std::set<uint64_t> rids;
  for (WiseObject<LdmRecord> r = group->GetRecords(); r; r = r->GetNext()) {
    Step();
    rids.insert(r->GetRid());
  }
  std::vector<WiseObject<LdmDisk>> kept;
  for (const WiseObject<LdmDisk>& d : listed) {
    Step();
    if (rids.count(d->diskRecordId) != 0) {
      kept.push_back(d);
    } else if (d != primary) {
      letGo(d);
    } else {
      d->databaseState = LdmDisk::kDbStarted;
      kept.push_back(d);
    }
  }
  if (kept.size() != listed.size()) group->SetDiskOrder(kept);
  return Common::Error();
}

}  // namespace

uint64_t GroupingSteps() noexcept { return groupingSteps.load(std::memory_order_relaxed); }

Common::Error ConvertRecordUnits(LdmDgAccess& group) {
  // Sizes in the records count 512-byte units; in memory they count the
  // disk's sectors. A missing disk, or one whose device has gone, keeps
  // the stored units. A record's disk is the first in list order with its
  // disk record id, found in one index.
  std::map<uint64_t, WiseObject<LdmDisk>> byRid;
  for (WiseObject<LdmDisk> d = group.GetDisks(); d; d = d->GetNextDisk()) {
    Step();
    byRid.emplace(d->diskRecordId, d);
  }
  auto diskOf = [&byRid](uint64_t rid) {
    const auto found = byRid.find(rid);
    return found == byRid.end() ? WiseObject<LdmDisk>() : found->second;
  };
  for (WiseObject<LdmRecord> r = group.GetRecords(); r; r = r->GetNext()) {
    Step();
    WiseObject<LdmDisk> disk;
    if (r->GetKind() == LdmRecordData::kSubDisk) {
      disk = diskOf(r->Data().subDisk.diskRid);
    } else if (r->GetKind() == LdmRecordData::kVolume) {
      const WiseObject<LdmRecord> plex = r->GetFirstChild();
      const WiseObject<LdmRecord> subDisk = plex ? plex->GetFirstChild() : WiseObject<LdmRecord>();
      if (subDisk) disk = diskOf(subDisk->Data().subDisk.diskRid);
      if (!plex)
        Trace("    PARENT PLEX NOT FOUND");
      else if (!subDisk)
        Trace("    PARENT SUB DISK NOT FOUND");
      else if (!disk)
        Trace("    DISK NOT FOUND");
    } else {
      continue;
    }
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

void BuildDiskGroups(const WeakObject<LdmDriverSide>& driver, uint32_t& counter, const DisksFilter& filter) {
  // As a loop that puts every ungrouped disk into a new group, elects its
  // primary, reads the primary's records and lets go the disks they do not
  // name, until no disk is left, but in one pass: each database is read
  // once, the primaries come from one ordering of the disks, and a group
  // takes in only the disks its records can reach.
  WiseObject<LdmDriverSide> owner = LockDriver(driver);
  const std::vector<WiseObject<LdmDisk>> pool = filter.Apply(owner->GetUngroupedDynamicDisks());
  for (const WiseObject<LdmDisk>& d : pool) {
    Step();
    Trace("Scan Disk = '%s'", d->diskId);
    (void)d->ValidateDatabase();
  }
  // The group's disk list runs against the pool's order (each disk is put
  // in front), and the election keeps the first best in list order: the
  // newest VMDB, then the newest header, then the latest in the pool.
  std::vector<size_t> ranked;
  for (size_t i = 0; i < pool.size(); ++i)
    if (pool[i]->databaseState == LdmDisk::kDbValid) ranked.push_back(i);
  std::sort(ranked.begin(), ranked.end(), [&pool](size_t a, size_t b) {
    const LdmDisk& x = *pool[a];
    const LdmDisk& y = *pool[b];
    if (VmdbTime(x) != VmdbTime(y)) return VmdbTime(x) > VmdbTime(y);
    if (PrivheadTime(x) != PrivheadTime(y)) return PrivheadTime(x) > PrivheadTime(y);
    return a > b;
  });
  std::map<std::string, std::vector<size_t>> byDiskId;
  std::map<uint64_t, std::vector<size_t>> byRecordId;
  for (size_t i = 0; i < pool.size(); ++i) {
    Step();
    byDiskId[IdKey(pool[i]->diskId)].push_back(i);
    byRecordId[pool[i]->diskRecordId].push_back(i);
  }
  std::vector<bool> grouped(pool.size(), false);
  // Left in the pool: not in a group, still dynamic (a damaged database
  // makes a disk corrupted).
  // The first group is made of the whole pool, before any database is read.
  bool firstRound = true;
  auto left = [&](size_t i) { return !grouped[i] && (firstRound || pool[i]->kind == LdmDisk::kDynamic); };
  size_t front = 0;
  size_t best = 0;
  while (true) {
    while (front < pool.size() && !left(front)) {
      Step();
      ++front;
    }
    if (front == pool.size()) break;
    WiseObject<LdmDgAccess> group = MakeWise<LdmDgAccess>(*pool[front]);
    group->groupNumber = counter++;
    owner->AddDiskGroup(group);
    auto takeAllLeft = [&]() {
      for (size_t i = front; i < pool.size(); ++i) {
        Step();
        if (!left(i)) continue;
        group->AddDisk(pool[i]);
        grouped[i] = true;
      }
    };
    while (best < ranked.size() && !left(ranked[best])) {
      Step();
      ++best;
    }
    const WiseObject<LdmDisk> primary = best < ranked.size() ? pool[ranked[best]] : WiseObject<LdmDisk>();
    if (!primary || LoadPrimary(group, primary).Failed()) {
      takeAllLeft();
      break;
    }
    // The disks the records can reach: by disk GUID, by the disk record id
    // the disk already carries, by a subdisk's disk record id; and the
    // primary.
    std::vector<size_t> reached;
    auto reach = [&](const std::vector<size_t>* found) {
      if (found == nullptr) return;
      for (size_t i : *found) {
        Step();
        if (left(i)) reached.push_back(i);
      }
    };
    reached.push_back(ranked[best]);
    for (WiseObject<LdmRecord> r = group->GetRecords(); r; r = r->GetNext()) {
      Step();
      if (r->GetKind() == LdmRecordData::kDisk) {
        const auto id = byDiskId.find(IdKey(r->Data().disk.guidText));
        reach(id == byDiskId.end() ? nullptr : &id->second);
      }
      const uint64_t rid = r->GetKind() == LdmRecordData::kSubDisk ? r->Data().subDisk.diskRid : r->GetRid();
      const auto carried = byRecordId.find(rid);
      reach(carried == byRecordId.end() ? nullptr : &carried->second);
      if (r->GetKind() == LdmRecordData::kSubDisk) {
        const auto own = byRecordId.find(r->GetRid());
        reach(own == byRecordId.end() ? nullptr : &own->second);
      }
    }
    std::sort(reached.begin(), reached.end());
    reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
    std::vector<WiseObject<LdmDisk>> members;
    for (auto i = reached.rbegin(); i != reached.rend(); ++i) {
      members.push_back(pool[*i]);
      grouped[*i] = true;
    }
    group->SetDiskOrder(members);
    if (PreprocessRecords(owner, group, primary).Failed()) {
      // The group keeps every disk it held, as when all had been put in:
      // the ones not reached go where their pool order puts them.
      std::vector<WiseObject<LdmDisk>> order;
      std::set<const LdmDisk*> fromPool;
      for (size_t i = front; i < pool.size(); ++i) {
        Step();
        if (grouped[i] || left(i)) fromPool.insert(pool[i].get());
      }
      for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk()) {
        Step();
        if (fromPool.count(d.get()) == 0) order.push_back(d);
      }
      for (size_t i = pool.size(); i-- > front;) {
        if (!left(i) && !(grouped[i] && pool[i]->groupLink.Lock() == group)) continue;
        order.push_back(pool[i]);
        grouped[i] = true;
      }
      group->SetDiskOrder(order);
    }
    for (size_t i : reached) grouped[i] = pool[i]->groupLink.Lock() == group;
    firstRound = false;
  }
}

void DropGroupsWithoutPrimary(const WeakObject<LdmDriverSide>& driver) {
  WiseObject<LdmDriverSide> owner = LockDriver(driver);
  for (const WiseObject<LdmDgAccess>& group : owner->GetDiskGroups())
    if (!group->GetPrimaryDisk()) owner->RemoveDiskGroup(group);
}

}  // namespace Ldm
}  // namespace Fdisk
