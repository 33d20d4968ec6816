// Whole disks entering and leaving groups: the import of a foreign group's
// disks into a group of this host, the conversion of basic disks into a
// group (a named one or a new default group), and the conversion of empty
// dynamic disks back to basic. Every check of a request runs before its
// first change; a real driver writes each changed database at once.
#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/operations/disk_locker.h"
#include "engine/schemes/ldm/ldm_computer.h"
#include "engine/schemes/ldm/ldm_convert.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_guid_text.h"
#include "engine/schemes/ldm/ldm_platform_os.h"

namespace Fdisk {

namespace {

// Serves two whole-disk requests: CreateScheme runs ImportDisks or ConvertDisks, and RemoveScheme
// runs ConvertToBasic. Each worker validates the selection, asks ChooseWay how the change may be
// made, locks the disks it touches, and changes the group objects in memory. On kWayRaw the
// databases are stored at once; on a deferred way unstored_ records that this is still owed.
// Workers report trouble by throwing, and the two entries end the request and turn an Fdisk::Error
// into their result. The LdmComputer methods keep the lists of disks and groups that the workers
// rely on.
constexpr uint32_t kInvalidDiskType = 0x109008;
constexpr uint32_t kInvalidDiskTypeText = 2524;
constexpr uint32_t kNoSuchDisk = 0x10900C;
constexpr uint32_t kNoSuchDiskText = 2561;
constexpr uint32_t kMultipleGroups = 0x109016;
constexpr uint32_t kMultipleGroupsText = 7734;
constexpr uint32_t kNoGroup = 0x109018;
constexpr uint32_t kNoGroupText = 7735;
constexpr uint32_t kNoForeignGroup = 0x109019;
constexpr uint32_t kNoForeignGroupText = 7650;
constexpr uint32_t kNoTargetGroup = 0x10901A;
constexpr uint32_t kNoTargetGroupText = 7651;

constexpr const char* kDefaultGroupName = "LarkspireDg0";
// The same text on every run: a group made here names this host by it.
constexpr const char* kHostGuidText = "5c1a8e27-3b94-4d6f-a0e2-7f41c9d80b63";

// The result is a copy, so a temporary fallback such as an empty list may be passed. Without the
// ImportForeign key, for instance, CreateScheme reads false and converts instead of importing.
template <class T>
T ReadOr(const NamedVars::VarContainer& bag, const NamedVars::VarKey<T>& key, const T& fallback) {
  return bag.Has(key) ? bag.Get(key) : fallback;
}

// These are the ways the workers carry out themselves by editing the group's database; RefuseWay
// turns any other value into an error.
bool IsDatabaseWay(uint32_t way) {
  return way == PS::LdmDriver::kWayRawDeferred || way == PS::LdmDriver::kWayRestrictedDeferred ||
         way == PS::LdmDriver::kWayRaw;
}

// Whether the running system's own service may make the change: never on
// a system that offers none.
bool OnlineOsFlag(bool primaryOrNew, const std::list<InternalID>& boot, const std::list<InternalID>& system,
                  const std::list<InternalID>& online) {
  if (!primaryOrNew) return false;
  const uint32_t features = GetLdmPlatformFeatures();
  if (features == 0) return false;
  const bool noRoles = boot.empty() && system.empty();
  // When bit 0x20 is set, bit 0x10 is not consulted. With 0x20 and a boot id given, OS class 6 is
  // refused (6 > 6 is false) and class 7 is allowed; with empty boot and system lists both are
  // allowed. With 0x10 alone only the empty lists pass.
  const bool allowed = (features & 0x20) ? (GetLdmPlatformOSClass() > 6 || noRoles) : ((features & 0x10) && noRoles);
  return allowed && !HasIdOutsideList(boot, system, online);
}

}  // namespace

// An empty list gives false, which ConvertToBasic needs when every disk of a group is chosen. The
// entries must not be null.
bool AnyLdmDiskInState(const std::vector<WiseObject<LdmDisk>>& disks, uint32_t state) {
  for (const WiseObject<LdmDisk>& d : disks)
    if (d->kind == state) return true;
  return false;
}

// In use means that at least one subdisk lies on the disk, whatever its state.
bool AnyLdmDiskInUse(const std::vector<WiseObject<LdmDisk>>& disks) {
  for (const WiseObject<LdmDisk>& d : disks)
    if (!d->HasNoSubdisks()) return true;
  return false;
}

// Takes the disk out of the singly linked list. A disk that is not on the list leaves the list as
// it was; only the index is marked stale.
void LdmComputer::UnlinkDisk(const WiseObject<LdmDisk>& disk) {
  diskIndexStale_ = true;
  if (firstDisk_ == disk) {
    // The head must move on before the disk's own link is cleared, or the rest of the list would
    // be lost. The same order holds for the predecessor further down.
    firstDisk_ = disk->GetNextListDisk();
    disk->SetNextListDisk(WiseObject<LdmDisk>());
    return;
  }
  for (WiseObject<LdmDisk> d = firstDisk_; d; d = d->GetNextListDisk()) {
    if (d->GetNextListDisk() == disk) {
      d->SetNextListDisk(disk->GetNextListDisk());
      disk->SetNextListDisk(WiseObject<LdmDisk>());
      return;
    }
  }
}

// The computer must itself be held by a WiseObject, since the new group gets a weak reference back
// to it. Trouble with that reference is thrown, so the returned value is success whenever the
// method returns.
Common::Error LdmComputer::CreateDefaultGroup(uint8_t primary, WiseObject<LdmDgAccess>& made) {
  SetHostGuidText(kHostGuidText);
  WiseObject<LdmDriverSide> self = WiseFromThis();
  if (!self) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  if (self.get() != this) Ldm::ThrowInternal(COMMON_LINE_TAG);
  made = MakeWise<LdmDgAccess>(kDefaultGroupName, WeakObject<LdmDriverSide>(self));
  AddGroup(made);
  // A nonzero flag marks a primary group. ConvertDisks passes 0 when no new group may be made in
  // the online system, and OnlineOsFlag then answers false for the disks that join afterwards.
  made->groupFlag = primary;
  return Common::Error();
}

// Without a primary group no disk moves: the foreign group itself is flagged primary. Otherwise
// the listed disks join the primary group, and a foreign group left with no disks is removed from
// the computer.
Common::Error LdmComputer::ImportForeignGroup(const WiseObject<LdmDgAccess>& primary,
                                              const WiseObject<LdmDgAccess>& foreign,
                                              std::vector<WiseObject<LdmDisk>> disks, bool writeHeaders) {
  if (!foreign) Ldm::ThrowInternal(COMMON_LINE_TAG);
  if (!primary) {
    foreign->groupFlag = 1;
    return Common::Error();
  }
  const Common::Error imported = primary->ImportForeignDisks(foreign, disks, writeHeaders);
  if (imported.Code() != 0) return imported;
  // The caller's own reference keeps the removed group alive, so ImportDisks can still ask it
  // whether it has disks.
  if (!foreign->HasDisks()) RemoveGroup(foreign);
  return Common::Error();
}

// True when a disk that is missing in this group is found as a dynamic disk in another group with
// the same GUID. ConvertToBasic then gives this group a new GUID.
bool LdmComputer::IsMissingDiskPresentElsewhere(const WiseObject<LdmDgAccess>& group,
                                                const WiseObject<LdmDisk>& disk) const {
  if (!group || !disk || group->IsPrimaryDiskOffline()) return false;
  if (disk->kind != LdmDisk::kMissing) return false;
  for (const WiseObject<LdmDgAccess>& other : FindGroupsByGuid(GroupGuid(*group))) {
    // The search is by this group's own GUID, so the group can turn up in its own result.
    if (other == group) continue;
    const WiseObject<LdmRecord> record = other->FindDiskRecordByGuidText(disk->diskId);
    if (!record) continue;
    // A record alone proves nothing: the other group may list the disk as missing too, so the disk
    // behind the record must be dynamic.
    const WiseObject<LdmDisk> present = other->FindDiskByRecord(record);
    if (present && present->kind == LdmDisk::kDynamic) return true;
  }
  return false;
}

namespace PS {

namespace {

// Throws when no disk is found, so callers may use the result without a null check.
WiseObject<LdmDisk> DiskOfPortion(const LdmDriver& driver, uint32_t portion) {
  const WiseObject<LdmDisk> disk = driver.GetLdmComputer()->FindDisk(driver.GetDiskIdOfPortion(portion));
  if (!disk) Ldm::Error::Throw(COMMON_LINE_TAG, kNoSuchDisk, kNoSuchDiskText);
  return disk;
}

// True when the layer holds a portion of `driver`.
bool HoldsPortionOf(const LdmDriver& driver, const PortionMap& layer) {
  for (const auto& entry : layer)
    if (entry.second.GetDriverId() == driver.GetId().GetNumber()) return true;
  return false;
}

// Must run before the change the way was chosen for, so that a refusal leaves that disk or group
// untouched.
void RefuseWay(uint32_t way) {
  if (!IsDatabaseWay(way)) throw Ldm::Error(LdmDriver::WayRefusal(way));
}

}  // namespace

// The disks are processed and the lower layer is bound before the try block, so an exception from
// either goes to the caller with requestInProgress_ not yet set here. From then on each exit for
// an Fdisk::Error or for success passes EndRequest.
Common::Error LdmDriver::CreateScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& lower,
                                      const PortionMap& selected, NamedVars::VarContainer& parameters) {
  ProcessDisks(raw, lower, false);
  BindLowerLayer();
  requestInProgress_ = true;
  try {
    const bool import = ReadOr(parameters, LdmKeys::ImportForeign, false);
    const bool named = parameters.Has(LdmKeys::LdmGroupInfo);
    LdmLocation::GroupInfo info;
    if (named) info = parameters.Get(LdmKeys::LdmGroupInfo);
    // Must precede the workers: ConvertDisks reads a layer back through GetConvertHeadLayer.
    computer_->SetRequestLayers(lower, raw);
    if (import)
      ImportDisks(selected, named ? &info : nullptr);
    else
      ConvertDisks(director, selected, named ? &info : nullptr, parameters);
  } catch (const Fdisk::Error& error) {
    EndRequest();
    return error;
  }
  RebuildPortions();
  EndRequest();
  return Common::Error();
}

// A named target must exist, while an unnamed one is the primary group and may be absent; the
// foreign group then takes the primary role. All selected disks must be dynamic and come from one
// group other than the target.
void LdmDriver::ImportDisks(const PortionMap& selected, const LdmLocation::GroupInfo* info) {
  if (computer_->HasNoGroups()) Ldm::Error::Throw(COMMON_LINE_TAG, kNoGroup, kNoGroupText);
  WiseObject<LdmDgAccess> target;
  if (info != nullptr) {
    target = computer_->FindGroup(*info);
    if (!target) Ldm::Error::Throw(COMMON_LINE_TAG, kNoTargetGroup, kNoTargetGroupText);
  } else {
    target = computer_->FindPrimaryGroup();
  }
  Ldm::Trace(target ? "ImportForeign: Target Group Name = '%s'\n" : "ImportForeign: From Scratch\n",
             target ? target->groupName : "");
  std::vector<WiseObject<LdmDisk>> disks;
  for (const auto& entry : selected) disks.push_back(DiskOfPortion(*this, entry.first));
  // The next line takes the first disk, so an empty selection must stop here.
  if (disks.empty()) Ldm::ThrowInternal(COMMON_LINE_TAG);
  // This may be null at first, but the loop throws on a disk without a group, so it is valid once
  // the loop is done.
  const WiseObject<LdmDgAccess> foreign = disks.front()->groupLink.Lock();
  for (const WiseObject<LdmDisk>& disk : disks) {
    if (disk->kind != LdmDisk::kDynamic) Ldm::Error::Throw(COMMON_LINE_TAG, kInvalidDiskType, kInvalidDiskTypeText);
    const WiseObject<LdmDgAccess> group = disk->groupLink.Lock();
    if (!group) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
    Ldm::Trace("ImportForeign: Try to convert disk from Dga = '%s'\n", group->groupName);
    // With target T and disks from groups A and B, A's disk passes and B's is refused as a second
    // group; a disk of T itself is refused as not foreign.
    if (group == target) Ldm::Error::Throw(COMMON_LINE_TAG, kNoForeignGroup, kNoForeignGroupText);
    if (group != foreign) Ldm::Error::Throw(COMMON_LINE_TAG, kMultipleGroups, kMultipleGroupsText);
  }

  LdmWayQuery query;
  query.group = target;
  query.secondGroup = foreign;
  query.serviceAllowed = target ? target->groupFlag != 0 : true;
  query.newGroupAllowed = true;
  const uint32_t way = ChooseWay(query);
  RefuseWay(way);
  if (way == kWayRestrictedDeferred) restricted_ = true;
  const bool immediate = way == kWayRaw;
  // Only the flag in memory changes here: no disk is locked, moved or stored.
  if (!target) {
    foreign->groupFlag = 1;
    return;
  }
  // The foreign group's disks are locked first; the target's go first.
  Operations::DiskLocker::Holder foreignLocks(LockGroupDisks(foreign, WiseObject<LdmDisk>()));
  Operations::DiskLocker::Holder targetLocks(LockGroupDisks(target, WiseObject<LdmDisk>()));
  const Common::Error imported = computer_->ImportForeignGroup(target, foreign, disks, immediate);
  if (imported.Code() != 0) throw Ldm::Error(imported);
  if (immediate) {
    // A store that did not reach the disks is no success.
    const Common::Error stored = target->StoreDB();
    // A failed target store ends the request before the foreign group's database is written.
    if (stored.Code() != 0) throw Ldm::Error(stored);
    // Emptied by the import: nothing is left to write it to.
    if (foreign->HasDisks()) {
      const Common::Error left = foreign->StoreDB();
      if (left.Code() != 0) throw Ldm::Error(left);
    }
    // The store forgives a copy it could not write to a member; a disk
    // that has just joined must hold its headers and copy before success.
    for (const WiseObject<LdmDisk>& disk : disks) {
      const WiseObject<SimpleDisk> device = disk->device.Lock();
      // A device that has gone counts as a failed flush, so the import is not reported as done.
      const Common::Error flushed = device ? FlushWrites(*device) : Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kDiskGone);
      if (flushed.Code() != 0) throw Ldm::Error(flushed);
    }
  } else {
    unstored_ = true;
  }
}

void LdmDriver::ConvertDisks(DirectorImpl& director, const PortionMap& selected, const LdmLocation::GroupInfo* info,
                             const NamedVars::VarContainer& bag) {
  // Stays empty when no group is named. The first disk then makes the default group, and the later
  // ones find it here and join it.
  WiseObject<LdmDgAccess> target;
  if (info != nullptr) {
    target = computer_->FindGroup(*info);
    if (!target) Ldm::Error::Throw(COMMON_LINE_TAG, kNoTargetGroup, kNoTargetGroupText);
  }
  // A full pass of its own: checked inside the loop below, a wrong third disk would show up only
  // after two had been converted.
  for (const auto& entry : selected)
    if (DiskOfPortion(*this, entry.first)->kind != LdmDisk::kBasic)
      Ldm::Error::Throw(COMMON_LINE_TAG, kInvalidDiskType, kInvalidDiskTypeText);

  // Once set it stays set for the whole request. If the first disk gets kWayRaw and the second
  // kWayRestrictedDeferred, the second is written at once too and restricted_ is left alone.
  bool immediate = false;
  for (const auto& entry : selected) {
    const WiseObject<LdmDisk> disk = DiskOfPortion(*this, entry.first);
    const std::list<InternalID> boot = ReadOr(bag, EngineKeys::BootPortionIDList, std::list<InternalID>());
    const std::list<InternalID> system = ReadOr(bag, EngineKeys::SystemPortionIDList, std::list<InternalID>());
    const std::list<InternalID> online = ReadOr(bag, EngineKeys::OnlineOSPortionIDList, std::list<InternalID>());
    // Must be read before CreateDefaultGroup fills target, since the store decision at the end of
    // the pass still depends on it.
    const bool fromScratch = !target;
    const bool createNew = ReadOr(bag, EngineKeys::CreateNewGroupInOnlineOS, true);

    LdmWayQuery query;
    query.group = target;
    query.disk = disk;
    query.serviceAllowed = OnlineOsFlag(fromScratch || target->groupFlag != 0, boot, system, online);
    query.newGroupAllowed = createNew;
    const uint32_t way = ChooseWay(query);
    RefuseWay(way);
    if (way == kWayRestrictedDeferred && !immediate) restricted_ = true;
    if (way == kWayRaw) immediate = true;

    if (fromScratch) {
      const Common::Error made = computer_->CreateDefaultGroup(createNew ? 1 : 0, target);
      if (made.Code() != 0) throw Ldm::Error(made);
    }
    // The disk is named beside the group because it is not yet a member. The locks last until the
    // end of this pass and so cover the store as well.
    Operations::DiskLocker::Holder locks(LockGroupDisks(target, disk));
    // With the write flag the conversion stores the group itself.
    // The GPT step reads the system partitions from the request itself; a
    // request that named none (no running system) has none.
    NamedVars::VarContainer request(bag);
    if (!request.Has(EngineKeys::SystemPortionIDList)) (void)request.Set(EngineKeys::SystemPortionIDList, system);
    const Common::Error converted = ConvertDiskToDynamic(*target, disk, immediate, director,
                                                         computer_->GetConvertHeadLayer(), boot, system, request);
    if (converted.Code() != 0) throw Ldm::Error(converted);
    if (!immediate)
      unstored_ = true;
    else if (!fromScratch)
      (void)target->StoreDB();
  }
}

Common::Error LdmDriver::RemoveScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& top,
                                      const PortionMap& selected, NamedVars::VarContainer& parameters) {
  BindLowerLayer();
  requestInProgress_ = true;
  try {
    // A removal names the director's top layer, which is this driver's
    // own: the tables of the disks are in the layer below it.
    computer_->SetRequestLayers(top.empty() || HoldsPortionOf(*this, top) ? head_ : top, raw);
    ConvertToBasic(director, selected, parameters);
  } catch (const Fdisk::Error& error) {
    // Disks are converted one by one, so an error can come after earlier ones have changed; the
    // portions are rebuilt on this path too.
    RebuildPortions();
    EndRequest();
    return error;
  }
  RebuildPortions();
  EndRequest();
  return Common::Error();
}

// The first pass checks each disk, the second judges each group as a whole, and only the third
// converts.
void LdmDriver::ConvertToBasic(DirectorImpl& director, const PortionMap& selected,
                               const NamedVars::VarContainer& bag) {
  // Only the lookup matters: a raw portion without a disk throws before anything changes.
  for (const auto& entry : computer_->GetConvertRawLayer()) (void)DiskOfPortion(*this, entry.first);

  struct GroupOrder {
    bool operator()(const WiseObject<LdmDgAccess>& a, const WiseObject<LdmDgAccess>& b) const {
      return a.get() < b.get();
    }
  };
  // Ordering by address serves only to gather the chosen disks per group; the order of the groups
  // carries no meaning.
  std::map<WiseObject<LdmDgAccess>, std::vector<WiseObject<LdmDisk>>, GroupOrder> byGroup;
  for (const auto& entry : selected) {
    const WiseObject<LdmDisk> disk = DiskOfPortion(*this, entry.first);
    if (disk->kind != LdmDisk::kDynamic && disk->kind != LdmDisk::kMissing && disk->kind != LdmDisk::kStalled &&
        disk->kind != LdmDisk::kCorrupted)
      Ldm::Error::Throw(COMMON_LINE_TAG, kInvalidDiskType, kInvalidDiskTypeText);
    const WiseObject<LdmDgAccess> group = disk->groupLink.Lock();
    if (!group) Ldm::Error::Throw(COMMON_LINE_TAG, Ldm::Codes::kInternal);
    const Common::Error refused = ConvertDiskToBasic(*group, disk);
    if (refused.Code() != 0) throw Ldm::Error(refused);
    byGroup[group].push_back(disk);
  }
  // A group may lose its usable disks only when the rest hold no volume.
  for (auto& entry : byGroup) {
    std::vector<WiseObject<LdmDisk>> all = CollectGroupDisks(*entry.first);
    std::vector<WiseObject<LdmDisk>> chosen = entry.second;
    auto byObject = [](const WiseObject<LdmDisk>& a, const WiseObject<LdmDisk>& b) { return a.get() < b.get(); };
    // set_difference needs both ranges sorted by the comparator it is given.
    std::sort(all.begin(), all.end(), byObject);
    std::sort(chosen.begin(), chosen.end(), byObject);
    std::vector<WiseObject<LdmDisk>> remaining;
    std::set_difference(all.begin(), all.end(), chosen.begin(), chosen.end(), std::back_inserter(remaining), byObject);
    // Take a group of dynamic D1 and D2 and a missing M that carries subdisks. Choosing D1 leaves
    // D2 and passes; choosing D1 and D2 leaves only M, in use, and is refused; choosing all three
    // leaves nothing and passes.
    if (!AnyLdmDiskInState(remaining, LdmDisk::kDynamic) && !AnyLdmDiskInState(remaining, LdmDisk::kStalled) &&
        !AnyLdmDiskInState(remaining, LdmDisk::kCorrupted) && AnyLdmDiskInUse(remaining))
      Ldm::Error::Throw(COMMON_LINE_TAG, Ldm::Codes::kInternal);
  }

  bool immediate = false;
  for (const auto& entry : selected) {
    const WiseObject<LdmDisk> disk = DiskOfPortion(*this, entry.first);
    const WiseObject<LdmDgAccess> group = disk->groupLink.Lock();
    LdmWayQuery query;
    query.group = group;
    query.newGroupAllowed = true;
    const uint32_t way = ChooseWay(query);
    RefuseWay(way);
    if (way == kWayRestrictedDeferred && !immediate) restricted_ = true;
    if (way == kWayRaw) immediate = true;
    if (!group) Ldm::Error::Throw(COMMON_LINE_TAG, Ldm::Codes::kInternal);

    // Collects ids during the conversion; they are handled after the inner block, when the locks
    // have been released.
    std::set<uint32_t> forgotten;
    {
      Operations::DiskLocker::Holder locks(LockGroupDisks(group, WiseObject<LdmDisk>()));
      const Common::Error converted = ConvertDynamicToBasic(*group, disk, immediate, director, bag, forgotten);
      if (converted.Code() != 0) throw Ldm::Error(converted);
      if (group->HasDisks()) {
        // The new GUID has to be set before the store below, so that the written database carries
        // it.
        if (computer_->IsMissingDiskPresentElsewhere(group, disk)) group->SetGroupGuid(Ldm::NewGuid());
      } else {
        computer_->RemoveGroup(group);
      }
      // A group that lost its last disk has nowhere to be stored, but a deferred change still
      // counts as unstored.
      if (immediate && group->HasDisks())
        (void)group->StoreDB();
      else if (!immediate)
        unstored_ = true;
    }
    // A missing member that left its group is nobody's disk any more.
    for (uint32_t id : forgotten) {
      const WiseObject<LdmDisk> gone = computer_->FindDisk(id);
      // The id may no longer lead to a disk, or lead to one that is not missing; then the list is
      // left alone and only the driver's own note of the id is dropped.
      if (gone && gone->kind == LdmDisk::kMissing) computer_->UnlinkDisk(gone);
      ForgetMissingDisk(id);
    }
  }
}

}  // namespace PS
}  // namespace Fdisk
