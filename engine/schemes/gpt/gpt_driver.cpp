// The GPT driver: construction and copies, the store context, Store and
// Reset, finding GPT disks in the MBR layer and rebuilding the layer with
// ids that stay put across rebuilds.
#include "engine/schemes/gpt/gpt_driver.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/disk_locker.h"
#include "engine/schemes/seen_location.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/ps_decorated_location.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {

namespace {

constexpr uint32_t kDuplicatedGuid = 0x108805;
constexpr char16_t kDuplicatedGuidText[] = u"A disk with a duplicated GPT GIUD has been found.";
constexpr char16_t kFreeSpaceName[] = u"Free space";

[[noreturn]] void ThrowInternal(uint64_t tag) {
  Error::Throw(tag, Fdisk::Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

const MbrLocation* SeenMbr(const Portion& portion) { return Detail::SeenLocation<MbrLocation>(portion); }
const GptLocation* SeenGpt(const Portion& portion) { return Detail::SeenLocation<GptLocation>(portion); }

// How the rebuild treats a portion of the layer.
enum class Kind { kOther, kProtective, kGptFree };

struct Classified {
  Kind kind = Kind::kOther;
  uint32_t lowerKey = 0;
  // The portion's GPT entry; null for any other kind.
  const GptLocation* gpt = nullptr;
};

// The unique GUID of a free-space entry, read once: the layer walks ask
// for it of every portion.
const Gpt::TypeGuid& kNoUnique = Gpt::NullGuid();

// Both kinds in one visit: the layer walks ask it of every portion.
class TableKindSeen : public LocationVisitor {
 public:
  using LocationVisitor::Visit;
  void Visit(const MbrLocation& location) override { mbr = &location; }
  void Visit(const GptLocation& location) override { gpt = &location; }
  void Visit(MbrLocation& location) override { mbr = &location; }
  void Visit(GptLocation& location) override { gpt = &location; }

  const MbrLocation* mbr = nullptr;
  const GptLocation* gpt = nullptr;
};

Classified Classify(const Portion& portion) {
  const Portion::Location& location = portion.GetLocation();
  const MbrLocation* mbr = nullptr;
  const GptLocation* gpt = nullptr;
  // Nearly every portion a walk meets is a plain GPT entry: that kind is
  // read without the visit.
  if (typeid(location) == typeid(GptLocation)) {
    gpt = static_cast<const GptLocation*>(&location);
  } else {
    TableKindSeen seen;
    portion.AcceptLocation(seen);
    mbr = seen.mbr;
    gpt = seen.gpt;
  }
  Classified result;
  if (mbr != nullptr) {
    result.lowerKey = mbr->GetLowerLayerId();
    if (mbr->GetPartitionType() == 0xEE) result.kind = Kind::kProtective;
  } else if (gpt != nullptr) {
    result.gpt = gpt;
    result.lowerKey = gpt->GetLowerLayerId();
    if (gpt->GetGuid() == kNoUnique) result.kind = Kind::kGptFree;
  }
  return result;
}

std::u16string NameOf(const Gpt::GptEntry& entry) {
  if (Gpt::IsFreeSpaceEntry(entry)) return kFreeSpaceName;
  const auto end = std::find(entry.name.begin(), entry.name.end(), u'\0');
  return std::u16string(entry.name.begin(), end);
}

// The write cache in front of a decorated portion's device; null for a
// portion without one.
SimpleDiskDecorated* CacheOf(Portion& portion) {
  Detector::RunTimeTypeLocation<LocationDecorated> detector;
  portion.GetLocation().AcceptRunTimeType(detector);
  if (detector.Get() == nullptr) return nullptr;
  const WiseObject<SimpleDiskDecorated> cache = detector.Get()->GetDecoratedDisk().Lock();
  if (!cache) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return cache.get();
}

// The disk key a stored portion is kept under: the lower key of an MBR or
// GPT entry.
uint32_t StoredDiskOf(const Portion& portion) { return Classify(portion).lowerKey; }

bool OnDisk(const Portion& portion, uint32_t lowerKey) {
  const GptLocation* gpt = SeenGpt(portion);
  return gpt != nullptr && gpt->GetLowerLayerId() == lowerKey;
}

}  // namespace

// ---- Used GUIDs ----

bool GptDriver::UsedGuids::Alone() {
  if (!shared_) shared_ = std::make_shared<std::set<GuidBytes>>();
  if (shared_.use_count() != 1) return false;
  for (const GuidBytes& guid : freed_) shared_->erase(guid);
  shared_->insert(taken_.begin(), taken_.end());
  freed_.clear();
  taken_.clear();
  return true;
}

size_t GptDriver::UsedGuids::count(const GuidBytes& guid) const {
  if (taken_.count(guid) != 0) return 1;
  return shared_ && shared_->count(guid) != 0 && freed_.count(guid) == 0 ? 1 : 0;
}

bool GptDriver::UsedGuids::insert(const GuidBytes& guid) {
  if (Alone()) return shared_->insert(guid).second;
  if (freed_.erase(guid) != 0) return true;
  return shared_->count(guid) == 0 && taken_.insert(guid).second;
}

bool GptDriver::UsedGuids::erase(const GuidBytes& guid) {
  if (Alone()) return shared_->erase(guid) != 0;
  if (taken_.erase(guid) != 0) return true;
  return shared_->count(guid) != 0 && freed_.insert(guid).second;
}

void GptDriver::UsedGuids::clear() noexcept {
  shared_.reset();
  taken_.clear();
  freed_.clear();
}

// ---- Construction ----

GptDriver::GptDriver() : store_(new StoreGptContext(&tables_, &SharedLowerPortions())) {}

GptDriver::GptDriver(const GptDriver& other)
    : IdObject(other), PropertyObjectImpl(other), PlainDriver(other), diskPortions_(other.diskPortions_),
      store_(new StoreGptContext(&tables_, &SharedLowerPortions())), usedGuids_(other.usedGuids_),
      settled_(other.settled_), touched_(other.touched_), diskIndex_(other.diskIndex_),
      diskIndexEdits_(other.diskIndexEdits_) {
  for (const auto& entry : other.tables_)
    tables_.emplace(entry.first, std::shared_ptr<Gpt::GptPartitions>(entry.second->Clone().release()));
  for (const auto& snapshot : other.snapshots_) snapshots_.push_back(std::shared_ptr<Driver>(snapshot->Clone()));
  BindTablesToDevices();
}

GptDriver::GptDriver(const GptDriver& other, uint32_t lowerKey)
    : IdObject(other), PropertyObjectImpl(other),
      // The disk index classifies as StoredDiskOf does.
      PlainDriver(other, lowerKey, &StoredDiskOf,
                  other.diskIndex_ != nullptr && other.diskIndexEdits_ == other.CurrentEdits() ? other.diskIndex_.get()
                                                                                              : nullptr),
      store_(new StoreGptContext(&tables_, &SharedLowerPortions())), usedGuids_(other.usedGuids_) {
  const auto disk = other.diskPortions_.find(lowerKey);
  if (disk != other.diskPortions_.end()) diskPortions_.insert(*disk);
  const auto table = other.tables_.find(lowerKey);
  if (table != other.tables_.end())
    tables_.emplace(lowerKey, std::shared_ptr<Gpt::GptPartitions>(table->second->Clone().release()));
  for (const auto& snapshot : other.snapshots_) snapshots_.push_back(std::shared_ptr<Driver>(snapshot->Clone()));
  BindTablesToDevices();
}

std::unique_ptr<Driver> GptDriver::CloneForPortion(uint32_t portion) const {
  // A derived driver copies itself its own way.
  if (typeid(*this) != typeid(GptDriver)) return Clone();
  const auto found = CurrentPortions().find(portion);
  const GptLocation* gpt = found == CurrentPortions().end() ? nullptr : SeenGpt(found->second);
  if (gpt == nullptr || tables_.count(gpt->GetLowerLayerId()) == 0 ||
      diskPortions_.count(gpt->GetLowerLayerId()) == 0)
    return Clone();
  return std::unique_ptr<Driver>(new GptDriver(*this, gpt->GetLowerLayerId()));
}

GptDriver::~GptDriver() {
  store_.reset();
  snapshots_.clear();
}

std::unique_ptr<Driver> GptDriver::Clone() const { return std::unique_ptr<Driver>(new GptDriver(*this)); }

GptDriver::GuidBytes GptDriver::BytesOf(const Common::Guid& guid) {
  GuidBytes bytes{};
  guid.ToBytes(bytes.data());
  return bytes;
}

uint32_t GptDriver::GetLowerDiskId(uint32_t lowerKey) const {
  const auto disk = diskPortions_.find(lowerKey);
  if (disk == diskPortions_.end()) ThrowInternal(COMMON_LINE_TAG);
  const RawLocation* raw = FindRawLocation(disk->second.GetLocation());
  if (raw == nullptr) ThrowInternal(COMMON_LINE_TAG);
  return raw->GetDiskId().GetNumber();
}

// ---- Store context ----

std::map<uint32_t, const Portion*> GptDriver::StoreGptContext::FirstMbrPortions() const {
  std::map<uint32_t, const Portion*> first;
  for (const auto& entry : *lower_) {
    const MbrLocation* mbr = SeenMbr(entry.second);
    if (mbr != nullptr) first.emplace(mbr->GetLowerLayerId(), &entry.second);
  }
  return first;
}

PortionMap GptDriver::StoreGptContext::GetPortions() const {
  const std::map<uint32_t, const Portion*> first = FirstMbrPortions();
  PortionMap result;
  for (const auto& entry : *tables_) {
    const auto found = first.find(entry.first);
    if (found == first.end()) ThrowInternal(COMMON_LINE_TAG);
    result.insert_or_assign(found->second->GetId().GetNumber(), *found->second);
  }
  return result;
}

GptDriver::StoreGptContext::SectorMap GptDriver::StoreGptContext::GetSectors() const {
  const std::map<uint32_t, const Portion*> first = FirstMbrPortions();
  std::map<uint32_t, std::vector<uint64_t>> result;
  for (const auto& entry : *tables_) {
    const auto found = first.find(entry.first);
    if (found == first.end()) continue;
    const Gpt::GptPartitions& table = *entry.second;
    const uint64_t count = table.GetArraySectorCount();
    std::vector<uint64_t>& sectors = result[found->second->GetId().GetNumber()];
    for (uint64_t i = 0; i < count; ++i) {
      sectors.push_back(table.GetHeaderLba() + i);
      sectors.push_back(table.GetAlternateLba() - i);
    }
  }
  return result;
}

// ---- Signatures ----

Driver::DiskIdentifierMap GptDriver::GetDiskIdentifiers(const std::list<uint32_t>& disks) const {
  const AskedDisks asked(disks);
  DiskIdentifierMap result;
  for (const auto& entry : tables_) {
    const uint32_t disk = GetLowerDiskId(entry.first);
    if (!asked.Has(disk)) continue;
    result[disk] = Common::Guid::ToString(entry.second->GetDiskGuid());
  }
  return result;
}

std::map<uint32_t, Gpt::CopyState> GptDriver::GetCopyStates() const {
  std::map<uint32_t, Gpt::CopyState> result;
  for (const auto& entry : tables_) {
    const Gpt::CopyState state = entry.second->GetCopyState();
    if (state != Gpt::CopyState::kAgree) result.emplace(GetLowerDiskId(entry.first), state);
  }
  return result;
}

Common::Error GptDriver::RenewDiskIdentifiers(const std::set<uint32_t>&) {
  return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

// ---- Reset and Store ----

Common::Error GptDriver::Reset() {
  settled_ = false;
  snapshots_.clear();
  tables_.clear();
  usedGuids_.clear();
  return PlainDriver::Reset();
}

void GptDriver::StoreTable(uint32_t lowerKey, Gpt::GptPartitions& table) {
  if (!table.IsModified()) return;
  // Locked: the disks beneath the table's lower portion (the raw disk, or
  // the protective MBR's portion and so its disk). A lower portion the
  // director's maps lack fails the table's store before it writes.
  std::unique_ptr<Operations::DiskLocker> locker = LockerForPortion(lowerKey);
  if (!locker) {
    table.Flush();
    return;
  }
  Operations::DiskLocker::Guard locked(*locker);
  table.Flush();
}

namespace {

// The director's driver `id`; null when it holds none (any more).
Driver* DriverIn(const DirectorImpl& director, uint32_t id) {
  try {
    return director.GetDriver(id);
  } catch (const Fdisk::Error&) {
    return nullptr;
  }
}

}  // namespace

void GptDriver::NoteDirector(DirectorImpl& director) {
  if (DriverIn(director, GetId().GetNumber()) == this) director_ = &director;
}

Common::Error GptDriver::Store() {
  // The protective MBRs go first: a GPT behind a protective MBR that failed
  // to reach the disk would not be found again, so that failure ends the
  // store like a failed table write. The snapshots stay for another try.
  for (const auto& snapshot : snapshots_) {
    // The copy is as old as the import: written as it is, it would take
    // back every MBR edit made since (a twin on the new GPT disk, a
    // partition on another disk). The live driver's present state holds
    // the protective partitions too.
    Driver* live = director_ != nullptr ? DriverIn(*director_, snapshot->GetId().GetNumber()) : nullptr;
    const Common::Error stored = live != nullptr ? live->Clone()->Store() : snapshot->Store();
    if (stored.Failed()) return stored;
  }
  snapshots_.clear();
  try {
    for (auto& entry : tables_) StoreTable(entry.first, *entry.second);
  } catch (const Common::Error& error) {
    return error;
  }
  // A released disk's cleared headers wait in its disk portion's cache.
  for (auto& entry : diskPortions_) {
    SimpleDiskDecorated* cache = CacheOf(entry.second);
    if (cache == nullptr || cache->GetStagedCount() == 0) continue;
    const Common::Error flushed = FlushLowerPortion(entry.first, *cache);
    if (flushed.Failed()) return flushed;
  }
  return PlainDriver::Store();
}

// ---- Finding disks and rebuilding ----

void GptDriver::DropVanishedTables() {
  for (auto it = tables_.begin(); it != tables_.end();) {
    if (diskPortions_.count(it->first) != 0) {
      ++it;
      continue;
    }
    // The disk has left the machine: its table and GUIDs go with it rather
    // than failing every later refresh.
    for (const Gpt::GptEntry& entry : it->second->GetEntries()) usedGuids_.erase(BytesOf(entry.unique));
    it = tables_.erase(it);
  }
}

namespace {
// The same ids with equal portions: a merge of `next` into `held` would
// change nothing.
bool SameLayer(const PortionMap& held, const PortionMap& next) {
  if (held.size() != next.size()) return false;
  for (auto a = held.begin(), b = next.begin(); a != held.end(); ++a, ++b)
    if (a->first != b->first || a->second.IsFree() != b->second.IsFree() ||
        a->second.GetDriverId() != b->second.GetDriverId() || !a->second.IsEqual(b->second))
      return false;
  return true;
}
}  // namespace

const PortionMap& GptDriver::ProcessDisks(const PortionMap& raw, const PortionMap& candidates, bool reread) {
  if (reread) (void)Reset();
  Gpt::Trace("Enter to process disks in Gpt Driver (id = %d)", static_cast<int>(GetId().GetNumber()));
  if (!reread && settled_ && SameLayer(LowerPortions(), candidates) && SameLayer(diskPortions_, raw)) {
    // Nothing beneath changed since the last pass: only the disks whose
    // tables requests changed are derived again.
    RederiveChangedDisks();
  } else {
    MergeLowerLayer(candidates, true);
    MergeDiskPortions(raw);
    DropVanishedTables();
    SetCurrentPortions(LowerPortions());
    BindTablesToDevices();
    const Common::Error rebuilt = Rebuild();
    if (rebuilt.Failed()) throw Fdisk::Error(rebuilt);
    // Made while the layer is new, so that copies share them.
    KeepDiskIndex(MakeDiskIndex());
    IndexStoredPortions(&StoredDiskOf);
  }
  settled_ = true;
  touched_.clear();
  Gpt::Trace("Exit from process disks in Gpt Driver (id = %d)", static_cast<int>(GetId().GetNumber()));
  return CurrentPortions();
}

void GptDriver::MergeDiskPortions(const PortionMap& raw) {
  PortionMap disks;
  for (const auto& entry : raw) {
    const auto known = diskPortions_.find(entry.first);
    if (known != diskPortions_.end() && known->second.IsEqual(entry.second))
      disks.emplace(entry.first, known->second);
    else
      disks.emplace(entry.first, entry.second);
  }
  diskPortions_.swap(disks);
}

void GptDriver::BindTablesToDevices() {
  for (auto& entry : tables_) {
    const auto disk = diskPortions_.find(entry.first);
    if (disk == diskPortions_.end()) ThrowInternal(COMMON_LINE_TAG);
    entry.second->SetDisk(disk->second.GetDisk().Lock());
  }
}

std::unique_ptr<GptLocation> GptDriver::MakeGptLocation(uint32_t lowerKey, const Gpt::GptPartitions& table,
                                                        const Gpt::GptEntry& entry,
                                                        const Portion::Location* companion) const {
  std::unique_ptr<GptLocation> location(new GptLocation(
      GetLowerDiskId(lowerKey), lowerKey, entry.start, Gpt::EntryLength(entry), entry.unique, entry.type,
      table.GetDiskGuid(), WeakObject<SimpleDisk>(table.GetDisk()), entry.attributes, NameOf(entry), companion));
  location->SetEntryNumber(entry.slot);
  return location;
}

Portion GptDriver::MakeGptPortion(uint32_t lowerKey, const Gpt::GptPartitions& table, const Gpt::GptEntry& entry,
                                  const Portion::Location* companion) const {
  Portion portion(InternalID(), GetId().GetNumber(), Gpt::IsFreeSpaceEntry(entry) ? 1u : 0u,
                  MakeGptLocation(lowerKey, table, entry, companion));
  (void)portion.GetId();
  return portion;
}

Common::Error GptDriver::AttachGpt(PortionMap& layer, uint32_t lowerKey, const MbrEntries& mbrEntries) {
  auto held = tables_.find(lowerKey);
  if (held == tables_.end()) {
    const auto disk = diskPortions_.find(lowerKey);
    if (disk == diskPortions_.end())
      Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
    std::shared_ptr<Gpt::GptPartitions> table(new Gpt::GptPartitions(disk->second.GetDisk().Lock()));
    const Common::Error loaded = table->Load();
    if (loaded.Failed()) return loaded;
    std::vector<GuidBytes> added;
    for (const Gpt::GptEntry& entry : table->GetEntries()) {
      const GuidBytes bytes = BytesOf(entry.unique);
      if (!usedGuids_.insert(bytes)) {
        for (const GuidBytes& undo : added) usedGuids_.erase(undo);
        return Common::Error(COMMON_LINE_TAG, kDuplicatedGuid, kDuplicatedGuidText);
      }
      added.push_back(bytes);
    }
    held = tables_.emplace(lowerKey, table).first;
  }
  const Gpt::GptPartitions& table = *held->second;
  for (const Gpt::GptEntry& record : table.GetLayout()) {
    const uint64_t length = Gpt::EntryLength(record);
    const auto twin = mbrEntries.find(std::make_pair(record.start, length));
    const Portion::Location* companion = twin == mbrEntries.end() ? nullptr : twin->second;
    // Made in its place in the layer, under an id of its own drawn as
    // MakeGptPortion draws it: the partition is not copied on its way in.
    std::unique_ptr<GptLocation> location = MakeGptLocation(lowerKey, table, record, companion);
    const InternalID id = NewInternalID();
    layer.erase(id.GetNumber());
    layer.try_emplace(id.GetNumber(), id, GetId().GetNumber(), Gpt::IsFreeSpaceEntry(record) ? 1u : 0u,
                      std::move(location));
  }
  return Common::Error();
}

Common::Error GptDriver::Rebuild() {
  settled_ = false;
  PortionMap fresh;
  std::set<uint32_t> attached;
  std::set<uint32_t> protectiveSeen;
  std::set<uint32_t> freeSeen;
  // The layer's own free portions by disk: the free spaces derived below
  // take over the ids of those at the same place.
  std::map<uint32_t, SpareFree> spareFree;
  const uint32_t self = GetId().GetNumber();
  // The MBR entries beneath by disk, start and length, the first in id
  // order kept, so that each GPT entry finds its hybrid twin without a walk
  // of every disk.
  std::map<uint32_t, MbrEntries> mbrEntries;
  for (const auto& lower : LowerPortions())
    if (const MbrLocation* mbr = SeenMbr(lower.second))
      mbrEntries[mbr->GetLowerLayerId()].emplace(std::make_pair(mbr->GetStart(), mbr->GetLength()), mbr);
  const MbrEntries noEntries;

  for (const auto& entry : CurrentPortions()) {
    const Classified c = Classify(entry.second);
    if (c.lowerKey != 0 && attached.count(c.lowerKey) != 0) continue;
    switch (c.kind) {
      case Kind::kProtective: {
        if (!protectiveSeen.insert(c.lowerKey).second) break;
        const auto onDisk = mbrEntries.find(c.lowerKey);
        if (AttachGpt(fresh, c.lowerKey, onDisk == mbrEntries.end() ? noEntries : onDisk->second).Failed()) {
          // Not taken as GPT: the disk stays an MBR disk with a 0xEE entry.
          fresh.insert_or_assign(entry.first, entry.second);
          protectiveSeen.erase(c.lowerKey);
        } else {
          attached.insert(c.lowerKey);
        }
        break;
      }
      case Kind::kGptFree:
        if (entry.second.GetDriverId() == self) {
          freeSeen.insert(c.lowerKey);
          const GptLocation* gpt = SeenGpt(entry.second);
          spareFree[c.lowerKey][std::make_pair(gpt->GetStart(), gpt->GetLength())].push_back(&entry.second);
          break;
        }
        fresh.insert_or_assign(entry.first, entry.second);
        break;
      case Kind::kOther:
        fresh.insert_or_assign(entry.first, entry.second);
        break;
    }
  }

  // The ordinary MBR partitions of a GPT disk (a hybrid MBR) leave the
  // layer: each takes out the first MBR portion of its disk left in it.
  std::map<uint32_t, std::vector<PortionMap::iterator>> mbrOnDisk;
  std::map<uint32_t, size_t> mbrTaken;
  bool mbrListed = false;
  for (const auto& entry : CurrentPortions()) {
    const Classified c = Classify(entry.second);
    if (SeenMbr(entry.second) == nullptr || c.kind == Kind::kProtective) continue;
    if (protectiveSeen.count(c.lowerKey) == 0 && freeSeen.count(c.lowerKey) == 0) continue;
    if (!mbrListed) {
      for (auto it = fresh.begin(); it != fresh.end(); ++it)
        if (const MbrLocation* mbr = SeenMbr(it->second)) mbrOnDisk[mbr->GetLowerLayerId()].push_back(it);
      mbrListed = true;
    }
    const auto listed = mbrOnDisk.find(c.lowerKey);
    size_t& taken = mbrTaken[c.lowerKey];
    if (listed == mbrOnDisk.end() || taken == listed->second.size()) continue;
    fresh.erase(listed->second[taken++]);
  }

  // The GPT portions of the layer by disk, so that each table looks only at
  // its own disk's.
  std::map<uint32_t, std::vector<PortionMap::iterator>> onDisk;
  for (auto it = fresh.begin(); it != fresh.end(); ++it)
    if (const GptLocation* gpt = SeenGpt(it->second)) onDisk[gpt->GetLowerLayerId()].push_back(it);

  const SpareFree noSpare;
  for (const auto& entry : tables_) {
    const auto spare = spareFree.find(entry.first);
    FollowTable(fresh, entry.first, *entry.second, onDisk[entry.first],
                spare == spareFree.end() ? noSpare : spare->second);
  }

  SetCurrentPortions(std::move(fresh));
  CreateStoreLocation();
  return Common::Error();
}

void GptDriver::FollowTable(PortionMap& layer, uint32_t key, const Gpt::GptPartitions& table,
                            std::vector<PortionMap::iterator>& mine, const SpareFree& spare) const {
  // The disk's free portions by start and length: an equal location has
  // both, so a free record looks only at those, not at every portion of a
  // disk of many gaps.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<PortionMap::iterator>> freeHeld;
  const auto noteFree = [&freeHeld, key](PortionMap::iterator it) {
    if (!it->second.IsFree() || !OnDisk(it->second, key)) return;
    const GptLocation* gpt = SeenGpt(it->second);
    freeHeld[std::make_pair(gpt->GetStart(), gpt->GetLength())].push_back(it);
  };
  for (const auto& it : mine) noteFree(it);
  // Free spaces are always derived afresh; an equal one already in the
  // layer keeps its portion, else an equal one of the spare ones comes back
  // under its id, so a disk the request did not touch keeps its ids.
  for (const Gpt::GptEntry& record : table.GetLayout()) {
    if (!Gpt::IsFreeSpaceEntry(record)) continue;
    const std::pair<uint64_t, uint64_t> place(record.start, Gpt::EntryLength(record));
    const std::unique_ptr<GptLocation> made = MakeGptLocation(key, table, record, nullptr);
    const auto equal = [&made](const Portion& held) { return held.GetLocation() == *made; };
    const auto same = freeHeld.find(place);
    if (same != freeHeld.end() &&
        std::any_of(same->second.begin(), same->second.end(),
                    [&equal](PortionMap::iterator held) { return equal(held->second); }))
      continue;
    const Portion* reused = nullptr;
    const auto back = spare.find(place);
    if (back != spare.end())
      for (const Portion* held : back->second)
        if (layer.count(held->GetId().GetNumber()) == 0 && equal(*held)) {
          reused = held;
          break;
        }
    if (reused != nullptr) {
      mine.push_back(layer.insert_or_assign(reused->GetId().GetNumber(), *reused).first);
    } else {
      const Portion portion = MakeGptPortion(key, table, record, nullptr);
      mine.push_back(layer.insert_or_assign(portion.GetId().GetNumber(), portion).first);
    }
    noteFree(mine.back());
  }
  if (table.GetEntries().empty()) return;
  // A partition whose entry moved, changed size or took another place in
  // the array follows it, keeping its id. The entries are looked up by unique GUID through one index.
  std::map<GuidBytes, const Gpt::GptEntry*> byGuid;
  for (const auto& it : mine) {
    auto& held = *it;
    if (held.second.IsFree()) continue;
    const GptLocation* gpt = SeenGpt(held.second);
    if (gpt == nullptr || gpt->GetLowerLayerId() != key) continue;
    if (byGuid.empty())
      for (const Gpt::GptEntry& entry : table.GetEntries()) byGuid.emplace(BytesOf(entry.unique), &entry);
    const auto found = byGuid.find(BytesOf(gpt->GetGuid()));
    if (found == byGuid.end()) continue;
    const Gpt::GptEntry* record = found->second;
    if (record->start == gpt->GetStart() && Gpt::EntryLength(*record) == gpt->GetLength() &&
        record->slot == gpt->GetEntryNumber())
      continue;
    Portion moved = MakeGptPortion(key, table, *record, nullptr);
    moved.SetId(InternalID(held.first));
    held.second = moved;
  }
}

namespace {

using Entry = PortionMap::value_type;

// Sorts a list that is mostly in order already, as a disk's portions in id
// order mostly are by place (a request's new portion takes the next id):
// the ascending run stays, the few out of step are sorted apart and merged
// back, so the usual case costs one walk. The outcome is std::sort's for a
// list whose elements all differ.
template <class T>
void SortMostlySorted(std::vector<T>& items) {
  if (std::is_sorted(items.begin(), items.end())) return;
  std::vector<T> run;
  std::vector<T> apart;
  run.reserve(items.size());
  for (T& item : items) {
    if (run.empty() || !(item < run.back())) {
      run.push_back(std::move(item));
    } else if (run.size() >= 2 && !(item < run[run.size() - 2])) {
      // One out of step above: it leaves the run instead of all after it.
      apart.push_back(std::move(run.back()));
      run.back() = std::move(item);
    } else {
      apart.push_back(std::move(item));
    }
  }
  std::sort(apart.begin(), apart.end());
  items.clear();
  std::merge(std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()),
             std::make_move_iterator(apart.begin()), std::make_move_iterator(apart.end()),
             std::back_inserter(items));
}

// A GPT entry of exactly that kind, without a hybrid twin: the only kind a
// disk's portions are followed over locally. A stored portion the same
// record as such a one is such a one too.
bool PlainGptEntry(const Portion& portion) {
  const Portion::Location& location = portion.GetLocation();
  return typeid(location) == typeid(GptLocation) && !static_cast<const GptLocation&>(location).HasCompanion();
}

// The portion a fresh derivation makes of `record`, field by field.
bool DerivedAs(const Portion& portion, const GptLocation& gpt, uint32_t self, uint32_t diskId, uint32_t key,
               const Gpt::GptPartitions& table, const Gpt::GptEntry& record) {
  return portion.GetDriverId() == self && portion.GetFlag() == (Gpt::IsFreeSpaceEntry(record) ? 1u : 0u) &&
         portion.GetViewMode() == Portion::kViewFull && PlainGptEntry(portion) && gpt.GetDiskId() == diskId &&
         gpt.GetLowerLayerId() == key && gpt.GetStart() == record.start &&
         gpt.GetLength() == Gpt::EntryLength(record) && gpt.GetGuid() == record.unique &&
         gpt.GetTypeGuid() == record.type && gpt.GetThirdGuid() == table.GetDiskGuid() &&
         gpt.GetAttributes() == record.attributes && gpt.GetName() == NameOf(record) &&
         gpt.GetEntryNumber() == record.slot;
}

}  // namespace

bool GptDriver::ChangedDisksStand(const std::set<uint32_t>& keys) const {
  for (const uint32_t key : touched_)
    if (keys.count(key) == 0) return false;
  const uint32_t self = GetId().GetNumber();
  using Place = std::pair<uint64_t, uint64_t>;
  struct Held {
    Place place;
    const Entry* entry;
    const GptLocation* gpt;
    bool operator<(const Held& other) const { return place < other.place; }
  };
  // Per disk its GPT portions in id order and by place.
  DiskEntries onDisk;
  for (const uint32_t key : keys) onDisk[key];
  std::map<uint32_t, std::vector<Held>> byPlace;
  const auto note = [&](const Entry& entry) {
    const Classified c = Classify(entry.second);
    if (c.gpt == nullptr || keys.count(c.lowerKey) == 0) return true;
    if (entry.second.GetDriverId() != self) return false;
    onDisk[c.lowerKey].push_back(&entry);
    byPlace[c.lowerKey].push_back(Held{Place(c.gpt->GetStart(), c.gpt->GetLength()), &entry, c.gpt});
    return true;
  };
  const PortionMap& layer = CurrentPortions();
  size_t indexed = 0;
  const bool useIndex = diskIndex_ != nullptr && diskIndexEdits_ == CurrentEdits();
  if (useIndex)
    for (const uint32_t key : keys) {
      const auto listed = diskIndex_->find(key);
      if (listed != diskIndex_->end()) indexed += listed->second.size();
    }
  // Looked up one by one only where that saves most of the walk.
  if (useIndex && 2 * indexed < layer.size()) {
    // The disks' own portions, each disk's in id order, as the walk below
    // lists them.
    for (const uint32_t key : keys) {
      const auto listed = diskIndex_->find(key);
      if (listed == diskIndex_->end()) continue;
      for (const uint32_t id : listed->second) {
        const auto entry = layer.find(id);
        if (entry == layer.end() || IndexedDiskOf(entry->second) != key) return false;
        if (!note(*entry)) return false;
      }
    }
  } else {
    for (const Entry& entry : layer)
      if (!note(entry)) return false;
  }
  // A record with an MBR entry at its place gets a twin: left to the
  // derivation.
  std::map<uint32_t, std::set<Place>> mbrPlaces;
  for (const auto& lower : LowerPortions())
    if (const MbrLocation* mbr = SeenMbr(lower.second))
      if (keys.count(mbr->GetLowerLayerId()) != 0)
        mbrPlaces[mbr->GetLowerLayerId()].emplace(mbr->GetStart(), mbr->GetLength());
  for (const uint32_t key : keys) {
    const Gpt::GptPartitions& table = *tables_.at(key);
    const std::vector<Gpt::GptEntry> layout = table.GetLayout();
    std::vector<Held>& held = byPlace[key];
    if (held.size() != layout.size()) return false;
    std::vector<std::pair<Place, const Gpt::GptEntry*>> records;
    for (const Gpt::GptEntry& record : layout) records.emplace_back(Place(record.start, Gpt::EntryLength(record)), &record);
    SortMostlySorted(records);
    SortMostlySorted(held);
    const std::set<Place>& twins = mbrPlaces[key];
    const uint32_t diskId = GetLowerDiskId(key);
    for (size_t i = 0; i < records.size(); ++i) {
      // Two records at one place: which portion keeps which id is the
      // matching's to say.
      if (i > 0 && records[i - 1].first == records[i].first) return false;
      if (twins.count(records[i].first) != 0) return false;
      if (!DerivedAs(held[i].entry->second, *held[i].gpt, self, diskId, key, table, *records[i].second)) return false;
    }
  }
  return StoredStandFor(onDisk, &StoredDiskOf);
}

void GptDriver::RederiveChangedDisks() {
  std::set<uint32_t> keys;
  for (const auto& entry : tables_)
    if (entry.second->IsModified() || touched_.count(entry.first) != 0) keys.insert(entry.first);
  if (keys.empty()) return;
  // A request that left its disk's portions as the table makes them (a
  // delete, a create) needs nothing more.
  if (ChangedDisksStand(keys)) return;
  // As the full pass attaches those disks: every portion made afresh from
  // the table, each with its hybrid twin; the store ids put back the ids
  // of those that did not change. One walk of the layer and one of the
  // lower layer serve every such disk; the GPT portions of those disks that
  // stay are noted on the way, the new ones as they go in.
  const uint32_t self = GetId().GetNumber();
  PortionMap& layer = MutableCurrentPortions();
  std::map<uint32_t, std::vector<PortionMap::iterator>> onDisk;
  for (auto it = layer.begin(); it != layer.end();) {
    const Classified c = Classify(it->second);
    if (c.gpt == nullptr || keys.count(c.lowerKey) == 0) {
      ++it;
    } else if (it->second.GetDriverId() == self) {
      it = layer.erase(it);
    } else {
      onDisk[c.lowerKey].push_back(it);
      ++it;
    }
  }
  std::map<uint32_t, MbrEntries> mbrEntries;
  for (const auto& lower : LowerPortions())
    if (const MbrLocation* mbr = SeenMbr(lower.second))
      if (keys.count(mbr->GetLowerLayerId()) != 0)
        mbrEntries[mbr->GetLowerLayerId()].emplace(std::make_pair(mbr->GetStart(), mbr->GetLength()), mbr);
  for (const uint32_t key : keys) {
    PortionMap attached;
    const Common::Error made = AttachGpt(attached, key, mbrEntries[key]);
    if (made.Failed()) throw Fdisk::Error(made);
    std::vector<PortionMap::iterator>& mine = onDisk[key];
    for (auto& entry : attached) mine.push_back(layer.insert_or_assign(entry.first, std::move(entry.second)).first);
  }
  // In layer order, each once, as a walk of the layer would list them.
  for (auto& disk : onDisk) {
    std::vector<PortionMap::iterator>& mine = disk.second;
    const auto byId = [](PortionMap::iterator a, PortionMap::iterator b) { return a->first < b->first; };
    std::sort(mine.begin(), mine.end(), byId);
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
  }
  const SpareFree noSpare;
  for (const uint32_t key : keys) FollowTable(layer, key, *tables_.at(key), onDisk[key], noSpare);
  CreateStoreLocation(keys);
}

Common::Error GptDriver::RebuildDisk(uint32_t key) {
  touched_.insert(key);
  const auto held = tables_.find(key);
  if (held == tables_.end()) return Rebuild();
  const std::set<uint32_t> keys{key};
  FollowDisk(key, *held->second, PortionsOnDisks(keys)[key]);
  CreateStoreLocation(keys);
  return Common::Error();
}

uint32_t GptDriver::IndexedDiskOf(const Portion& portion) { return Classify(portion).lowerKey; }

GptDriver::DiskIndex GptDriver::MakeDiskIndex() const {
  DiskIndex index;
  for (const Entry& entry : CurrentPortions()) index[IndexedDiskOf(entry.second)].push_back(entry.first);
  return index;
}

GptDriver::DiskIndex GptDriver::TakeDiskIndex() {
  std::shared_ptr<const DiskIndex> held = std::move(diskIndex_);
  diskIndex_.reset();
  if (held == nullptr || diskIndexEdits_ != CurrentEdits()) {
    NoteLookupSteps(CurrentPortions().size());
    return MakeDiskIndex();
  }
  return *held;
}

void GptDriver::KeepDiskIndex(DiskIndex index) {
  diskIndex_ = std::make_shared<const DiskIndex>(std::move(index));
  diskIndexEdits_ = CurrentEdits();
}

bool GptDriver::FollowDelete(uint32_t key, uint64_t start, uint64_t length, uint32_t gone, DiskIndex& index) {
  // The store is taken for this disk alone only when no other waits.
  for (const uint32_t touched : touched_)
    if (touched != key) return false;
  const auto held = tables_.find(key);
  if (held == tables_.end() || length == 0 || start + length < start) return false;
  const Gpt::GptPartitions& table = *held->second;
  const uint32_t self = GetId().GetNumber();
  using Place = std::pair<uint64_t, uint64_t>;
  using Used = std::pair<Place, GuidBytes>;
  PortionMap& layer = MutableCurrentPortions();
  std::vector<uint32_t>& indexed = index[key];
  NoteLookupSteps(indexed.size());
  // The disk's portions: all of them GPT entries of this driver, as a
  // rebuild leaves them; the free ones beside the partition noted.
  std::vector<Place> freeHeld;
  std::vector<Used> usedHeld;
  std::vector<PortionMap::iterator> disk;
  PortionMap::iterator before = layer.end();
  PortionMap::iterator after = layer.end();
  for (const uint32_t id : indexed) {
    const auto it = layer.find(id);
    if (it == layer.end()) return false;
    const Classified c = Classify(it->second);
    if (c.lowerKey != key) return false;
    if (c.gpt == nullptr || it->second.GetDriverId() != self) return false;
    disk.push_back(it);
    const Place place(c.gpt->GetStart(), c.gpt->GetLength());
    if (!it->second.IsFree()) {
      usedHeld.emplace_back(place, BytesOf(c.gpt->GetGuid()));
      continue;
    }
    if (c.kind != Kind::kGptFree) return false;
    if (place.second != 0 && place.first + place.second == start) before = it;
    if (place.first == start + length) after = it;
    freeHeld.push_back(place);
  }
  // What a rebuild would leave: the same partitions, the free spaces beside
  // the deleted one merged with its range, the others as they are.
  const uint64_t first = before != layer.end() ? SeenGpt(before->second)->GetStart() : start;
  const uint64_t end = after != layer.end() ? start + length + SeenGpt(after->second)->GetLength() : start + length;
  if (end < start + length) return false;
  const Place merged(first, end - first);
  std::vector<Place> freeWanted;
  for (const Place& place : freeHeld)
    if ((before == layer.end() || place != Place(first, start - first)) &&
        (after == layer.end() || place != Place(start + length, end - start - length)))
      freeWanted.push_back(place);
  freeWanted.push_back(merged);
  std::vector<Place> freeNow;
  std::vector<Used> usedNow;
  const Gpt::GptEntry* record = nullptr;
  const std::vector<Gpt::GptEntry> layout = table.GetLayout();
  for (const Gpt::GptEntry& entry : layout) {
    const Place place(entry.start, Gpt::EntryLength(entry));
    if (!Gpt::IsFreeSpaceEntry(entry)) {
      usedNow.emplace_back(place, BytesOf(entry.unique));
      continue;
    }
    freeNow.push_back(place);
    if (place == merged) record = &entry;
  }
  for (std::vector<Place>* places : {&freeHeld, &freeWanted, &freeNow}) SortMostlySorted(*places);
  SortMostlySorted(usedHeld);
  SortMostlySorted(usedNow);
  // Two free spaces at one place would leave the choice of ids to the
  // rebuild.
  if (std::adjacent_find(freeHeld.begin(), freeHeld.end()) != freeHeld.end() || freeWanted != freeNow ||
      usedHeld != usedNow || record == nullptr)
    return false;

  const Portion portion = MakeGptPortion(key, table, *record, nullptr);
  std::set<uint32_t> left{gone};
  for (const PortionMap::iterator side : {before, after})
    if (side != layer.end()) left.insert(side->first);
  std::vector<PortionMap::iterator> kept;
  for (const PortionMap::iterator it : disk)
    if (left.count(it->first) == 0) kept.push_back(it);
  const uint32_t placedId = portion.GetId().GetNumber();
  // A new id, as a new portion takes: else the index is made again later.
  const bool fresh = layer.count(placedId) == 0 || left.count(placedId) != 0;
  for (const uint32_t id : left) layer.erase(id);
  const PortionMap::iterator placed = layer.insert_or_assign(placedId, portion).first;
  kept.insert(std::upper_bound(kept.begin(), kept.end(), placed,
                               [](PortionMap::iterator a, PortionMap::iterator b) { return a->first < b->first; }),
              placed);
  if (fresh) {
    indexed.clear();
    for (const PortionMap::iterator it : kept) indexed.push_back(it->first);
    KeepDiskIndex(std::move(index));
  }
  std::vector<const Entry*> now;
  bool plain = true;
  for (const PortionMap::iterator it : kept) {
    now.push_back(&*it);
    plain = plain && PlainGptEntry(it->second);
  }
  if (!plain || !FollowStoredOn(key, &StoredDiskOf, now, left, {placed->first}))
    CreateStoreLocation(std::set<uint32_t>{key});
  return true;
}

GptDriver::DiskPortions GptDriver::PortionsOnDisks(const std::set<uint32_t>& lowerKeys) {
  DiskPortions found;
  PortionMap& layer = MutableCurrentPortions();
  NoteLookupSteps(layer.size());
  for (auto it = layer.begin(); it != layer.end(); ++it) {
    const Classified c = Classify(it->second);
    if (c.gpt != nullptr && lowerKeys.count(c.lowerKey) != 0) found[c.lowerKey].push_back(it);
  }
  return found;
}

void GptDriver::FollowDisk(uint32_t key, const Gpt::GptPartitions& table,
                           const std::vector<PortionMap::iterator>& held) {
  // After a full rebuild the layer holds every GPT disk's portions and no
  // protective or hybrid entry of them, so a request on one disk leaves the
  // other disks as they are: only this disk's portions are looked at. Its
  // own free portions leave the layer and come back where they still fit.
  const uint32_t self = GetId().GetNumber();
  PortionMap& layer = MutableCurrentPortions();
  PortionMap taken;
  std::vector<PortionMap::iterator> mine;
  for (const PortionMap::iterator it : held) {
    if (Classify(it->second).kind == Kind::kGptFree && it->second.GetDriverId() == self) {
      taken.insert(layer.extract(it));
      continue;
    }
    mine.push_back(it);
  }
  SpareFree spare;
  for (const auto& entry : taken) {
    const GptLocation* gpt = SeenGpt(entry.second);
    spare[std::make_pair(gpt->GetStart(), gpt->GetLength())].push_back(&entry.second);
  }
  FollowTable(layer, key, table, mine, spare);
}

void GptDriver::CreateStoreLocation(const std::set<uint32_t>& lowerKeys) {
  // Every match key holds the disk: the other disks' portions stand under
  // their stored ids already. The match and the snapshot each walk the
  // layer; the stored portions of the other disks are left alone.
  NoteLookupSteps(2 * CurrentPortions().size());
  // Every disk a request changed since the last pass is taken again, so
  // that no disk's stored portions lag behind its current ones.
  std::set<uint32_t> taken(lowerKeys);
  taken.insert(touched_.begin(), touched_.end());
  const PortionIdMap pairs = KeepStoredIdsAndSnapshotOn(lowerKeys, taken, &StoredDiskOf);
  for (const auto& pair : pairs) MoveKey(tables_, pair.second, pair.first);
  if (!pairs.empty()) store_.reset(new StoreGptContext(&tables_, &SharedLowerPortions()));
}

void GptDriver::CreateStoreLocation() {
  const PortionIdMap pairs = KeepStoredIds();
  for (const auto& pair : pairs) MoveKey(tables_, pair.second, pair.first);
  if (!pairs.empty()) store_.reset(new StoreGptContext(&tables_, &SharedLowerPortions()));
  SnapshotPortions();
}

}  // namespace PS
}  // namespace Fdisk
