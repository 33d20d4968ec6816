/*
 * Each lookup walks one of the computer's maps, locks the weak entries and returns the first match
 * as an owning pointer, so the result stays alive while the caller holds it. With several arrays,
 * map order decides which one is found.
 */
#pragma once
// The model objects of the one md array a test computer holds: its RAID
// device, its group and its portion; empty when there is none.
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/model/group_types.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/schemes/ps_location.h"

namespace ComputerTests {

inline Fdisk::WiseObject<Fdisk::RaidDeviceImpl> FindRaidDevice(const Fdisk::ComputerImpl& computer) {
  // The cast gives an empty pointer for other device kinds, so the walk passes over them.
  for (const auto& entry : computer.GetDevices())
    if (auto raid = Fdisk::DynamicPointerCast<Fdisk::RaidDeviceImpl>(entry.second.Lock())) return raid;
  return Fdisk::WiseObject<Fdisk::RaidDeviceImpl>();
}

inline Fdisk::WiseObject<Fdisk::PortionGroupImpl> FindMdGroup(const Fdisk::ComputerImpl& computer) {
  for (const auto& entry : computer.GetPortionGroups()) {
    Fdisk::WiseObject<Fdisk::PortionGroupImpl> group = entry.second.Lock();
    // An expired entry locks to an empty pointer, hence the test before the type is read.
    if (group && group->GetTypeImpl().GetType() == Fdisk::GroupKinds::kMd) return group;
  }
  return Fdisk::WiseObject<Fdisk::PortionGroupImpl>();
}

inline Fdisk::WiseObject<Fdisk::PortionImpl> FindMdPortion(const Fdisk::ComputerImpl& computer) {
  for (const auto& entry : computer.GetPortions()) {
    Fdisk::WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    // HasLocation has to be checked before the scheme location is read for its type.
    if (portion && portion->HasLocation() && portion->GetPsPortion().GetLocation().GetType() == Fdisk::PS::kMD)
      return portion;
  }
  return Fdisk::WiseObject<Fdisk::PortionImpl>();
}

}  // namespace ComputerTests
