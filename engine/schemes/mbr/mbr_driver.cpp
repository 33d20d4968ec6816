// The MBR driver's structure: construction and copies, the rebuild of its
// portions from the table sets (with the rules that keep ids stable), the
// disks it takes in and lets go, Store and the disk signatures.
#include "engine/schemes/mbr/mbr_driver.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/disk_locker.h"
#include "engine/schemes/detail/start_record_mover.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/mbr/fs_boot_sector.h"
#include "engine/schemes/mbr/mbr_driver_errors.h"
#include "engine/schemes/ps_driver_codes.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {

namespace {

using MbrDriverErrors::Make;
using MbrDriverErrors::Throw;
using MbrDriverErrors::ThrowMbr;

[[noreturn]] void ThrowInternal(uint64_t tag) { Throw(tag, Fdisk::Codes::kInternalError); }

// A whole-disk file system's boot sector reads as a table without entries
// (the formatters leave bytes 446-509 zero). A table stored there lands in
// the volume's boot code (on exFAT under its boot-region checksum) and its
// partition inside the volume, so it is refused before anything is written.
// Sector 0 as the disk holds it now decides: that is what the write would
// replace. A sector that cannot be read is left to the write to report.
void RefuseTableOverFileSystem(const Mbr::Partitions& set) {
  std::vector<uint8_t> sector(std::max<uint32_t>(set.GetSectorSize(), Mbr::kTableSectorSize));
  if (set.ReadSectors(0, sector.data(), 1).Failed()) return;
  if (!MbrDriver::IsBareFileSystem(sector.data())) return;
  const Common::Error reason = MbrDriverErrors::FileSystemBootSectorError(COMMON_LINE_TAG);
  Mbr::ThrowIoError(COMMON_LINE_TAG, Mbr::Codes::kMbrWriteFailed, reason);
}

const MbrLocation* SeenMbrLocation(const Portion& portion) {
  Detector::DeepPsLocation<MbrLocation> detector;
  portion.AcceptLocation(detector);
  return detector.GetSeen();
}

}  // namespace

bool MbrDriver::IsBareFileSystem(const uint8_t* sector) {
  if (Mbr::ProbeFileSystemBootSector(sector) == Mbr::FileSystemBootSector::kNone) return false;
  Mbr::TableImage table{};
  std::memcpy(table.data(), &sector[Mbr::kBootProgramSize], Mbr::kTableImageSize);
  for (uint32_t slot = 0; slot < Mbr::kSlotCount; ++slot)
    if (!Mbr::IsSlotFree(Mbr::GetEntry(table, slot))) return false;
  return true;
}

MbrDriver::MbrDriver() : store_(new StoreMbrLocation(&sets_, &SharedLowerPortions())) {}

MbrDriver::MbrDriver(const MbrDriver& other)
    : IdObject(other), PropertyObjectImpl(other), PlainDriver(other), starts_(other.starts_),
      store_(new StoreMbrLocation(&sets_, &SharedLowerPortions())) {
  // The tables read and write through the lower portions' devices: the
  // copy takes lower portions of its own (one a disk) to bind them to.
  (void)MutableLowerPortions();
  for (const auto& entry : other.sets_) {
    WiseObject<Mbr::Partitions> copy(new Mbr::Partitions(*entry.second));
    const auto lower = LowerPortions().find(entry.first);
    // The copy reads and writes through its own lower portion's device.
    copy->SetDisk(lower != LowerPortions().end() ? lower->second.GetDisk() : WeakObject<SimpleDisk>());
    sets_.emplace(entry.first, copy);
  }
}

MbrDriver::MbrDriver(const MbrDriver& other, uint32_t diskKey)
    : IdObject(other), PropertyObjectImpl(other),
      PlainDriver(other, diskKey),
      store_(new StoreMbrLocation(&sets_, &SharedLowerPortions())) {
  const auto starts = other.starts_.find(diskKey);
  if (starts != other.starts_.end()) starts_.insert(*starts);
  const auto set = other.sets_.find(diskKey);
  if (set == other.sets_.end()) return;
  WiseObject<Mbr::Partitions> copy(new Mbr::Partitions(*set->second));
  const auto lower = LowerPortions().find(diskKey);
  copy->SetDisk(lower != LowerPortions().end() ? lower->second.GetDisk() : WeakObject<SimpleDisk>());
  sets_.emplace(diskKey, copy);
}

std::unique_ptr<Driver> MbrDriver::CloneForPortion(uint32_t portion) const {
  // A derived driver copies itself its own way.
  if (typeid(*this) != typeid(MbrDriver)) return Clone();
  const auto found = CurrentPortions().find(portion);
  if (found == CurrentPortions().end() || found->second.GetDriverId() != GetId().GetNumber()) return Clone();
  Detector::DeepPsLocation<MbrLocation> detector;
  found->second.AcceptLocation(detector);
  const MbrLocation* mbr = detector.GetSeen();
  if (mbr == nullptr || sets_.count(mbr->GetLowerLayerId()) == 0) return Clone();
  return std::unique_ptr<Driver>(new MbrDriver(*this, mbr->GetLowerLayerId()));
}

MbrDriver::~MbrDriver() { store_.reset(); }

std::unique_ptr<Driver> MbrDriver::Clone() const { return std::unique_ptr<Driver>(new MbrDriver(*this)); }

Common::Error MbrDriver::Reset() {
  starts_.clear();
  sets_.clear();
  return PlainDriver::Reset();
}

uint32_t MbrDriver::GetDiskIdOf(uint32_t diskKey) const {
  const auto lower = LowerPortions().find(diskKey);
  if (lower == LowerPortions().end()) ThrowInternal(COMMON_LINE_TAG);
  const RawLocation* raw = FindRawLocation(lower->second.GetLocation());
  if (raw == nullptr) ThrowInternal(COMMON_LINE_TAG);
  return raw->GetDiskId().GetNumber();
}

Mbr::Partitions& MbrDriver::TableSetOf(uint32_t diskKey) {
  const auto it = sets_.find(diskKey);
  if (it == sets_.end()) ThrowMbr(COMMON_LINE_TAG, Fdisk::Codes::kDiskNotFound);
  return *it->second;
}

MbrLocation& MbrDriver::MbrLocationOf(uint32_t portion) {
  // Handed out writable: the layer is this driver's own first.
  PortionMap& current = MutableCurrentPortions();
  const auto it = current.find(portion);
  if (it == current.end()) ThrowMbr(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound);
  Detector::DeepPsLocation<MbrLocation> detector;
  it->second.AcceptLocation(detector);
  if (detector.Get() == nullptr) Throw(COMMON_LINE_TAG, MbrDriverErrors::kInvalidPointer);
  return *detector.Get();
}

// ---- Rebuild ----

Portion MbrDriver::MakePortion(uint32_t diskKey, const Mbr::Partitions& set, const Mbr::Entry& entry,
                               uint64_t length, uint32_t& mask, InternalID id) const {
  const Platform::DiskRange range(GetDiskIdOf(diskKey), entry.GetStart(), length, set.GetSectorSize());
  const WiseObject<SimpleDisk> device = set.GetDisk().Lock();
  if (!device) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  const Mbr::PartitionNumbers& numbers = entry.GetNumbers();
  std::unique_ptr<MbrLocation> location(new MbrLocation(
      range, diskKey, entry.GetCount(), entry.GetRelativeStart(), entry.GetType(), entry.IsInMbr() ? 1 : 0,
      set.GetDisk(), static_cast<uint32_t>(entry.GetSlot()), static_cast<uint32_t>(entry.GetHiddenMode()),
      entry.IsActive() ? 1 : 0, numbers[0], numbers[1], numbers[2]));
  if (entry.GetType() == 0x42) mask = Type::kLdm;
  if (entry.GetType() == 0xEE) mask = Type::kGpt;
  if (mask != 0) location->SetInnerTypes(mask);
  Portion portion(id, GetId().GetNumber(), entry.GetType() == 0 ? 1u : 0u, std::move(location));
  (void)portion.GetId();
  return portion;
}

void MbrDriver::DeriveDisk(uint32_t key, Mbr::Partitions& set, PortionMap& fresh,
                           std::map<uint64_t, uint32_t>& now) {
  const std::map<uint64_t, uint32_t>& old = starts_[key];
  const uint64_t last = set.GetLastSector();
  uint32_t mask = 0;
  for (const Mbr::Entry& listed : set.RefreshListing()) {
    const uint64_t length = std::min<uint64_t>(listed.GetCount(), last);
    Portion portion = MakePortion(key, set, listed, length, mask, InternalID());
    const auto known = old.find(listed.GetStart());
    if (known != old.end()) {
      bool keep = listed.IsUsed();
      if (!keep) {
        const auto current = CurrentPortions().find(known->second);
        keep = current != CurrentPortions().end() && current->second.IsFree() == portion.IsFree() &&
               current->second.GetLocation() == portion.GetLocation();
      }
      if (keep) portion.SetId(InternalID(known->second));
    }
    const uint32_t id = portion.GetId().GetNumber();
    fresh.insert_or_assign(id, std::move(portion));
    now[listed.GetStart()] = id;
  }
}

void MbrDriver::RebuildPortions() {
  PortionMap fresh;
  StartIndex freshStarts;
  for (auto& entry : sets_) DeriveDisk(entry.first, *entry.second, fresh, freshStarts[entry.first]);
  const uint32_t self = GetId().GetNumber();
  for (const auto& entry : CurrentPortions()) {
    if (entry.second.GetDriverId() != self) fresh.emplace(entry.first, entry.second);
  }
  SetCurrentPortions(std::move(fresh));
  starts_.swap(freshStarts);
  CreateStoreLocation();
}

void MbrDriver::RebuildDisk(uint32_t key) {
  const auto held = sets_.find(key);
  if (held == sets_.end()) return RebuildPortions();
  // A request on one disk changes that disk's table alone: the other
  // disks' portions stand as the last rebuild made them.
  PortionMap derived;
  std::map<uint64_t, uint32_t> now;
  DeriveDisk(key, *held->second, derived, now);
  const uint32_t self = GetId().GetNumber();
  PortionMap& layer = MutableCurrentPortions();
  for (auto it = layer.begin(); it != layer.end();) {
    const MbrLocation* location = it->second.GetDriverId() == self ? SeenMbrLocation(it->second) : nullptr;
    if (location != nullptr && location->GetLowerLayerId() == key)
      it = layer.erase(it);
    else
      ++it;
  }
  for (auto& entry : derived) layer.insert_or_assign(entry.first, std::move(entry.second));
  starts_[key].swap(now);
  CreateStoreLocation();
}

void MbrDriver::CreateStoreLocation() {
  // A portion moved back to its old id takes its start records along.
  Detail::StartRecordMover records(starts_);
  const PortionIdMap pairs =
      KeepStoredIds([&records](uint32_t stored, uint32_t now) { records.Move(stored, now); });
  for (const auto& pair : pairs) MoveKey(sets_, pair.second, pair.first);
  DropStoredPortions();
  store_.reset(new StoreMbrLocation(&sets_, &SharedLowerPortions()));
}

void MbrDriver::DropVanishedPortions() {
  const uint32_t self = GetId().GetNumber();
  PortionMap& current = MutableCurrentPortions();
  for (auto it = current.begin(); it != current.end();) {
    if (LowerPortions().count(it->first) == 0 && it->second.GetDriverId() != self)
      it = current.erase(it);
    else
      ++it;
  }
}

// ---- Finding disks ----

const PortionMap& MbrDriver::ProcessDisks(const PortionMap&, const PortionMap& candidates, bool reread) {
  SnapshotPortions();
  if (reread) (void)Reset();
  const Common::Error error = ScanDisks(candidates);
  if (error.Failed()) throw Fdisk::Error(error);
  return CurrentPortions();
}

Common::Error MbrDriver::ScanDisks(const PortionMap& layer) {
  MergeLowerLayer(layer, true);
  DropVanishedPortions();
  for (auto it = sets_.begin(); it != sets_.end();) {
    const auto lower = LowerPortions().find(it->first);
    if (lower == LowerPortions().end()) {
      // The disk has left the layer (unplugged between two refreshes): its
      // tables go with it rather than failing every later refresh.
      starts_.erase(it->first);
      it = sets_.erase(it);
      continue;
    }
    it->second->SetDisk(lower->second.GetDisk());
    ++it;
  }
  PortionMap& current = MutableCurrentPortions();
  for (const auto& entry : LowerPortions()) {
    if (FindRawLocation(entry.second.GetLocation()) == nullptr) {
      current.emplace(entry.first, entry.second);
      continue;
    }
    if (sets_.count(entry.first) != 0) continue;
    WiseObject<Mbr::Partitions> set(new Mbr::Partitions(entry.second.GetDisk()));
    if (set->Load().Failed()) {
      current.emplace(entry.first, entry.second);
      continue;
    }
    current.erase(entry.first);
    sets_.emplace(entry.first, set);
  }
  RebuildPortions();
  return Common::Error();
}


Common::Error MbrDriver::CreateScheme(DirectorImpl& director, const PortionMap&, const PortionMap&,
                                      const PortionMap& selected, NamedVars::VarContainer&) {
  // A failure leaves at once and the disks taken in so far stay taken in;
  // the director rebuilds its layers before the error reaches its caller.
  SetChanged(true);
  MergeLowerLayer(selected, false);
  for (const auto& entry : selected) {
    Driver* owner = director.GetDriver(entry.second.GetDriverId());
    if (owner == nullptr) ThrowInternal(COMMON_LINE_TAG);
    owner->SetSchemeType(entry.first, Type::kMbr);
    CreateEmptyTable(entry.first);
    MutableCurrentPortions().erase(entry.first);
  }
  RebuildPortions();
  return Common::Error();
}

void MbrDriver::CreateEmptyTable(uint32_t diskKey) {
  const auto lower = LowerPortions().find(diskKey);
  WiseObject<Mbr::Partitions> set(
      new Mbr::Partitions(lower != LowerPortions().end() ? lower->second.GetDisk() : WeakObject<SimpleDisk>()));
  set->Initialize();
  set->SetDiskSignature(NewUniqueSignature());
  sets_.emplace(diskKey, set);
}

Common::Error MbrDriver::RemoveScheme(DirectorImpl&, const PortionMap&, const PortionMap&,
                                      const PortionMap& selected, NamedVars::VarContainer&) {
  try {
    SetChanged(true);
    for (const auto& entry : selected) {
      const Common::Error error = RemoveTable(entry.first);
      if (error.Failed()) return error;
    }
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

Common::Error MbrDriver::RemoveTable(uint32_t diskKey) {
  const auto set = sets_.find(diskKey);
  if (set == sets_.end()) return Make(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound);
  for (const auto& entry : CurrentPortions()) {
    const MbrLocation* location = SeenMbrLocation(entry.second);
    if (location != nullptr && !entry.second.IsFree() && location->GetLowerLayerId() == diskKey)
      return Make(COMMON_LINE_TAG, PS::Codes::kNotEmptyDevice);
  }
  set->second->ClearBootSector();
  const uint32_t signature = set->second->GetDiskSignature();
  if (signature != 0) ReleaseSignature(signature);
  sets_.erase(set);
  starts_.erase(diskKey);
  PortionMap& portions = MutableLowerPortions();
  const auto lower = portions.find(diskKey);
  if (lower == portions.end())
    Throw(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound);
  DecoratePortion(lower->second);
  ClearCachedSector(lower->second, 0);
  RebuildPortions();
  return Common::Error();
}

// ---- Store and signatures ----

void MbrDriver::StoreDisk(uint32_t diskKey, Mbr::Partitions& set) {
  if (!set.IsModified()) return;
  RefuseTableOverFileSystem(set);
  // The disk is a lower-layer portion: the director's maps hold it, the
  // model's portions do not.
  std::unique_ptr<Operations::DiskLocker> locker = LockerForPortion(diskKey);
  if (!locker) {
    // A driver of no model computer (tools, tests) has nothing to lock.
    const Common::Error flushed = set.Flush();
    if (flushed.Failed()) throw flushed;
    return;
  }
  Operations::DiskLocker::Guard locked(*locker);
  const Common::Error flushed = set.Flush();
  if (flushed.Failed()) throw flushed;
}

Common::Error MbrDriver::Store() {
  try {
    for (auto& entry : sets_) StoreDisk(entry.first, *entry.second);
  } catch (const Common::Error& error) {
    return error;
  }
  return PlainDriver::Store();
}

Driver::DiskIdentifierMap MbrDriver::GetDiskIdentifiers(const std::list<uint32_t>& disks) const {
  const AskedDisks asked(disks);
  signatureCounts_.Clear();
  DiskIdentifierMap result;
  for (const auto& entry : sets_) {
    const uint32_t disk = GetDiskIdOf(entry.first);
    const uint32_t signature = entry.second->GetDiskSignature();
    if (signature != 0) signatureCounts_.Count(signature);
    if (!asked.Has(disk)) continue;
    result[disk] = signature == 0 ? std::string() : std::to_string(signature);
  }
  return result;
}

uint32_t MbrDriver::NewUniqueSignature() { return signatureCounts_.Issue(); }

void MbrDriver::ReleaseSignature(uint32_t signature) { signatureCounts_.Release(signature); }

Common::Error MbrDriver::RenewDiskIdentifiers(const std::set<uint32_t>& disks) {
  if (sets_.empty()) return disks.empty() ? Common::Error() : Make(COMMON_LINE_TAG, Fdisk::Codes::kInvalidParameter);
  size_t named = 0;
  try {
    for (auto& entry : sets_) {
      if (disks.count(GetDiskIdOf(entry.first)) == 0) continue;
      ++named;
      // Bytes 440-443 of a whole-disk file system's boot sector are its
      // boot code (and, on exFAT, under its boot-region checksum): a missing
      // or shared signature there is no reason to write into the volume.
      if (Mbr::ProbeFileSystemBootSector(entry.second->GetImage().data()) != Mbr::FileSystemBootSector::kNone)
        continue;
      // Written from a copy that replaces the table only once it is on
      // the disk: a failed write leaves the table showing the signature
      // the disk still carries.
      const uint32_t old = entry.second->GetDiskSignature();
      const uint32_t renewed = NewUniqueSignature();
      Mbr::Partitions copy(*entry.second);
      copy.SetDiskSignature(renewed);
      try {
        StoreDisk(entry.first, copy);
      } catch (...) {
        ReleaseSignature(renewed);
        throw;
      }
      entry.second->Swap(copy);
      if (old != 0) ReleaseSignature(old);
    }
  } catch (const Common::Error& error) {
    return error;
  }
  if (named != disks.size()) return Make(COMMON_LINE_TAG, Fdisk::Codes::kInvalidParameter);
  return Common::Error();
}

Common::Error MbrDriver::SetDiskIdentifier(InternalID disk, const std::string& identifier) {
  try {
    for (auto& entry : sets_) {
      if (GetDiskIdOf(entry.first) != disk.GetNumber()) continue;
      Mbr::Partitions copy(*entry.second);
      copy.SetDiskSignature(ParseDecimal(identifier));
      StoreDisk(entry.first, copy);
      entry.second->Swap(copy);
      break;
    }
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

PortionMap MbrDriver::StoreMbrLocation::GetPortions() const {
  PortionMap result;
  for (const auto& entry : *sets_) {
    const auto lower = lower_->find(entry.first);
    if (lower != lower_->end()) result.emplace(lower->first, lower->second);
  }
  return result;
}

MbrDriver::StoreMbrLocation::SectorMap MbrDriver::StoreMbrLocation::GetSectors() const {
  std::map<uint32_t, std::vector<uint64_t>> result;
  for (const auto& entry : *sets_) {
    if (lower_->count(entry.first) == 0) continue;
    std::vector<uint64_t>& sectors = result[entry.first];
    const Mbr::Partitions& set = *entry.second;
    uint32_t perTrack = 0;
    try {
      perTrack = set.GetGeometry().sector;
    } catch (const Common::Error&) {
      perTrack = 0;
    }
    for (const Mbr::Entry& e : set.Entries()) {
      const bool container = Mbr::IsContainerType(e.GetType()) || &e == &set.Entries().front();
      if (!container && e.GetStart() != 0) continue;
      sectors.push_back(e.GetStart());
      if (e.GetStart() == 0)
        for (uint64_t s = 1; s < perTrack; ++s) sectors.push_back(s);
    }
  }
  return result;
}

}  // namespace PS
}  // namespace Fdisk
