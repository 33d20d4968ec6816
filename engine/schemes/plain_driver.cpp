#include "engine/schemes/plain_driver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/core/base/error.h"
#include "engine/core/scheme_portion_lookup.h"
#include "engine/operations/disk_locker.h"
#include "engine/schemes/detail/ps_location_kind.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_decorated_location.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {

namespace {

constexpr uint32_t kInvalidPointer = 0x100C06;
constexpr uint32_t kMsgInvalidPointer = 2419;

[[noreturn]] void ThrowInvalidPointer(uint64_t tag) {
  Fdisk::Error::Throw(tag, kInvalidPointer, Common::Msg(kMsgInvalidPointer));
}

[[noreturn]] void ThrowInternal(uint64_t tag) {
  Fdisk::Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

LocationDecorated* FindDecorated(Portion& portion) {
  Detector::RunTimeTypeLocation<LocationDecorated> detector;
  portion.GetLocation().AcceptRunTimeType(detector);
  return detector.Get();
}

std::atomic<uint64_t> portionComparisons{0};

bool SamePortion(const Portion& a, const Portion& b) {
  portionComparisons.fetch_add(1, std::memory_order_relaxed);
  return a.IsFree() == b.IsFree() && a.GetLocation() == b.GetLocation();
}

// What decides SamePortion for an MBR or a GPT entry: the kind, the free
// flag, and the extent (MBR: disk, begin, end; GPT: lower key, start,
// length), exactly the fields their equality compares.
using MatchKey = std::tuple<int, bool, uint64_t, uint64_t, uint64_t>;

MatchKey MbrKey(const MbrLocation& location, bool free) {
  const Platform::DiskRange extent = *location.GetExtents().begin();
  return MatchKey(0, free, extent.GetDisk(), extent.GetBegin(), extent.GetEnd());
}

MatchKey GptKey(const GptLocation& location, bool free) {
  return MatchKey(1, free, location.GetLowerLayerId(), location.GetStart(), location.GetLength());
}

// The key of a portion whose own location is an MBR or a GPT entry (not
// one wrapping it): every portion it equals has the same key.
bool OwnKey(const Portion& portion, MatchKey& key) {
  const Portion::Location& location = portion.GetLocation();
  if (const MbrLocation* mbr = Detail::AsKind<MbrLocation>(location)) {
    if (static_cast<const Portion::Location*>(mbr) != &location) return false;
    key = MbrKey(*mbr, portion.IsFree());
    return true;
  }
  if (const GptLocation* gpt = Detail::AsKind<GptLocation>(location)) {
    if (static_cast<const Portion::Location*>(gpt) != &location) return false;
    key = GptKey(*gpt, portion.IsFree());
    return true;
  }
  return false;
}

// A stored portion that may stand for a copy of `current`: same id, driver,
// flag, view mode and kind of location, and an MBR or GPT entry of its own
// with the same match key.
bool SameStoredEntry(const Portion& stored, const Portion& current) {
  MatchKey a;
  MatchKey b;
  return stored.GetDriverId() == current.GetDriverId() && stored.GetFlag() == current.GetFlag() &&
         OwnKey(stored, a) && OwnKey(current, b) && a == b &&
         typeid(stored.GetLocation()) == typeid(current.GetLocation()) && stored.GetId() == current.GetId() &&
         stored.GetViewMode() == current.GetViewMode();
}

// Half-open ranges; one with equal ends still holds its first sector.
bool Holds(uint64_t begin, uint64_t end, uint64_t point) { return point == begin || (point > begin && point < end); }
bool HoldsInside(uint64_t begin, uint64_t end, uint64_t point) { return point > begin && point < end; }

}  // namespace

const PortionMap PlainDriver::kNoPortions;

PlainDriver::PlainDriver() = default;

PlainDriver::PlainDriver(const PlainDriver& other)
    : IdObject(other), PropertyObjectImpl(other), Driver(other),
      current_(other.current_), currentEdits_(other.currentEdits_), stored_(other.storedDropped_ ? SharedPortionMap() : other.stored_),
      storedOn_(other.storedDropped_ ? std::map<uint32_t, SharedPortionMap>() : other.storedOn_),
      storedDiskOf_(other.storedDiskOf_), storedEdits_(other.storedEdits_),
      storedIndex_(other.storedDropped_ ? nullptr : other.storedIndex_), storedIndexDiskOf_(other.storedIndexDiskOf_),
      storedIndexEdits_(other.storedIndexEdits_), lower_(other.lower_), changed_(other.changed_) {}

namespace {
std::atomic<uint64_t> diskCopySteps{0};

// The entries of `portions` that `keep` takes; with `ids` (in id order,
// naming every entry `keep` would take) only the entries they name are
// looked at.
PortionMap Picked(const PortionMap& portions, const std::function<bool(const Portion&)>& keep,
                  const std::vector<uint32_t>* ids = nullptr) {
  PortionMap picked;
  if (ids == nullptr) {
    for (const auto& entry : portions)
      if (keep(entry.second)) picked.emplace_hint(picked.end(), entry.first, entry.second);
    return picked;
  }
  for (const uint32_t id : *ids) {
    const auto entry = portions.find(id);
    if (entry != portions.end() && keep(entry->second)) picked.emplace_hint(picked.end(), entry->first, entry->second);
  }
  return picked;
}

// In id order: what `index` (of a map of `size` entries) lists on the disk
// `key` and on no disk, and `key` itself (the disk's own portion). Null
// where a walk of the map costs hardly more than looking them up.
std::unique_ptr<std::vector<uint32_t>> ListedOn(const std::map<uint32_t, std::vector<uint32_t>>& index,
                                                uint32_t key, size_t size) {
  std::vector<const std::vector<uint32_t>*> lists;
  size_t count = 1;
  for (const uint32_t disk : std::set<uint32_t>{key, 0}) {
    const auto listed = index.find(disk);
    if (listed == index.end()) continue;
    lists.push_back(&listed->second);
    count += listed->second.size();
  }
  if (2 * count >= size) return nullptr;
  auto ids = std::make_unique<std::vector<uint32_t>>(1, key);
  ids->reserve(count);
  for (const std::vector<uint32_t>* list : lists) ids->insert(ids->end(), list->begin(), list->end());
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  return ids;
}
}  // namespace

PortionMap PlainDriver::PickedStored(const std::function<bool(const Portion&)>& keep,
                                     const std::vector<uint32_t>* ids, const uint32_t* onlyOn) const {
  if (storedDropped_) return PortionMap();
  if (storedOn_.empty()) return Picked(*stored_, keep, ids);
  // Read where each disk's entries are, without folding the source (a
  // rehearsal copy is made under the shared lock).
  PortionMap picked = Picked(
      *stored_, [this, &keep](const Portion& portion) { return storedOn_.count(storedDiskOf_(portion)) == 0 && keep(portion); },
      ids);
  for (const auto& disk : storedOn_) {
    if (onlyOn != nullptr && disk.first != *onlyOn && disk.first != 0) {
      // Another disk's entries: only the disk portion `*onlyOn` can be kept.
      const auto entry = disk.second.find(*onlyOn);
      if (entry != disk.second.end() && keep(entry->second)) picked.insert_or_assign(entry->first, entry->second);
      continue;
    }
    for (const auto& entry : disk.second)
      if (keep(entry.second)) picked.insert_or_assign(entry.first, entry.second);
  }
  return picked;
}

PlainDriver::PlainDriver(const PlainDriver& other, uint32_t lowerKey, DiskKeyOf diskOf, const DiskIds* currentIndex)
    : IdObject(other), PropertyObjectImpl(other), Driver(other), changed_(other.changed_) {
  const auto keep = [lowerKey](const Portion& portion) {
    diskCopySteps.fetch_add(1, std::memory_order_relaxed);
    if (portion.GetId().GetNumber() == lowerKey) return true;
    Detector::DeepPsLocation<PlainLocation> detector;
    portion.AcceptLocation(detector);
    return detector.GetSeen() != nullptr && detector.GetSeen()->GetLowerLayerId() == lowerKey;
  };
  // Each portion `keep` takes is the disk's own or one `diskOf` puts on
  // `lowerKey` or on no disk: the indexes list it there.
  const PortionMap& current = other.CurrentPortions();
  const auto currentIds =
      diskOf != nullptr && currentIndex != nullptr ? ListedOn(*currentIndex, lowerKey, current.size()) : nullptr;
  SetCurrentPortions(Picked(current, keep, currentIds.get()));
  // The stored index holds while stored_ is as it was made from; the
  // per-disk snapshots hold their own disk's entries when keyed the same.
  const bool storedOnKnown = diskOf != nullptr && (other.storedOn_.empty() || other.storedDiskOf_ == diskOf);
  const bool storedListed = storedOnKnown && other.storedIndex_ != nullptr && other.storedIndexDiskOf_ == diskOf &&
                            other.storedIndexEdits_ == other.storedEdits_;
  const auto storedIds = storedListed ? ListedOn(*other.storedIndex_, lowerKey, other.stored_.size()) : nullptr;
  stored_.Assign(other.PickedStored(keep, storedIds.get(), storedOnKnown ? &lowerKey : nullptr));
  lower_.Assign(Picked(other.LowerPortions(), keep));
}

uint64_t PlainDriver::DiskCopySteps() noexcept { return diskCopySteps.load(std::memory_order_relaxed); }

PlainDriver::~PlainDriver() = default;

Common::Error PlainDriver::ConvertPortion(DirectorImpl&, NamedVars::VarContainer&) {
  Fdisk::Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

Common::Error PlainDriver::FitPortionExtent(uint32_t, uint64_t&, uint64_t&, NamedVars::VarContainer&) {
  Fdisk::Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

const PortionMap& PlainDriver::StoredPortions() const {
  if (!storedOn_.empty()) const_cast<PlainDriver*>(this)->FoldStoredDisks();
  return storedDropped_ ? kNoPortions : *stored_;
}

void PlainDriver::FoldStoredDisks() {
  if (storedOn_.empty()) return;
  std::map<uint32_t, SharedPortionMap> disks;
  disks.swap(storedOn_);
  if (storedDropped_) return;
  PortionMap& stored = EditStoredPortions();
  for (auto it = stored.begin(); it != stored.end();)
    it = disks.count(storedDiskOf_(it->second)) != 0 ? stored.erase(it) : std::next(it);
  for (const auto& disk : disks)
    for (const auto& entry : disk.second) stored.insert_or_assign(entry.first, entry.second);
}

void PlainDriver::SnapshotPortionsOn(const std::set<uint32_t>& keys, DiskKeyOf diskOf) {
  // A dropped or differently keyed store is taken whole, as before.
  if (storedDropped_ || (storedDiskOf_ != nullptr && storedDiskOf_ != diskOf)) {
    SnapshotPortions();
    return;
  }
  std::map<uint32_t, PortionMap> fresh;
  for (const uint32_t key : keys) fresh[key];
  for (const auto& entry : *current_) {
    const auto disk = fresh.find(diskOf(entry.second));
    if (disk != fresh.end()) disk->second.emplace_hint(disk->second.end(), entry.first, entry.second);
  }
  storedDiskOf_ = diskOf;
  for (auto& disk : fresh) storedOn_[disk.first].Assign(std::move(disk.second));
}

Driver::PortionIdMap PlainDriver::KeepStoredIdsOn(const std::set<uint32_t>& keys, DiskKeyOf diskOf) {
  if (storedDropped_) return PortionIdMap();
  if (storedDiskOf_ != nullptr && storedDiskOf_ != diskOf) FoldStoredDisks();
  const auto only = [&keys, diskOf](const Portion& portion) { return keys.count(diskOf(portion)) != 0; };
  PortionMap gathered;
  return MoveToStoredIds(StoredOn(keys, diskOf, gathered), {}, only);
}

const PortionMap& PlainDriver::StoredOn(const std::set<uint32_t>& keys, DiskKeyOf diskOf, PortionMap& gathered) const {
  // One disk taken on its own is read in place; with none taken the whole
  // map serves (the caller's filter picks); else both homes are gathered.
  const auto own = keys.size() == 1 ? storedOn_.find(*keys.begin()) : storedOn_.end();
  if (own != storedOn_.end()) return *own->second;
  if (storedOn_.empty()) return *stored_;
  for (const auto& entry : *stored_) {
    const uint32_t disk = diskOf(entry.second);
    if (keys.count(disk) != 0 && storedOn_.count(disk) == 0)
      gathered.emplace_hint(gathered.end(), entry.first, entry.second);
  }
  for (const uint32_t key : keys) {
    const auto taken = storedOn_.find(key);
    if (taken == storedOn_.end()) continue;
    for (const auto& entry : taken->second) gathered.insert_or_assign(entry.first, entry.second);
  }
  return gathered;
}

Driver::PortionIdMap PlainDriver::KeepStoredIdsAndSnapshotOn(const std::set<uint32_t>& keys,
                                                             const std::set<uint32_t>& taken, DiskKeyOf diskOf) {
  // The entries found below stay good through the id moves only on a map
  // of this driver's own (a move keeps the node, a copy would not).
  if (storedDropped_ || current_.IsShared() || (storedDiskOf_ != nullptr && storedDiskOf_ != diskOf)) {
    const PortionIdMap pairs = KeepStoredIdsOn(keys, diskOf);
    SnapshotPortionsOn(taken, diskOf);
    return pairs;
  }
  std::map<uint32_t, EntryList> on;
  for (const uint32_t key : taken) on[key];
  EntryList matched;
  for (const auto& entry : *current_) {
    const uint32_t disk = diskOf(entry.second);
    const auto found = on.find(disk);
    if (found == on.end()) continue;
    found->second.push_back(&entry);
    if (keys.count(disk) != 0) matched.push_back(&entry);
  }
  const auto only = [&keys, diskOf](const Portion& portion) { return keys.count(diskOf(portion)) != 0; };
  PortionMap gathered;
  const PortionIdMap pairs = MoveToStoredIds(StoredOn(keys, diskOf, gathered), {}, only, &matched);
  storedDiskOf_ = diskOf;
  for (const auto& disk : on) {
    PortionMap fresh;
    for (const PortionMap::value_type* entry : disk.second) fresh.emplace(entry->first, entry->second);
    storedOn_[disk.first].Assign(std::move(fresh));
  }
  return pairs;
}

namespace {
// A stored copy of `current`: the same key and the same record.
bool SameCopy(const PortionMap::value_type& stored, const PortionMap::value_type& current) {
  return stored.first == current.first && stored.second.IsSameRecord(current.second);
}
}  // namespace

bool PlainDriver::StoredStandFor(const DiskEntries& current, DiskKeyOf diskOf) const {
  if (storedDropped_ || (storedDiskOf_ != nullptr && storedDiskOf_ != diskOf)) return false;
  DiskEntries stored;
  bool anyWhole = false;
  for (const auto& disk : current) {
    std::vector<const PortionMap::value_type*>& held = stored[disk.first];
    const auto own = storedOn_.find(disk.first);
    if (own == storedOn_.end()) {
      anyWhole = true;
      continue;
    }
    for (const auto& entry : own->second) held.push_back(&entry);
  }
  if (anyWhole)
    for (const auto& entry : *stored_) {
      const uint32_t disk = diskOf(entry.second);
      if (current.count(disk) != 0 && storedOn_.count(disk) == 0) stored[disk].push_back(&entry);
    }
  for (const auto& disk : current) {
    const std::vector<const PortionMap::value_type*>& held = stored[disk.first];
    if (held.size() != disk.second.size()) return false;
    for (size_t i = 0; i < held.size(); ++i)
      if (!SameCopy(*held[i], *disk.second[i])) return false;
  }
  return true;
}

bool PlainDriver::FollowStoredOn(uint32_t key, DiskKeyOf diskOf,
                                 const std::vector<const PortionMap::value_type*>& current,
                                 const std::set<uint32_t>& gone, const std::set<uint32_t>& came) {
  if (storedDropped_ || (storedDiskOf_ != nullptr && storedDiskOf_ != diskOf)) return false;
  // The disk's stored portions in id order: taken on their own, or among
  // every disk's in the whole store.
  const auto own = storedOn_.find(key);
  std::vector<const PortionMap::value_type*> stored;
  if (own != storedOn_.end()) {
    for (const auto& entry : own->second) stored.push_back(&entry);
  } else if (storedIndex_ != nullptr && storedIndexDiskOf_ == diskOf && storedIndexEdits_ == storedEdits_) {
    const auto listed = storedIndex_->find(key);
    if (listed != storedIndex_->end())
      for (const uint32_t id : listed->second) {
        const auto entry = stored_.find(id);
        if (entry == stored_.end()) return false;
        stored.push_back(&*entry);
      }
  } else {
    for (const auto& entry : *stored_)
      if (diskOf(entry.second) == key) stored.push_back(&entry);
  }
  // Those that stayed, both sides in id order.
  auto next = stored.begin();
  const auto skipGone = [&next, &stored, &gone] {
    while (next != stored.end() && gone.count((*next)->first) != 0) ++next;
  };
  std::vector<const PortionMap::value_type*> fresh;
  for (const PortionMap::value_type* entry : current) {
    if (came.count(entry->first) != 0) {
      fresh.push_back(entry);
      continue;
    }
    skipGone();
    if (next == stored.end() || !SameCopy(**next, *entry)) return false;
    ++next;
  }
  skipGone();
  if (next != stored.end() || fresh.size() != came.size()) return false;
  // A stored portion equal to one that came would hand it its id.
  for (const PortionMap::value_type* entry : fresh)
    for (const PortionMap::value_type* held : stored)
      if (held->first == entry->first || (held->second.IsFree() == entry->second.IsFree() &&
                                          held->second.GetLocation() == entry->second.GetLocation()))
        return false;
  if (own != storedOn_.end()) {
    PortionMap& map = own->second.Mutable();
    for (const uint32_t id : gone) map.erase(id);
    for (const PortionMap::value_type* entry : fresh) map.emplace(entry->first, entry->second);
    return true;
  }
  PortionMap taken;
  for (const PortionMap::value_type* entry : current) taken.emplace_hint(taken.end(), entry->first, entry->second);
  storedDiskOf_ = diskOf;
  storedOn_[key].Assign(std::move(taken));
  return true;
}

void PlainDriver::SnapshotPortions() {
  // The per-disk snapshots are taken up in the whole one.
  storedOn_.clear();
  // The stored portions only answer MatchPortions and id look-ups: an MBR
  // or GPT entry stored under the same id with the same match key answers
  // them as a copy of the current one would, so it stays instead of being
  // copied again (a table of many entries mostly keeps them all). When
  // every one stays, the map is left as it is, still shared with copies.
  const PortionMap& current = *current_;
  storedDropped_ = false;
  if (stored_.size() == current.size()) {
    bool kept = true;
    for (auto a = current.begin(), b = stored_.begin(); kept && a != current.end(); ++a, ++b)
      kept = a->first == b->first && SameStoredEntry(b->second, a->second);
    if (kept) return;
  }
  // A map shared with a copy gives copies of its entries, never its nodes.
  const bool shared = stored_.IsShared();
  PortionMap* own = shared ? nullptr : &EditStoredPortions();
  PortionMap fresh;
  // Both maps are in id order: one walk pairs them, no search per entry.
  auto old = stored_.begin();
  for (const auto& entry : current) {
    while (old != stored_.end() && old->first < entry.first) ++old;
    if (old != stored_.end() && old->first == entry.first && SameStoredEntry(old->second, entry.second)) {
      const auto next = std::next(old);
      if (own != nullptr)
        fresh.insert(fresh.end(), own->extract(old));
      else
        fresh.emplace_hint(fresh.end(), old->first, old->second);
      old = next;
      continue;
    }
    fresh.emplace_hint(fresh.end(), entry.first, entry.second);
  }
  ++storedEdits_;
  stored_.Assign(std::move(fresh));
}

void PlainDriver::IndexStoredPortions(DiskKeyOf diskOf) {
  auto index = std::make_shared<std::map<uint32_t, std::vector<uint32_t>>>();
  for (const auto& entry : *stored_) (*index)[diskOf(entry.second)].push_back(entry.first);
  storedIndex_ = std::move(index);
  storedIndexDiskOf_ = diskOf;
  storedIndexEdits_ = storedEdits_;
}

uint64_t PlainDriver::PortionComparisons() noexcept { return portionComparisons.load(std::memory_order_relaxed); }

namespace {

// The kinds whose equality reads a fixed list of fields: a location of one
// of them (seen through decorations) equals exactly the locations that give
// the same fields when looked at as that kind.
enum class KeyKind : uint64_t { kPlain, kMbr, kGpt, kApple, kLdm, kRaw, kMd, kMdLive };
using KindKey = std::vector<uint64_t>;

KindKey PlainFields(KeyKind kind, bool free, const PlainLocation& plain, bool withType) {
  KindKey key{uint64_t(kind), free ? 1u : 0u, plain.GetStart(), plain.GetLength(), plain.GetLowerLayerId()};
  if (withType) key.push_back(uint64_t(plain.GetType()));
  return key;
}

// The fields `kind`'s equality reads of `location`, when it can be seen as
// that kind.
bool FieldsAs(KeyKind kind, const Portion::Location& location, bool free, KindKey& key) {
  switch (kind) {
    case KeyKind::kPlain:
      if (const PlainLocation* plain = Detail::AsKind<PlainLocation>(location)) {
        key = PlainFields(kind, free, *plain, true);
        return true;
      }
      return false;
    case KeyKind::kMbr:
      if (const MbrLocation* mbr = Detail::AsKind<MbrLocation>(location)) {
        const Platform::DiskRange extent = *mbr->GetExtents().begin();
        key = {uint64_t(kind), free ? 1u : 0u, extent.GetDisk(), extent.GetBegin(), extent.GetEnd()};
        return true;
      }
      return false;
    case KeyKind::kGpt:
      if (const GptLocation* gpt = Detail::AsKind<GptLocation>(location)) {
        key = PlainFields(kind, free, *gpt, false);
        return true;
      }
      return false;
    case KeyKind::kApple:
      if (const ApplePTLocation* apple = Detail::AsKind<ApplePTLocation>(location)) {
        key = PlainFields(kind, free, *apple, false);
        return true;
      }
      return false;
    case KeyKind::kLdm:
      if (const LdmLocation* ldm = Detail::AsKind<LdmLocation>(location)) {
        key = {uint64_t(kind), free ? 1u : 0u};
        for (const auto& entry : ldm->GetExtentMap()) {
          key.push_back(entry.first);
          key.push_back(entry.second.start);
          key.push_back(entry.second.length);
          key.push_back(entry.second.diskId);
        }
        return true;
      }
      return false;
    case KeyKind::kRaw:
      if (const RawLocation* raw = Detail::AsKind<RawLocation>(location)) {
        key = {uint64_t(kind), free ? 1u : 0u, raw->GetDiskId().GetNumber()};
        return true;
      }
      return false;
    case KeyKind::kMd:
      if (const MDLocation* md = Detail::AsKind<MDLocation>(location)) {
        // Every member of each side is among the other's: the same set.
        std::set<std::tuple<uint64_t, uint64_t, uint32_t>> members;
        for (const MDLocation::Member& member : md->GetMembers())
          members.emplace(member.start, member.size, member.diskId);
        key = {uint64_t(kind), free ? 1u : 0u};
        for (const auto& member : members) {
          key.push_back(std::get<0>(member));
          key.push_back(std::get<1>(member));
          key.push_back(std::get<2>(member));
        }
        return true;
      }
      return false;
    case KeyKind::kMdLive:
      if (const MDLiveLocation* live = Detail::AsKind<MDLiveLocation>(location)) {
        key = {uint64_t(kind), free ? 1u : 0u, live->GetMajor(), live->GetMinor()};
        return true;
      }
      return false;
  }
  return false;
}

// The kind whose equality decides for `location`: decorations answer with
// what they wrap; a class derived from a kind may compare otherwise, so it
// has none. `never` for a location that equals nothing.
bool OwnKind(const Portion::Location& location, KeyKind& kind, bool& never) {
  const Portion::Location* inner = &location;
  while (typeid(*inner) == typeid(LocationDecorated)) inner = &static_cast<const LocationDecorated*>(inner)->GetInner();
  const std::type_info& type = typeid(*inner);
  never = type == typeid(MissingLocation);
  if (type == typeid(PlainLocation)) kind = KeyKind::kPlain;
  else if (type == typeid(MbrLocation)) kind = KeyKind::kMbr;
  else if (type == typeid(GptLocation)) kind = KeyKind::kGpt;
  else if (type == typeid(ApplePTLocation)) kind = KeyKind::kApple;
  else if (type == typeid(LdmLocation)) kind = KeyKind::kLdm;
  else if (type == typeid(RawLocation)) kind = KeyKind::kRaw;
  else if (type == typeid(MDLocation)) kind = KeyKind::kMd;
  else if (type == typeid(MDLiveLocation)) kind = KeyKind::kMdLive;
  else return false;
  return true;
}

}  // namespace

Driver::PortionIdMap PlainDriver::MatchPortions(const PortionMap& a, const PortionMap& b, bool differentOnly,
                                                const std::function<bool(const Portion&)>& only) {
  EntryList entries;
  entries.reserve(b.size());
  for (const auto& entry : b) entries.push_back(&entry);
  return MatchEntries(a, entries, differentOnly, only);
}

Driver::PortionIdMap PlainDriver::MatchEntries(const PortionMap& a, const EntryList& b, bool differentOnly,
                                               const std::function<bool(const Portion&)>& only) {
  // For each portion of b, the first of a (in id order) that is the same
  // portion. Bare MBR and GPT entries are found by key, every other known
  // kind by the fields its equality reads, so a layer of many portions is
  // matched in one pass; only a kind of its own is tried in turn.
  std::map<MatchKey, uint32_t> keyed;
  std::map<KindKey, std::vector<const PortionMap::value_type*>> byFields;
  std::set<KeyKind> kinds;
  std::vector<const PortionMap::value_type*> others;
  for (const auto& aEntry : a) {
    if (only && !only(aEntry.second)) continue;
    MatchKey key;
    KeyKind kind = KeyKind::kPlain;
    bool never = false;
    KindKey fields;
    if (OwnKey(aEntry.second, key)) {
      keyed.emplace(key, aEntry.first);
    } else if (OwnKind(aEntry.second.GetLocation(), kind, never)) {
      if (!FieldsAs(kind, aEntry.second.GetLocation(), aEntry.second.IsFree(), fields)) ThrowInternal(COMMON_LINE_TAG);
      byFields[fields].push_back(&aEntry);
      kinds.insert(kind);
    } else if (!never) {
      others.push_back(&aEntry);
    }
  }
  PortionIdMap result;
  for (const PortionMap::value_type* listed : b) {
    const PortionMap::value_type& bEntry = *listed;
    if (only && !only(bEntry.second)) continue;
    bool found = false;
    uint32_t first = 0;
    const auto take = [&](uint32_t id) {
      if (!found || id < first) first = id;
      found = true;
    };
    const Portion::Location& location = bEntry.second.GetLocation();
    if (const MbrLocation* mbr = Detail::AsKind<MbrLocation>(location)) {
      const auto hit = keyed.find(MbrKey(*mbr, bEntry.second.IsFree()));
      if (hit != keyed.end()) take(hit->second);
    }
    if (const GptLocation* gpt = Detail::AsKind<GptLocation>(location)) {
      const auto hit = keyed.find(GptKey(*gpt, bEntry.second.IsFree()));
      if (hit != keyed.end()) take(hit->second);
    }
    for (const KeyKind kind : kinds) {
      KindKey fields;
      if (!FieldsAs(kind, location, bEntry.second.IsFree(), fields)) continue;
      const auto hit = byFields.find(fields);
      if (hit == byFields.end()) continue;
      for (const PortionMap::value_type* candidate : hit->second) {
        if (found && candidate->first > first) break;
        if (!SamePortion(candidate->second, bEntry.second)) continue;
        take(candidate->first);
        break;
      }
    }
    for (const PortionMap::value_type* other : others) {
      if (found && other->first > first) break;
      if (!SamePortion(other->second, bEntry.second)) continue;
      take(other->first);
      break;
    }
    if (found && !(differentOnly && first == bEntry.first)) result[first] = bEntry.first;
  }
  return result;
}

Driver::PortionIdMap PlainDriver::KeepStoredIds(const std::function<void(uint32_t, uint32_t)>& moved,
                                                const std::function<bool(const Portion&)>& only) {
  if (storedDropped_) return PortionIdMap();
  FoldStoredDisks();
  return MoveToStoredIds(*stored_, moved, only);
}

Driver::PortionIdMap PlainDriver::MoveToStoredIds(const PortionMap& storedMap,
                                                  const std::function<void(uint32_t, uint32_t)>& moved,
                                                  const std::function<bool(const Portion&)>& only,
                                                  const EntryList* listed) {
  const PortionIdMap pairs =
      listed != nullptr ? MatchEntries(storedMap, *listed, true, only) : MatchPortions(storedMap, *current_, true, only);
  const uint32_t self = GetId().GetNumber();
  for (const auto& pair : pairs) {
    const uint32_t stored = pair.first;
    const uint32_t now = pair.second;
    const auto found = current_.find(now);
    if (found == current_.end() || storedMap.count(stored) == 0 || found->second.GetDriverId() != self ||
        current_.count(stored) != 0)
      continue;
    // The portion itself moves to the stored id: no copy of its location.
    PortionMap& current = MutableCurrentPortions();
    PortionMap::node_type node = current.extract(now);
    node.key() = stored;
    node.mapped().SetId(InternalID(stored));
    current.insert(std::move(node));
    if (moved) moved(stored, now);
  }
  return pairs;
}

void PlainDriver::MergeLowerLayer(const PortionMap& layer, bool dropMissing) {
  PortionMap fresh = layer;
  const PortionIdMap matches = MatchPortions(*lower_, fresh, false);
  PortionMap& lower = lower_.Mutable();
  for (auto it = lower.begin(); it != lower.end();) {
    const auto match = matches.find(it->first);
    if (match == matches.end()) {
      it = dropMissing ? lower.erase(it) : std::next(it);
      continue;
    }
    if (match->second == it->first) {
      ++it;
      continue;
    }
    if (dropMissing) {
      it = lower.erase(it);
      continue;
    }
    const auto source = fresh.find(match->second);
    if (source != fresh.end()) {
      Portion copy(source->second);
      copy.SetId(InternalID(it->first));
      it->second = copy;
      fresh.erase(source);
    }
    ++it;
  }
  for (const auto& entry : fresh) {
    if (lower.count(entry.first) == 0) lower.emplace(entry.first, entry.second);
  }
}

uint32_t PlainDriver::FindFreePortionInRange(uint32_t lowerKey, uint64_t start, uint64_t length) const {
  const uint64_t end = start + length;
  uint32_t found = 0;
  for (const auto& entry : current_) {
    Detector::DeepPsLocation<PlainLocation> detector;
    entry.second.AcceptLocation(detector);
    const PlainLocation* plain = detector.GetSeen();
    if (plain == nullptr) ThrowInvalidPointer(COMMON_LINE_TAG);
    if (plain->GetLowerLayerId() != lowerKey) continue;
    const uint64_t pstart = plain->GetStart();
    const uint64_t pend = pstart + plain->GetLength();
    const bool meets = Holds(pstart, pend, start) || HoldsInside(pstart, pend, end) ||
                       Holds(start, end, pstart) || HoldsInside(start, end, pend);
    if (!meets) continue;
    if (!entry.second.IsFree() || found != 0) ThrowInternal(COMMON_LINE_TAG);
    found = entry.first;
  }
  return found;
}

void PlainDriver::DecoratePortion(Portion& portion) {
  if (FindDecorated(portion) != nullptr) return;
  // The location's device, not the portion's own view: the view goes with
  // the portion object this one replaces.
  const WiseObject<SimpleDisk> device = portion.GetLocation().GetDisk().Lock();
  if (!device) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  std::unique_ptr<SimpleDiskDecorated> cache(new SimpleDiskDecorated(WeakObject<SimpleDisk>(device)));
  std::unique_ptr<Portion::Location> decorated(new LocationDecorated(portion.GetLocation(), cache));
  Portion replacement(portion.GetId(), portion.GetDriverId(), portion.GetFlag(), std::move(decorated));
  portion = replacement;
}

void PlainDriver::WriteCachedSector(Portion& portion, uint64_t sector, const void* data) {
  LocationDecorated* decorated = FindDecorated(portion);
  if (decorated == nullptr) ThrowInvalidPointer(COMMON_LINE_TAG);
  const WiseObject<SimpleDiskDecorated> cache = decorated->GetDecoratedDisk().Lock();
  if (!cache) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  cache->Stage(sector, data);
}

void PlainDriver::ClearCachedSector(Portion& portion, uint64_t sector) {
  const WiseObject<SimpleDisk> device = portion.GetLocation().GetDisk().Lock();
  if (!device) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  const std::vector<uint8_t> zeros(device->GetSectorSize(), 0);
  WriteCachedSector(portion, sector, zeros.data());
}

std::unique_ptr<Operations::DiskLocker> PlainDriver::LockerForPortion(uint32_t id) const {
  const WiseObject<ComputerImpl> computer = GetComputer().Lock();
  if (!computer) return nullptr;
  const DirectorImpl& director = computer->GetDirector();
  // A copy of this driver (a snapshot) answers to the same id.
  Driver* known = nullptr;
  try {
    known = director.LookupDriver(GetId().GetNumber());
  } catch (const Fdisk::Error&) {
  }
  if (known == nullptr) return nullptr;
  const DirectorImpl::DevicePortionMap maps = director.GetPortionsByDevice();
  const PortionLookup found = FindPortionById(maps, id);
  if (!found.second)
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound, Common::Msg(Fdisk::Messages::kPartitionNotFound));
  return Operations::DiskLocker::Create(*computer,
                                       Operations::HeldExtentDisks(*computer, found.first.GetLocation().GetExtents()));
}

Common::Error PlainDriver::FlushLowerPortion(uint32_t id, SimpleDiskDecorated& cache) {
  std::unique_ptr<Operations::DiskLocker> locker = LockerForPortion(id);
  if (!locker) return cache.WriteStaged();
  Operations::DiskLocker::Guard locked(*locker);
  return cache.WriteStaged();
}

Common::Error PlainDriver::Store() {
  Common::Error result;
  // A flush empties the caches it writes: a map still shared with a copy is
  // copied first, so the copy keeps the sectors it has staged.
  for (auto& entry : lower_.Mutable()) {
    LocationDecorated* decorated = FindDecorated(entry.second);
    if (decorated == nullptr) continue;
    const WiseObject<SimpleDiskDecorated> cache = decorated->GetDecoratedDisk().Lock();
    if (!cache) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
    if (cache->GetStagedCount() == 0) continue;
    result = FlushLowerPortion(entry.first, *cache);
    if (result.Failed()) break;
  }
  // After a failure the unwritten sectors stay cached and the driver stays
  // changed, so the next Store writes them instead of answering success.
  if (!result.Failed()) changed_ = false;
  return result;
}

Common::Error PlainDriver::Reset() {
  ++currentEdits_;
  current_.Clear();
  lower_.Clear();
  changed_ = false;
  return Common::Error();
}

}  // namespace PS
}  // namespace Fdisk
