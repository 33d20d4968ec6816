// The Apple driver's structure: construction and copies, the detection pass
// over the lower layer, the rebuild of its portions from the maps with the
// rules that keep ids stable, and its store record.
#include "engine/schemes/apple/apple_driver.h"

#include <cstring>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/schemes/apple/apple_trace.h"
#include "engine/schemes/detail/start_record_mover.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {

void AppleDriver::AppleStoreLocation::AddDisk(uint32_t id, const Portion& portion, uint64_t count) {
  disks_.emplace(id, portion);
  if (sectors_.count(id) != 0) return;
  std::vector<uint64_t>& sectors = sectors_[id];
  for (uint64_t s = 0; s < count; ++s) sectors.push_back(s);
}

AppleDriver::AppleDriver() { (void)Reset(); }

AppleDriver::AppleDriver(const AppleDriver& other)
    : IdObject(other), PropertyObjectImpl(other), PlainDriver(other), starts_(other.starts_),
      store_(new AppleStoreLocation(*other.store_)) {
  for (const auto& entry : other.maps_) maps_.emplace(entry.first, MapRef(entry.second->Clone().release()));
  // The maps read and write through the lower portions' devices: the copy
  // takes lower portions of its own (one a disk) to bind them to.
  (void)MutableLowerPortions();
  RebindMapDevices();
}

AppleDriver::~AppleDriver() = default;

std::unique_ptr<Driver> AppleDriver::Clone() const { return std::unique_ptr<Driver>(new AppleDriver(*this)); }

Common::Error AppleDriver::Reset() {
  maps_.clear();
  starts_.clear();
  store_.reset(new AppleStoreLocation());
  return PlainDriver::Reset();
}

uint32_t AppleDriver::GetDiskId(uint32_t diskKey) const {
  const auto lower = LowerPortions().find(diskKey);
  const RawLocation* raw = lower != LowerPortions().end() ? FindRawLocation(lower->second.GetLocation()) : nullptr;
  if (raw == nullptr) ApplePT::Error::Throw(COMMON_LINE_TAG, ApplePT::Codes::kApmInternal);
  return raw->GetDiskId().GetNumber();
}

// ---- Detection ----

const PortionMap& AppleDriver::ProcessDisks(const PortionMap&, const PortionMap& candidates, bool reread) {
  SnapshotPortions();
  if (reread) (void)Reset();
  const Common::Error error = ScanLowerLayer(candidates);
  if (error.Failed()) throw Fdisk::Error(error);
  return CurrentPortions();
}

Common::Error AppleDriver::ScanLowerLayer(const PortionMap& layer) {
  ApplePT::AppleTrace("Enter to process disks in Apple Driver (id = %d)", static_cast<int>(GetId().GetNumber()));
  MergeLowerLayer(layer, true);
  RebindMapDevices();
  DropVanishedPortions();
  PortionMap& current = MutableCurrentPortions();
  for (const auto& entry : LowerPortions()) {
    const uint32_t id = entry.first;
    const Portion& portion = entry.second;
    if (released_.count(id) != 0 || FindRawLocation(portion.GetLocation()) == nullptr) {
      current.emplace(id, portion);
      continue;
    }
    if (maps_.count(id) != 0) continue;
    MapRef map(new ApplePT::ApplePartitionsSafe(portion.GetDisk()));
    if (map->Load().Failed()) {
      current.emplace(id, portion);
      continue;
    }
    store_->AddDisk(id, portion, map->GetReservedBlocks());
    // A disk passed through on an earlier pass now shows its partitions.
    current.erase(id);
    maps_.emplace(id, map);
  }
  RebuildPortions();
  ApplePT::AppleTrace("Exit from process disks in Apple Driver (id = %d)", static_cast<int>(GetId().GetNumber()));
  return Common::Error();
}

void AppleDriver::RebindMapDevices() {
  for (auto it = maps_.begin(); it != maps_.end();) {
    const auto lower = LowerPortions().find(it->first);
    if (lower == LowerPortions().end()) {
      // The disk has left the layer (unplugged between two refreshes): its
      // map goes with it rather than failing every later rebuild.
      starts_.erase(it->first);
      const uint32_t signature = it->second->GetDiskSignature();
      if (signature != 0) signatures_.Release(signature);
      it = maps_.erase(it);
      continue;
    }
    it->second->SetDisk(lower->second.GetDisk());
    ++it;
  }
  // A released map is written through its disk's current device too; one
  // whose disk has gone has nothing left to clear.
  for (auto it = released_.begin(); it != released_.end();) {
    const auto lower = LowerPortions().find(it->first);
    if (lower == LowerPortions().end()) {
      it = released_.erase(it);
      continue;
    }
    it->second->SetDisk(lower->second.GetDisk());
    ++it;
  }
}

void AppleDriver::DropVanishedPortions() {
  const uint32_t self = GetId().GetNumber();
  std::vector<uint32_t> gone;
  for (const auto& entry : CurrentPortions())
    if (LowerPortions().count(entry.first) == 0) gone.push_back(entry.first);
  if (gone.empty()) return;
  PortionMap& current = MutableCurrentPortions();
  for (const uint32_t id : gone) {
    const auto it = current.find(id);
    if (it->second.GetDriverId() != self) current.erase(it);
  }
}

// ---- Rebuild ----

Portion AppleDriver::MakePortion(uint32_t diskKey, const ApplePT::ApplePartitionsBase& map,
                                 const ApplePT::ApplePartitionEntry& entry) const {
  const std::string name(entry.name, strnlen(entry.name, ApplePT::kTypeNameSize));
  std::unique_ptr<Portion::Location> location(new ApplePTLocation(
      GetDiskId(diskKey), diskKey, entry.start, entry.count, entry.type, name, map.GetDisk()));
  return Portion(GetId().GetNumber(), std::move(location), entry.IsFree() ? 1 : 0, Portion::kViewFull);
}

void AppleDriver::RebuildPortions() {
  PortionMap fresh;
  StartIndex freshStarts;
  for (const auto& entry : maps_) {
    const uint32_t key = entry.first;
    const ApplePT::ApplePartitionsBase& map = *entry.second;
    const auto known = starts_.find(key);
    std::map<uint64_t, uint32_t>& now = freshStarts[key];
    for (const ApplePT::ApplePartitionEntry& listed : map.GetStoredEntries()) {
      if (ApplePT::SameTypeName(listed.type, ApplePT::kPartitionMapType)) continue;
      // The location is built afresh (a changed type or name shows at
      // once); a partition whose first block is unchanged keeps its id.
      Portion portion = MakePortion(key, map, listed);
      if (!listed.IsFree() && known != starts_.end()) {
        const auto previous = known->second.find(listed.start);
        if (previous != known->second.end() && CurrentPortions().count(previous->second) != 0)
          portion.SetId(InternalID(previous->second));
      }
      const uint32_t id = portion.GetId().GetNumber();
      if (now.count(listed.start) != 0 || fresh.count(id) != 0) continue;
      fresh.emplace(id, portion);
      now.emplace(listed.start, id);
    }
  }
  const uint32_t self = GetId().GetNumber();
  for (const auto& entry : CurrentPortions())
    if (entry.second.GetDriverId() != self) fresh.emplace(entry.first, entry.second);
  SetCurrentPortions(std::move(fresh));
  starts_.swap(freshStarts);
  CreateStoreLocation();
}

void AppleDriver::CreateStoreLocation() {
  // A portion moved back to its old id takes its start record along.
  Detail::StartRecordMover records(starts_);
  (void)KeepStoredIds([this, &records](uint32_t stored, uint32_t now) {
    records.Move(stored, now);
    MoveKey(maps_, now, stored);
  });
}

}  // namespace PS
}  // namespace Fdisk
