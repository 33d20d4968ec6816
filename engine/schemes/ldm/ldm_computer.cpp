/*
 * Keeps the dynamic disks and disk groups of one computer and finds them by id, GUID or signature.
 * A rescan remembers the ids, empties both chains, hands this object to the scan and then gives
 * the old ids back. Volume and missing-disk ids are stored under their group's id, so group ids
 * must be restored first. Cloning copies disks before groups, because a copied group looks its
 * disks up by id in the target. Where several groups share a GUID, time stamp, commit id and the
 * primary disk's state decide which one needs a second GUID to be named.
 */
#include "engine/schemes/ldm/ldm_computer.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/schemes/ldm/ldm_blocks.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

namespace {

LdmGuidBytes Bytes(const Common::Guid& guid) {
  LdmGuidBytes out{};
  guid.ToBytes(out.data());
  return out;
}

// Needs both ranges sorted, which std::set provides. An empty inner set is contained in every
// outer set.
bool Contains(const std::set<LdmGuidBytes>& outer, const std::set<LdmGuidBytes>& inner) {
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

// Never answers an empty pointer: a disk whose group link has expired throws, so callers
// dereference the result directly.
WiseObject<LdmDgAccess> GroupOf(const LdmDisk& disk) {
  WiseObject<LdmDgAccess> group = disk.groupLink.Lock();
  if (!group) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return group;
}

}  // namespace

// With equal GUIDs one shared disk is enough, and two signatures without disks do not match. With
// different GUIDs one disk set must contain the other: {A, B} matches {A}, but {A, B} and {B, C}
// match only under the same GUID. An empty set therefore matches any signature of a different
// GUID.
bool LdmGroupSignature::Matches(const LdmGroupSignature& other) const {
  if (group == other.group) {
    for (const LdmGuidBytes& d : disks)
      if (other.disks.count(d)) return true;
    return false;
  }
  return Contains(disks, other.disks) || Contains(other.disks, disks);
}

// The index refers to the caller's vector instead of copying it, so the vector must outlive the
// index and keep its order.
LdmGroupSignatureIndex::LdmGroupSignatureIndex(const std::vector<LdmGroupSignature>& remembered)
    : remembered_(remembered), taken_(remembered.size(), false) {
  for (size_t i = 0; i < remembered.size(); ++i) {
    if (remembered[i].disks.empty()) withoutDisks_.push_back(i);
    for (const LdmGuidBytes& disk : remembered[i].disks) byDisk_[disk].push_back(i);
  }
}

size_t LdmGroupSignatureIndex::Take(const LdmGroupSignature& signature) {
  size_t best = kNone;
  // Positions come in ascending order: the first match of a list is its best.
  const auto tryIn = [&](const std::vector<size_t>& positions) {
    for (const size_t i : positions) {
      // Nothing further in this list can beat the match already held: with position 2 found
      // through one disk, a list that starts at 5 ends without a comparison.
      if (best != kNone && i >= best) return;
      if (taken_[i]) continue;
      ++comparisons_;
      if (!signature.Matches(remembered_[i])) continue;
      best = i;
      return;
    }
  };
  if (signature.disks.empty()) {
    for (size_t i = 0; i < remembered_.size() && best == kNone; ++i) {
      if (taken_[i]) continue;
      ++comparisons_;
      if (signature.Matches(remembered_[i])) best = i;
    }
  } else {
    for (const LdmGuidBytes& disk : signature.disks) {
      const auto found = byDisk_.find(disk);
      if (found != byDisk_.end()) tryIn(found->second);
    }
    // Signatures without disks appear in no disk's list, yet they can match when the group GUIDs
    // differ.
    tryIn(withoutDisks_);
  }
  if (best != kNone) taken_[best] = true;
  return best;
}

LdmComputer::LdmComputer() = default;

LdmComputer::~LdmComputer() { Clear(); }

void LdmComputer::AddDisk(const WiseObject<LdmDisk>& disk) {
  diskIndexStale_ = true;
  // The old head becomes the disk's successor before the head moves. In the other order the disk
  // would link to itself and the rest of the chain would be lost.
  disk->SetNextListDisk(firstDisk_);
  firstDisk_ = disk;
  disk->driverLink = WiseFromThis();
}

void LdmComputer::AddGroup(const WiseObject<LdmDgAccess>& group) { groups_.push_front(group); }

std::vector<WiseObject<LdmDisk>> LdmComputer::GetDisks() const {
  std::vector<WiseObject<LdmDisk>> out;
  for (WiseObject<LdmDisk> d = firstDisk_; d; d = d->GetNextListDisk()) out.push_back(d);
  return out;
}

std::vector<WiseObject<LdmDgAccess>> LdmComputer::GetDiskGroups() const {
  return std::vector<WiseObject<LdmDgAccess>>(groups_.begin(), groups_.end());
}

void LdmComputer::Clear() {
  diskIndexStale_ = true;
  while (!groups_.empty()) groups_.pop_front();
  WiseObject<LdmDisk> disk = std::move(firstDisk_);
  firstDisk_ = WiseObject<LdmDisk>();
  while (disk) {
    // The successor is held before the link is cut, since that link may be the last owner of the
    // remaining chain.
    WiseObject<LdmDisk> next = disk->GetNextListDisk();
    disk->SetNextListDisk(WiseObject<LdmDisk>());
    disk = std::move(next);
  }
}

void LdmComputer::RemoveDisk(const WiseObject<LdmDisk>& disk) {
  diskIndexStale_ = true;
  // This comes first because it needs the group link; when the link has expired it throws and the
  // disk stays on the chain.
  GroupOf(*disk)->DetachDiskFromGroup(disk);
  UnlinkDisk(disk);
}

void LdmComputer::RemoveGroup(const WiseObject<LdmDgAccess>& group) {
  auto it = std::find(groups_.begin(), groups_.end(), group);
  if (it != groups_.end()) groups_.erase(it);
}

void LdmComputer::IndexDisks() const {
  diskIndex_.clear();
  // The first of the chain wins, as a walk from its head finds it.
  for (WiseObject<LdmDisk> d = firstDisk_; d; d = d->GetNextListDisk()) diskIndex_.emplace(d->GetId().GetNumber(), d);
  diskIndexStale_ = false;
}

WiseObject<LdmDisk> LdmComputer::FindDisk(uint32_t id) const {
  if (diskIndexStale_) IndexDisks();
  auto found = diskIndex_.find(id);
  WiseObject<LdmDisk> disk = found == diskIndex_.end() ? WiseObject<LdmDisk>() : found->second.Lock();
  // A disk whose id was changed behind the computer's back: index again.
  if (found != diskIndex_.end() && (!disk || disk->GetId().GetNumber() != id)) {
    IndexDisks();
    found = diskIndex_.find(id);
    disk = found == diskIndex_.end() ? WiseObject<LdmDisk>() : found->second.Lock();
  }
  return disk;
}

std::vector<WiseObject<LdmDgAccess>> LdmComputer::FindGroupsByGuid(const LdmGuidBytes& guid) const {
  std::vector<WiseObject<LdmDgAccess>> out;
  for (const auto& g : groups_)
    if (GroupGuid(*g) == guid) out.push_back(g);
  return out;
}

WiseObject<LdmDgAccess> LdmComputer::FindPrimaryGroup() const {
  for (const auto& g : groups_)
    if (g->groupFlag != 0) return g;
  return {};
}

std::vector<WiseObject<LdmDisk>> LdmComputer::GetUngroupedDisks() const {
  // The groups' disks, gathered once rather than searched per disk.
  std::set<const LdmDisk*> grouped;
  for (const auto& g : groups_)
    for (WiseObject<LdmDisk> d = g->GetDisks(); d; d = d->GetNextDisk()) grouped.insert(d.get());
  std::vector<WiseObject<LdmDisk>> out;
  for (WiseObject<LdmDisk> d = firstDisk_; d; d = d->GetNextListDisk()) {
    if (d->kind != LdmDisk::kDynamic) continue;
    if (grouped.count(d.get()) == 0) out.push_back(d);
  }
  return out;
}

// The buffer is cleared before the copy, so the text must not be the pointer GetHostGuidText
// returns. Longer text is cut and still ends in a zero byte.
void LdmComputer::SetHostGuidText(const char* text) {
  std::memset(hostGuid_, 0, sizeof hostGuid_);
  std::strncpy(hostGuid_, text, sizeof hostGuid_ - 1);
}

// A group with an empty id text is not parsed and answers zero bytes, so groups without an id
// count as instances of one GUID.
LdmGuidBytes LdmComputer::GroupGuid(const LdmDgAccess& group) {
  if (group.groupId[0] == 0) return LdmGuidBytes{};
  return Bytes(group.GetGroupGuid());
}

LdmGuidBytes LdmComputer::DiskGuid(const LdmDisk& disk) { return Bytes(disk.GetDiskGuid()); }

LdmGroupSignature LdmComputer::MakeSignature(const LdmDgAccess& group) {
  LdmGroupSignature s;
  s.group = GroupGuid(group);
  for (WiseObject<LdmDisk> d = group.GetDisks(); d; d = d->GetNextDisk())
    if (d->kind != LdmDisk::kMissing) s.disks.insert(DiskGuid(*d));
  return s;
}

uint64_t LdmComputer::GroupStamp(const LdmDgAccess& group) {
  return Common::GetBE64(group.GetPrimaryVmdb()->bytes + Ldm::Vmdb::kTimestamp);
}

uint64_t LdmComputer::GroupCommit(const LdmDgAccess& group) {
  const uint8_t* vmdb = group.GetPrimaryVmdb()->bytes;
  return std::max(Common::GetBE64(vmdb + Ldm::Vmdb::kCommitId), Common::GetBE64(vmdb + Ldm::Vmdb::kCommitId2));
}

bool LdmComputer::IsNewerInstance(const LdmDgAccess& a, const LdmDgAccess& b) {
  // Pairs compare by time stamp first: (101, 1) is newer than (100, 7), which is newer than (100,
  // 5). Equal pairs are newer in neither direction.
  return InstanceAge(a) > InstanceAge(b);
}

std::pair<uint64_t, uint64_t> LdmComputer::InstanceAge(const LdmDgAccess& group) {
  // A replica detached for another commit id often keeps the time stamp;
  // without the commit id both instances would claim the plain description
  // and no view of the computer could name them apart. The stored id is
  // taken, not the running counter, so a request in memory does not swap
  // them.
  return {GroupStamp(group), GroupCommit(group)};
}

// Rescan.

void LdmComputer::Rebuild(const LdmLayer& raw, const LdmLayer& head, const Ldm::DeviceMap& devices,
                          const Ldm::RawPortionMap& rawPortions, LdmPropertySource& properties) {
  // Must run before Clear, which drops the objects the ids are read from. If it throws, the old
  // chains are still in place.
  RememberIds();
  Clear();
  headLayer_ = head;
  rawLayer_ = raw;
  WiseObject<LdmDriverSide> self = WiseFromThis();
  (void)Ldm::InitLdm(WeakObject<LdmDriverSide>(self), devices, rawPortions, properties);
  // Runs whatever the scan answered, since its result is dropped; the ids go to the members the
  // chains hold by now.
  RestoreIds();
}

void LdmComputer::RememberIds() {
  RememberVolumeIds();
  RememberMissingDiskIds();
  RememberGroupIds();
}

void LdmComputer::RestoreIds() {
  // The other two tables are looked up by group id. A volume remembered under group 7 is found
  // only once the rescanned group carries 7 again.
  RestoreGroupIds();
  RestoreMissingDiskIds();
  RestoreVolumeIds();
}

void LdmComputer::RememberVolumeIds() {
  rememberedVolumes_.clear();
  for (const auto& g : groups_) {
    auto& table = rememberedVolumes_[g->GetId().GetNumber()];
    for (WiseObject<LdmRecord> r = g->GetRecords(); r; r = r->GetNext())
      if (r->GetKind() == LdmRecordData::kVolume) table[r->GetRid()] = r->GetObjectId().GetNumber();
  }
}

void LdmComputer::RememberMissingDiskIds() {
  rememberedMissing_.clear();
  for (WiseObject<LdmDisk> d = firstDisk_; d; d = d->GetNextListDisk()) {
    if (d->kind != LdmDisk::kMissing) continue;
    const LdmGuidBytes guid = DiskGuid(*d);
    // Missing disks are told apart within a group by GUID alone; two without one would share a key
    // and the second would overwrite the first one's id.
    if (guid == LdmGuidBytes{}) Ldm::ThrowInternal(COMMON_LINE_TAG);
    rememberedMissing_[{GroupOf(*d)->GetId().GetNumber(), guid}] = d->GetId().GetNumber();
  }
}

void LdmComputer::RememberGroupIds() {
  rememberedGroups_.clear();
  for (const auto& g : groups_) rememberedGroups_.emplace_back(MakeSignature(*g), g->GetId().GetNumber());
}

void LdmComputer::RestoreGroupIds() {
  // The index refers to this copy, so dropTaken can move entries out of rememberedGroups_ without
  // disturbing it.
  std::vector<LdmGroupSignature> remembered;
  remembered.reserve(rememberedGroups_.size());
  for (const auto& entry : rememberedGroups_) remembered.push_back(entry.first);
  LdmGroupSignatureIndex index(remembered);
  // A remembered group goes once it has given its id, also when a later
  // signature fails.
  const auto dropTaken = [&]() {
    std::vector<std::pair<LdmGroupSignature, uint32_t>> left;
    for (size_t i = 0; i < rememberedGroups_.size(); ++i)
      if (!index.IsTaken(i)) left.push_back(std::move(rememberedGroups_[i]));
    rememberedGroups_.swap(left);
  };
  try {
    for (const auto& g : groups_) {
      const size_t match = index.Take(MakeSignature(*g));
      // A group that matches nothing keeps the id it got in the scan.
      if (match != LdmGroupSignatureIndex::kNone) g->SetId(InternalID(rememberedGroups_[match].second));
    }
  } catch (...) {
    dropTaken();
    throw;
  }
  // Entries left over stay available to a later RestoreIds until RememberIds clears the table.
  dropTaken();
}

void LdmComputer::RestoreMissingDiskIds() {
  for (WiseObject<LdmDisk> d = firstDisk_; d; d = d->GetNextListDisk()) {
    if (d->kind != LdmDisk::kMissing) continue;
    auto it = rememberedMissing_.find({GroupOf(*d)->GetId().GetNumber(), DiskGuid(*d)});
    if (it == rememberedMissing_.end()) continue;
    // The old id must still be free, or two disks would answer to it. The lookup also refreshes a
    // stale index, so the entry moved below is current.
    if (FindDisk(it->second)) Ldm::ThrowInternal(COMMON_LINE_TAG);
    // Move the disk's index entry with its id rather than index again.
    const auto old = diskIndex_.find(d->GetId().GetNumber());
    // When two disks carry the same number, the entry belongs to the first in the chain; it is
    // erased only if it is this disk's.
    if (old != diskIndex_.end() && old->second.Lock() == d) diskIndex_.erase(old);
    d->SetId(InternalID(it->second));
    // FindDisk does not index again on a plain miss, so without this entry the restored id would
    // not be found.
    diskIndex_[it->second] = d;
  }
}

void LdmComputer::RestoreVolumeIds() {
  for (const auto& g : groups_) {
    auto table = rememberedVolumes_.find(g->GetId().GetNumber());
    if (table == rememberedVolumes_.end()) continue;
    for (WiseObject<LdmRecord> r = g->GetRecords(); r; r = r->GetNext()) {
      if (r->GetKind() != LdmRecordData::kVolume) continue;
      auto id = table->second.find(r->GetRid());
      if (id != table->second.end()) r->SetObjectId(InternalID(id->second));
    }
  }
}

// Copies.

WiseObject<LdmDisk> LdmComputer::CloneDisk(const LdmDisk& source, const WiseObject<LdmComputer>& target) {
  WiseObject<LdmDisk> disk = MakeWise<LdmDisk>(source);
  // The copy must carry the same id, since CloneGroup finds the copied disks by it.
  disk->SetId(source.GetId());
  disk->device = source.device;
  disk->driverLink = WiseObject<LdmDriverSide>(target);
  return disk;
}

WiseObject<LdmDgAccess> LdmComputer::CloneGroup(const LdmDgAccess& source, const WiseObject<LdmComputer>& target) {
  WiseObject<LdmDgAccess> group =
      MakeWise<LdmDgAccess>(source, WeakObject<LdmDriverSide>(WiseObject<LdmDriverSide>(target)));
  group->SetId(source.GetId());
  std::vector<WiseObject<LdmDisk>> disks;
  for (WiseObject<LdmDisk> d = source.GetDisks(); d; d = d->GetNextDisk()) {
    // The target must already hold copies of all the group's disks, which is why Clone finishes
    // the disk chain first.
    WiseObject<LdmDisk> copy = target->FindDisk(d->GetId().GetNumber());
    if (!copy) Ldm::ThrowInternal(COMMON_LINE_TAG);
    disks.push_back(copy);
  }
  // The group's list puts new disks first: add them last to first.
  for (auto it = disks.rbegin(); it != disks.rend(); ++it) group->AddDisk(*it);
  const WiseObject<LdmDisk> primary = source.GetPrimaryDisk();
  if (!primary) Ldm::ThrowInternal(COMMON_LINE_TAG);
  // The group needs its own copy of the primary disk, not the source's object, so it is found
  // again by its disk record id.
  WiseObject<LdmDisk> newPrimary = group->FindDiskById(primary->diskRecordId);
  if (!newPrimary) Ldm::ThrowInternal(COMMON_LINE_TAG);
  group->SetPrimaryDisk(newPrimary);
  return group;
}

WiseObject<LdmComputer> LdmComputer::Clone() const {
  WiseObject<LdmComputer> copy = MakeWise<LdmComputer>();
  // The chains put new members first: copy last to first to keep the order.
  const std::vector<WiseObject<LdmDisk>> disks = GetDisks();
  // Disks A, B, C are added as C, B, A; each goes to the head, which leaves A first again.
  for (auto it = disks.rbegin(); it != disks.rend(); ++it) copy->AddDisk(CloneDisk(**it, copy));
  for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) copy->AddGroup(CloneGroup(**it, copy));
  std::memcpy(copy->hostGuid_, hostGuid_, sizeof hostGuid_);
  copy->keptPortionIds_ = keptPortionIds_;
  copy->headLayer_ = headLayer_;
  copy->rawLayer_ = rawLayer_;
  copy->convertHead_ = convertHead_;
  copy->convertRaw_ = convertRaw_;
  copy->rememberedGroups_ = rememberedGroups_;
  copy->rememberedVolumes_ = rememberedVolumes_;
  copy->rememberedMissing_ = rememberedMissing_;
  return copy;
}

// Group identification.

LdmGroupGuidIndex::LdmGroupGuidIndex(const std::vector<WiseObject<LdmDgAccess>>& groups) {
  for (const WiseObject<LdmDgAccess>& group : groups) byGuid_[LdmComputer::GroupGuid(*group)].groups.push_back(group);
}

// The reference stays valid as long as the index does. An unknown GUID answers a shared static
// empty list, so no reference to a temporary is returned.
const std::vector<WiseObject<LdmDgAccess>>& LdmGroupGuidIndex::Instances(const LdmGuidBytes& guid) const {
  static const std::vector<WiseObject<LdmDgAccess>> none;
  const auto found = byGuid_.find(guid);
  return found == byGuid_.end() ? none : found->second.groups;
}

bool LdmGroupGuidIndex::HasNewerOnline(const LdmDgAccess& group) const {
  const auto found = byGuid_.find(LdmComputer::GroupGuid(group));
  if (found == byGuid_.end() || found->second.groups.empty()) return false;
  Guid& guid = found->second;
  // The newest age is worked out once per GUID and kept. An index must therefore not be used
  // across a change to its groups' time stamps, commit ids or online state.
  if (!guid.newestKnown) {
    // Every instance's VMDB is read, online or not, as a walk comparing
    // the group with each would.
    for (const WiseObject<LdmDgAccess>& other : guid.groups) {
      ++visits_;
      const std::pair<uint64_t, uint64_t> age = LdmComputer::InstanceAge(*other);
      if (other->IsPrimaryDiskOffline()) continue;
      if (!guid.anyOnline || age > guid.newestOnline) guid.newestOnline = age;
      guid.anyOnline = true;
    }
    guid.newestKnown = true;
  }
  // The comparison is strict, so the newest online instance does not count as older than itself.
  // With online instances at (100, 5) and (100, 7) the first answers true and the second false; an
  // offline one at (200, 1) changes neither answer.
  return guid.anyOnline && guid.newestOnline > LdmComputer::InstanceAge(group);
}

PS::LdmLocation::GroupInfo LdmComputer::MakeGroupInfo(const WiseObject<LdmDgAccess>& group) const {
  // An index of the groups sharing this GUID is enough, because HasNewerOnline looks at no other
  // GUID.
  return MakeGroupInfo(group, LdmGroupGuidIndex(FindGroupsByGuid(GroupGuid(*group))));
}

PS::LdmLocation::GroupInfo LdmComputer::MakeGroupInfo(const WiseObject<LdmDgAccess>& group,
                                                      const LdmGroupGuidIndex& index) const {
  const WiseObject<LdmDisk> primary = group->GetPrimaryDisk();
  // Without a primary disk there is no stamp to compare and no VMDB to read.
  if (!primary) Ldm::ThrowInternal(COMMON_LINE_TAG);
  PS::LdmLocation::GroupInfo info;
  info.groupNumber = group->GetId().GetNumber();
  info.name = group->GetGroupName();
  info.guid = group->GetGroupGuid();
  info.finalFlag = group->IsPrimaryDiskOffline() ? 1 : 0;
  // Only an online group with no newer online instance is described by its group GUID alone. Any
  // other also carries its primary disk's GUID, by which FindGroup tells it from the rest. For an
  // offline group the index is not consulted.
  if (info.finalFlag || index.HasNewerOnline(*group)) {
    info.hasSecondGuid = true;
    info.secondGuid = primary->GetDiskGuid();
  }
  for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk()) info.guids[d->GetId().GetNumber()] = d->GetDiskGuid();
  return info;
}

WiseObject<LdmDgAccess> LdmComputer::FindGroupByGuid(const LdmGuidBytes& guid) const {
  const LdmGroupGuidIndex index(FindGroupsByGuid(guid));
  WiseObject<LdmDgAccess> found;
  for (const auto& g : index.Instances(guid)) {
    if (MakeGroupInfo(g, index).hasSecondGuid) continue;
    // Two instances can both lack a second GUID when they are online with equal time stamp and
    // commit id; the GUID then names no single group, so this throws instead of picking one. If
    // every instance is offline the result is empty.
    if (found) Ldm::ThrowInternal(COMMON_LINE_TAG);
    found = g;
  }
  return found;
}

WiseObject<LdmDgAccess> LdmComputer::FindGroupByDisk(const LdmGuidBytes& group, const LdmGuidBytes& primaryDisk) const {
  for (const auto& g : groups_) {
    const WiseObject<LdmDisk> primary = g->GetPrimaryDisk();
    // Checked before the GUIDs are compared, so a group without a primary disk ahead of the match
    // throws even when its GUID is a different one.
    if (!primary) Ldm::ThrowInternal(COMMON_LINE_TAG);
    if (GroupGuid(*g) == group && DiskGuid(*primary) == primaryDisk) return g;
  }
  return {};
}

WiseObject<LdmDgAccess> LdmComputer::FindGroup(const PS::LdmLocation::GroupInfo& info) const {
  // The two paths treat a miss differently: with a second GUID the answer is an empty pointer,
  // which the caller must check, while a group GUID alone that finds nothing throws below.
  if (info.hasSecondGuid) return FindGroupByDisk(Bytes(info.guid), Bytes(info.secondGuid));
  WiseObject<LdmDgAccess> group = FindGroupByGuid(Bytes(info.guid));
  if (!group) Ldm::ThrowInternal(COMMON_LINE_TAG);
  return group;
}

}  // namespace Fdisk
