// The Apple driver's disk requests: taking disks into the scheme and out of
// it, the disk signatures (written at once), and Store.
#include <algorithm>
#include <string>
#include <vector>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/model/portion.h"
#include "engine/operations/disk_locker.h"
#include "engine/schemes/apple/apple_driver.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {

namespace {

Common::Error Refusal(uint64_t tag, uint32_t code) { return ApplePT::Error::Make(tag, code); }

}  // namespace

Common::Error AppleDriver::CreateScheme(DirectorImpl& director, const PortionMap&, const PortionMap&,
                                        const PortionMap& selected, NamedVars::VarContainer&) {
  try {
    SetChanged(true);
    MergeLowerLayer(selected, false);
    for (const auto& entry : selected) {
      director.GetDriver(entry.second.GetDriverId())->SetSchemeType(entry.first, Type::kApple);
      PortionMap& lower = MutableLowerPortions();
      if (lower.count(entry.first) == 0) lower.emplace(entry.first, entry.second);
      MutableCurrentPortions().erase(entry.first);
      // Built on the lower layer's copy of the disk, which outlives the
      // request's selection.
      MapRef map(new ApplePT::ApplePartitionsSafe(lower.at(entry.first).GetDisk()));
      (void)map->Initialize();
      map->SetDiskSignature(signatures_.Issue());
      if (!maps_.emplace(entry.first, map).second) signatures_.Release(map->GetDiskSignature());
    }
    RebuildPortions();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

Common::Error AppleDriver::RemoveScheme(DirectorImpl&, const PortionMap&, const PortionMap&,
                                        const PortionMap& selected, NamedVars::VarContainer&) {
  SetChanged(true);
  try {
    for (const auto& entry : selected) {
      const Common::Error error = ReleaseDisk(entry.first);
      if (error.Failed()) return error;
    }
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

Common::Error AppleDriver::ReleaseDisk(uint32_t diskKey) {
  const auto found = maps_.find(diskKey);
  if (found == maps_.end()) return Refusal(COMMON_LINE_TAG, ApplePT::Codes::kPartitionNotFound);
  const uint32_t self = GetId().GetNumber();
  for (const auto& entry : CurrentPortions()) {
    if (entry.second.IsFree() || entry.second.GetDriverId() != self) continue;
    Detector::DeepPsLocation<ApplePTLocation> detector;
    entry.second.AcceptLocation(detector);
    if (detector.GetSeen() == nullptr) return Refusal(COMMON_LINE_TAG, ApplePT::Codes::kApmInternal);
    if (detector.GetSeen()->GetLowerLayerId() == diskKey)
      return Refusal(COMMON_LINE_TAG, ApplePT::Codes::kNotEmptyDevice);
  }
  MapRef map = found->second;
  map->Clear();
  released_[diskKey] = map;
  maps_.erase(found);
  starts_.erase(diskKey);
  // The disk portion's cache takes the cleared map: the driver's own.
  PortionMap& portions = MutableLowerPortions();
  const auto lower = portions.find(diskKey);
  if (lower == portions.end()) ApplePT::Error::Throw(COMMON_LINE_TAG, ApplePT::Codes::kPartitionNotFound);
  DecoratePortion(lower->second);
  map->SetDisk(lower->second.GetDisk());
  RebuildPortions();
  return Common::Error();
}

Driver::DiskIdentifierMap AppleDriver::GetDiskIdentifiers(const std::list<uint32_t>& disks) const {
  const AskedDisks asked(disks);
  signatures_.Clear();
  DiskIdentifierMap result;
  for (const auto& entry : maps_) {
    const uint32_t disk = GetDiskId(entry.first);
    const uint32_t signature = entry.second->GetDiskSignature();
    if (signature != 0) signatures_.Count(signature);
    if (!asked.Has(disk)) continue;
    result[disk] = signature == 0 ? std::string() : std::to_string(signature);
  }
  return result;
}

Common::Error AppleDriver::RenewDiskIdentifiers(const std::set<uint32_t>& disks) {
  if (maps_.empty()) return disks.empty() ? Common::Error() : Refusal(COMMON_LINE_TAG, ApplePT::Codes::kInvalidParameter);
  size_t named = 0;
  try {
    for (auto& entry : maps_) {
      if (disks.count(GetDiskId(entry.first)) == 0) continue;
      ++named;
      // Written from a copy that replaces the map only once it is on the
      // disk: a failed write leaves the map, and the counts, showing the
      // signature the disk still carries.
      const uint32_t old = entry.second->GetDiskSignature();
      const uint32_t renewed = signatures_.Issue();
      std::unique_ptr<ApplePT::ApplePartitionsBase> copy = entry.second->Clone();
      copy->SetDiskSignature(renewed);
      try {
        StoreMap(entry.first, *copy);
      } catch (...) {
        signatures_.Release(renewed);
        throw;
      }
      entry.second->Swap(*copy);
      if (old != 0) signatures_.Release(old);
    }
  } catch (const Common::Error& error) {
    return error;
  }
  if (named != disks.size()) return Refusal(COMMON_LINE_TAG, ApplePT::Codes::kInvalidParameter);
  return Common::Error();
}

void AppleDriver::StoreMap(uint32_t diskKey, ApplePT::ApplePartitionsBase& map) {
  if (!map.IsModified()) return;
  // The disk's portion comes from the director's per-device maps; a driver
  // of no model computer (tools, tests) has nothing to lock.
  std::unique_ptr<Operations::DiskLocker> locker = LockerForPortion(diskKey);
  if (!locker) {
    map.Flush();
    return;
  }
  Operations::DiskLocker::Guard locked(*locker);
  map.Flush();
}

Common::Error AppleDriver::Store() {
  try {
    // Released maps first: a disk released and taken in again ends with
    // its new map.
    while (!released_.empty()) {
      const auto first = released_.begin();
      StoreMap(first->first, *first->second);
      const uint32_t signature = first->second->GetDiskSignature();
      if (signature != 0) signatures_.Release(signature);
      released_.erase(first);
    }
    for (auto& entry : maps_) StoreMap(entry.first, *entry.second);
  } catch (const Common::Error& error) {
    return error;
  }
  return PlainDriver::Store();
}

}  // namespace PS
}  // namespace Fdisk
