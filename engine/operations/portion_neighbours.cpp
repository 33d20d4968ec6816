/*
 * Answers questions about how portions lie on devices: which ones touch a device, what comes
 * directly before or after one, and which group owns a device or portion. The answers are worked
 * out by walking the computer's portion and group maps on each call; nothing is cached. Plain
 * portions are compared by the start of their first record, while other kinds find their free
 * space through their group. BuildLayoutSequence joins several groups into one ordered list with
 * empty handles where no free portion stands.
 */
#include "engine/operations/portion_neighbours.h"

#include <limits>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/group_types.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/computer_hold.h"
#include "engine/operations/location_info.h"
#include "engine/operations/operation_failures.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kPartitionGone = 0x100C08;
constexpr uint32_t kPartitionGoneMessage = 2428;  // "Object 'Partition' no longer exists."
constexpr uint32_t kDeviceGone = 0x100C0C;
constexpr uint32_t kDeviceGoneMessage = 2422;  // "Object 'Device' no longer exists."

// A portion without a location gives an empty list, so the callers' loops simply pass over it.
std::list<LocationCommonData> RecordsOf(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  return location != nullptr ? LocationInfo(*location).GetRecords() : std::list<LocationCommonData>();
}

// Either slot of the detector counts, and a missing location is not plain. The order of a portion
// among its neighbours is defined only for plain ones.
bool IsPlain(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return false;
  Detector::ShallowLocation<PlainLocation> detector;
  location->Accept(detector);
  return detector.constFound != nullptr || detector.found != nullptr;
}

bool IsComplex(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return false;
  Detector::ShallowLocation<ComplexLocation> detector;
  location->Accept(detector);
  return detector.constFound != nullptr || detector.found != nullptr;
}

// A member that has gone while its map still lists it is an error, not something to pass over; the
// callers rely on a non-null result.
template <class T>
WiseObject<T> LockMember(const WeakObject<T>& member) {
  WiseObject<T> held = member.Lock();
  if (!held) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return held;
}

// The first free portion of the group, in ascending id.
WiseObject<PortionImpl> FirstFreePortion(const PortionGroupImpl& group) {
  // A group with no free portion gives a null object, which callers must test.
  for (const auto& entry : group.GetPortions()) {
    const WiseObject<PortionImpl> portion = LockMember(entry.second);
    if (portion->IsFree()) return portion;
  }
  return WiseObject<PortionImpl>();
}

// Layout order key: (device order number, start).
using LayoutKey = std::pair<int32_t, uint64_t>;

// Sorts by the device's order number and not by its handle, then by start within the device. A
// device that is gone throws, because its record could not be placed.
LayoutKey KeyOfRecord(const ComputerImpl& computer, const LocationCommonData& record) {
  const WiseObject<DeviceImpl> device = computer.FindDevice(record.device).Lock();
  if (!device) Error::Throw(COMMON_LINE_TAG, kDeviceGone, Common::Msg(kDeviceGoneMessage));
  const int32_t order = device->GetProperties().GetRequired(ComputerOpenKeys::kDeviceOrderNumber, COMMON_LINE_TAG);
  return LayoutKey(order, record.start);
}

}  // namespace

// Free portions are left out, and the result follows the order of the computer's portion map, not
// that of the devices asked for.
std::list<ObjectHandle> GetPortionsOnDevices(const ComputerImpl& computer, const std::list<ObjectHandle>& devices) {
  const std::set<ObjectHandle> wanted(devices.begin(), devices.end());
  // The shared hold covers the whole walk over the portion map.
  SharedComputerHold hold(computer);
  std::list<ObjectHandle> handles;
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion) Error::Throw(COMMON_LINE_TAG, kPartitionGone, Common::Msg(kPartitionGoneMessage));
    if (portion->IsFree()) continue;
    for (const LocationCommonData& record : RecordsOf(*portion)) {
      if (wanted.count(record.device) == 0) continue;
      // One match is enough: a portion with records on two of the wanted devices is listed once.
      handles.push_back(portion->GetHandle());
      break;
    }
  }
  return handles;
}

// Unlike GetPortionsOnDevices, this keeps free portions. Groups that do not use the device are
// skipped before their portions are looked at, and an id met a second time keeps its first entry.
std::map<InternalID, WeakObject<PortionImpl>> GetDevicePortions(const ComputerImpl& computer,
                                                                const ObjectHandle& device) {
  std::map<InternalID, WeakObject<PortionImpl>> found;
  for (const auto& entry : computer.GetPortionGroups()) {
    const WiseObject<PortionGroupImpl> group = LockMember(entry.second);
    if (group->EnumerateDevices().count(device) == 0) continue;
    for (const auto& member : group->GetPortions()) {
      const WiseObject<PortionImpl> portion = LockMember(member.second);
      for (const LocationCommonData& record : RecordsOf(*portion)) {
        if (record.device != device) continue;
        found.emplace(member.first, WeakObject<PortionImpl>(portion));
        break;
      }
    }
  }
  return found;
}

// Looks for the nearest start on the same device. With starts 100, 500 and 900, the portion at 500
// has 900 as next and 100 as previous. The portion itself drops out because its start is neither
// above nor below its own. A portion that is not plain or has no record gives null, as does one at
// the edge.
WiseObject<PortionImpl> FindAdjacentPortion(const WiseObject<PortionImpl>& portion, bool next) {
  if (!portion || !IsPlain(*portion)) return WiseObject<PortionImpl>();
  const ComputerImpl* computer = portion->GetComputer();
  if (computer == nullptr) Error::Throw(COMMON_LINE_TAG, kInvalidPointer, Common::Msg(kInvalidPointerMessage));
  const std::list<LocationCommonData> own = RecordsOf(*portion);
  if (own.empty()) return WiseObject<PortionImpl>();
  const LocationCommonData& place = own.front();
  // The search narrows from the far limit towards the portion. Going backwards it begins at 0 and
  // compares with >=, so that a portion starting at sector 0 can still be found.
  uint64_t best = next ? std::numeric_limits<uint64_t>::max() : 0;
  WiseObject<PortionImpl> found;
  for (const auto& entry : computer->GetPortions()) {
    const WiseObject<PortionImpl> candidate = LockMember(entry.second);
    if (!IsPlain(*candidate)) continue;
    const std::list<LocationCommonData> records = RecordsOf(*candidate);
    if (records.empty() || records.front().device != place.device) continue;
    const uint64_t start = records.front().start;
    // Of two at the same start, the first met wins after, the last before.
    if (next ? (start > place.start && start < best) : (start < place.start && start >= best)) {
      best = start;
      found = candidate;
    }
  }
  return found;
}

WiseObject<PortionImpl> FindAdjacentPortion(const WeakObject<ComputerImpl>& computer,
                                            const WeakObject<PortionImpl>& portion, bool next, uint64_t lineTag) {
  const WiseObject<ComputerImpl> held = computer.LockOrThrow(lineTag);
  const WiseObject<PortionImpl> own(portion);
  // The portion must belong to the computer passed in, since the search runs over the portion's
  // own computer.
  if (own->GetComputer() != held.get()) ThrowInternal(COMMON_LINE_TAG);
  return FindAdjacentPortion(own, next);
}

// Only the directly adjacent portion counts: when it is in use, a free one further on is not
// looked for.
WiseObject<PortionImpl> FindAdjacentFreePortion(const WiseObject<PortionImpl>& portion, bool next) {
  WiseObject<PortionImpl> adjacent = FindAdjacentPortion(portion, next);
  if (adjacent && adjacent->IsFree()) return adjacent;
  return WiseObject<PortionImpl>();
}

// The first of the pair is the free space before, the second the free space after, and either may
// be null. Without a computer a portion that is not plain gets two nulls, while for a plain one
// the search throws.
std::pair<WiseObject<PortionImpl>, WiseObject<PortionImpl>> GetFreeSpaceAround(const WeakObject<PortionImpl>& weak) {
  const WiseObject<PortionImpl> portion(weak);
  if (IsPlain(*portion)) return {FindAdjacentFreePortion(portion, false), FindAdjacentFreePortion(portion, true)};
  const ComputerImpl* computer = portion->GetComputer();
  if (computer == nullptr) return {};
  for (const auto& entry : computer->GetPortionGroups()) {
    const WiseObject<PortionGroupImpl> group = LockMember(entry.second);
    if (group->GetPortions().count(portion->GetId()) == 0) continue;
    // A dynamic volume takes its room from the one free portion of its
    // group, before it as after it.
    const WiseObject<PortionImpl> free = FirstFreePortion(*group);
    if (free) return {free, free};
  }
  return {};
}

// The sequence gives each used portion a neighbour on both sides, either a free portion or an
// empty handle. Used A, free F and used B on one device give: empty, A, F, B, empty. Used A and C
// on two devices give: empty, A, empty, empty, C, empty, since each needs its own slot at the
// border.
std::list<ObjectHandle> BuildLayoutSequence(const ComputerImpl& computer, const std::list<ObjectHandle>& groups) {
  std::map<LayoutKey, WiseObject<PortionImpl>> ordered;
  for (const ObjectHandle& handle : groups) {
    const WiseObject<PortionGroupImpl> group = LockMember(computer.FindPortionGroup(handle));
    for (const auto& entry : group->GetPortions()) {
      const WiseObject<PortionImpl> portion = LockMember(entry.second);
      // Stays the key of a plain portion without records and of any kind that is neither plain nor
      // complex, which puts it at the front.
      LayoutKey key(0, 0);
      if (IsPlain(*portion)) {
        const std::list<LocationCommonData> records = RecordsOf(*portion);
        if (!records.empty()) key = KeyOfRecord(computer, records.front());
      } else if (IsComplex(*portion)) {
        const std::list<LocationCommonData> records = RecordsOf(*portion);
        if (records.empty()) ThrowInternal(COMMON_LINE_TAG);
        key = KeyOfRecord(computer, records.front());
        // A complex portion is placed by its lowest record in layout order, whatever order its
        // records come in.
        for (const LocationCommonData& record : records) key = std::min(key, KeyOfRecord(computer, record));
      }
      // Keys must be unique across all the groups asked for; two portions at the same place throw,
      // so none is dropped silently.
      if (!ordered.emplace(key, portion).second) ThrowInternal(COMMON_LINE_TAG);
    }
  }
  std::list<ObjectHandle> sequence;
  if (ordered.empty()) return sequence;
  auto previous = ordered.begin();
  // On the first pass previous is the element itself, so a used first portion gets its leading
  // empty handle from the same test as the later ones.
  for (auto it = ordered.begin(); it != ordered.end(); previous = it++) {
    const bool otherDevice = it->first.first != previous->first.first;
    const bool current = !it->second->IsFree();
    if (!previous->second->IsFree()) {
      if (otherDevice) sequence.push_back(ObjectHandle());
      if (current) sequence.push_back(ObjectHandle());
    } else if (otherDevice && current) {
      sequence.push_back(ObjectHandle());
    }
    sequence.push_back(it->second->GetHandle());
  }
  // The loop adds slots only in front of a portion, so the one after a used last portion is added
  // here.
  if (!ordered.rbegin()->second->IsFree()) sequence.push_back(ObjectHandle());
  return sequence;
}

// Returns the first group that lists the portion, or an empty handle when none does.
ObjectHandle FindGroupOf(const ComputerImpl& computer, const ObjectHandle& portion) {
  for (const auto& entry : computer.EnumeratePortionGroups()) {
    const WiseObject<PortionGroup> group = LockMember(entry.second);
    if (group->EnumeratePortions().count(portion) != 0) return entry.first;
  }
  return ObjectHandle();
}

std::set<ObjectHandle> GetGroupsOf(const ComputerImpl& computer, const ObjectHandle& device) {
  std::set<ObjectHandle> found;
  for (const auto& entry : computer.EnumeratePortionGroups()) {
    const WiseObject<PortionGroup> group = LockMember(entry.second);
    if (group->EnumerateDevices().count(device) != 0) found.insert(entry.first);
  }
  return found;
}

// A device can belong to several groups; the one whose type equals the device's first scheme type
// is chosen, and further scheme types are not considered. It does not return null: a missing
// device, an empty scheme list and no matching group all throw.
WiseObject<PortionGroupImpl> GetDeviceSchemeGroup(const ComputerImpl& computer, const ObjectHandle& device) {
  const WiseObject<DeviceImpl> held = computer.FindDevice(device).Lock();
  if (!held) Error::Throw(COMMON_LINE_TAG, kDeviceGone, Common::Msg(kDeviceGoneMessage));
  const std::list<uint32_t> schemes = held->GetSchemeTypes();
  if (schemes.empty()) ThrowInternal(COMMON_LINE_TAG);
  for (const ObjectHandle& handle : GetGroupsOf(computer, device)) {
    const WiseObject<PortionGroupImpl> group = LockMember(computer.FindPortionGroup(handle));
    if (group->GetType().GetType() == schemes.front()) return group;
  }
  ThrowInternal(COMMON_LINE_TAG);
}

// The first match ends the search, so an archive that has gone throws only when it is met before a
// match.
bool IsArchiveComputer(const StageImpl& stage, uint32_t computer) {
  for (const auto& entry : stage.GetArchiveImpls()) {
    const WiseObject<ArchiveImpl> archive = entry.second.Lock();
    if (!archive) Error::Throw(COMMON_LINE_TAG, Codes::kArchiveNotFound, Common::Msg(Messages::kArchiveNotFound));
    if (archive->GetComputers().count(InternalID(computer)) != 0) return true;
  }
  return false;
}

}  // namespace Operations
}  // namespace Fdisk
