/*
 * Searches the scheme portions for the raw portion of a device, free space in a disk group, or a
 * neighbouring table entry. Each search asks a portion's location whether it is of the wanted
 * kind, then walks a map in key order and stops at the first match. Optional results come back as
 * a PortionSlot holding a copy, while the raw lookup gives an id or throws.
 */
#include "engine/operations/scheme_portion_lookups.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/operations/operation_failures.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {
namespace {

template <class Kind>
const Kind* As(const PS::Portion& portion) {
  // The detector visits the location and remembers a match; null means the location is of another
  // kind. The pointer is used after this local detector is gone, but only while the portion is
  // alive.
  Detector::DeepPsLocation<Kind> detector;
  portion.GetLocation().Accept(detector);
  return detector.GetSeen();
}

PortionSlot Filled(const PS::Portion& portion) {
  PortionSlot slot;
  slot.set = 1;
  slot.portion = portion;
  return slot;
}

// The set is ordered, so its first extent supplies the start. A portion without extents counts as
// starting at sector 0.
uint64_t FirstSector(const PS::Portion& portion) {
  const std::set<Platform::DiskRange> extents = portion.GetLocation().GetExtents();
  return extents.empty() ? 0 : extents.begin()->GetBegin();
}

// The first match by key wins, not the nearest on disk. For a portion at sector 1000 with siblings
// at 100 under key 3 and at 500 under key 5, the earlier sibling found is the one at 100.
template <class Before>
PortionSlot FindSibling(const PS::Portion& portion, const SchemePortionMap& portions, Before before) {
  const uint64_t own = FirstSector(portion);
  for (const auto& entry : portions) {
    if (!IsPlainSibling(portion, entry.second)) continue;
    if (before(FirstSector(entry.second), own)) return Filled(entry.second);
  }
  return MakeEmptyPortionSlot();
}

}  // namespace

uint32_t GetRawPortionId(const StageImpl& stage, uint32_t device) {
  const WiseObject<ComputerImpl> computer(stage.GetLocalComputerImpl());
  return GetRawPortionId(*computer, device);
}

uint32_t GetRawPortionId(const ComputerImpl& computer, uint32_t device) {
  for (const auto& entry : computer.GetDirector().GetRawPortions()) {
    const PS::RawLocation* raw = As<PS::RawLocation>(entry.second);
    // The kind is checked before the device, so a portion of the wrong kind stops the search even
    // if the device's own portion has a higher key.
    if (raw == nullptr) Error::Throw(COMMON_LINE_TAG, kInvalidPointer, Common::Msg(kInvalidPointerMessage));
    // The null id names no device, so it never finds a portion.
    if (device != 0 && raw->GetDiskId().GetNumber() == device) return entry.second.GetId().GetNumber();
  }
  Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

PortionSlot FindFreeLdmPortion(const PS::Portion& portion, const SchemePortionMap& portions) {
  const PS::LdmLocation* own = As<PS::LdmLocation>(portion);
  if (own == nullptr) return MakeEmptyPortionSlot();
  const uint32_t group = own->GetGroupInfo().groupNumber;
  for (const auto& entry : portions) {
    const PS::LdmLocation* other = As<PS::LdmLocation>(entry.second);
    // The given portion is not excluded: if it is free and in the map, it can be the one returned.
    if (other != nullptr && other->GetGroupInfo().groupNumber == group && entry.second.IsFree())
      return Filled(entry.second);
  }
  return MakeEmptyPortionSlot();
}

bool IsPlainSibling(const PS::Portion& a, const PS::Portion& b) {
  const PS::PlainLocation* first = As<PS::PlainLocation>(a);
  const PS::PlainLocation* second = As<PS::PlainLocation>(b);
  if (first == nullptr || second == nullptr) return false;
  if (a.GetDriverId() != b.GetDriverId() || first->GetLowerLayerId() != second->GetLowerLayerId()) return false;
  const Platform::DiskRange x = first->GetExtent();
  // The end is treated as exclusive: 0 to 100 and 100 to 200 are siblings, whereas 0 to 200 and
  // 100 to 200 overlap and are not.
  const Platform::DiskRange y = second->GetExtent();
  // An entry is not its own sibling, nor is a container of the entries
  // inside it.
  return x.GetEnd() <= y.GetBegin() || y.GetEnd() <= x.GetBegin();
}

PortionSlot FindEarlierPlainSibling(const PS::Portion& portion, const SchemePortionMap& portions) {
  return FindSibling(portion, portions, [](uint64_t candidate, uint64_t own) { return candidate < own; });
}

PortionSlot FindLaterPlainSibling(const PS::Portion& portion, const SchemePortionMap& portions) {
  return FindSibling(portion, portions, [](uint64_t candidate, uint64_t own) { return candidate > own; });
}

PortionSlot MakeEmptyPortionSlot() { return PortionSlot(); }

// Makes an unset slot set, replacing whatever portion it held with a fresh placeholder; a set slot
// is returned untouched. The reference points into the slot, so changes through it alter the slot
// and it is valid only as long as the slot is.
PS::Portion& GetOrMakePortionSlot(PortionSlot& slot) {
  if (slot.set == 0) {
    slot.portion = PS::Portion(uint8_t(1), std::set<Platform::DiskRange>());
    slot.set = 1;
  }
  return slot.portion;
}

}  // namespace Operations
}  // namespace Fdisk
