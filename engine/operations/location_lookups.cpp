/*
 * Answers questions of place against the model: how large a portion is, which portion covers a
 * range, and which free portion a create request will fill. ResolveCreateTarget goes through
 * FindFreeSpace, which asks the group for its type and hands over to the dynamic or the plain
 * search; ConvertHandleParameters instead checks a handle that the bag already has. Weak pointers
 * are locked before use and the strong pointer is held while the object is read. Both searches
 * answer an empty pointer when nothing fits, which ResolveCreateTarget turns into an error.
 */
#include "engine/operations/location_lookups.h"

#include <deque>
#include <map>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/group_types.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/location_info.h"
#include "engine/operations/operation_failures.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kComputerGone = 0x100C09;
constexpr uint32_t kComputerGoneMessage = 2420;  // "Object 'Computer' no longer exists."
constexpr uint32_t kPartitionGone = 0x100C08;
constexpr uint32_t kPartitionGoneMessage = 2428;  // "Object 'Partition' no longer exists."
constexpr uint32_t kNoFreeSpace = 0x101C12;
constexpr uint32_t kNoFreeSpaceMessage = 2388;  // "Free space cannot be found."

const NamedVars::VarKey<uint64_t> kStart("Start");
const NamedVars::VarKey<uint64_t> kSize("Size");

// The tag is a parameter so that the error carries the place of the caller, not of this helper.
[[noreturn]] void ThrowPartitionNotFound(uint64_t tag) {
  Error::Throw(tag, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

// An expired entry throws and is not skipped, so a search does not pass over a portion that
// vanished from under the group's map.
WiseObject<PortionImpl> LockPortion(const WeakObject<PortionImpl>& portion) {
  WiseObject<PortionImpl> held = portion.Lock();
  if (!held) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return held;
}

// A free portion qualifies only if it holds the whole requested range. With free space at 2048 of
// size 1000 the end is 3048: Start 2100 with Size 900 ends at 3000 and fits, Size 1000 ends at
// 3100 and does not. Both variables are required, even when the group has no portions.
WiseObject<PortionImpl> FindFreeOnPlainGroup(const PortionGroupImpl::PortionIdMap& portions,
                                             const NamedVars::VarContainer& parameters) {
  const uint64_t start = parameters.GetRequired(kStart, COMMON_LINE_TAG);
  const uint64_t size = parameters.GetRequired(kSize, COMMON_LINE_TAG);
  for (const auto& entry : portions) {
    const WiseObject<PortionImpl> portion = LockPortion(entry.second);
    if (!portion->IsFree()) continue;
    const LocationImpl* location = portion->GetLocation();
    if (location == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
    const LocationInfo layout(*location);
    const std::list<LocationCommonData> records = layout.GetRecords();
    // The single record gives the start on the device, and with one record GetTotalSize is just
    // that record's size. Several records would have no common start to compare with, so they
    // count as an internal error.
    if (records.size() != 1)
      Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
    const uint64_t freeStart = records.front().start;
    if (RangeContains(freeStart, freeStart + layout.GetTotalSize(), start, start + size)) return portion;
  }
  return WiseObject<PortionImpl>();
}

// Only the first free portion of the map is considered; if it is too small, no later one is tried.
// "OpRequest2" takes precedence over "Size", and with neither in the bag the free portion is
// returned unchecked.
WiseObject<PortionImpl> FindFreeOnDynamicGroup(const PortionGroupImpl::PortionIdMap& portions,
                                               const NamedVars::VarContainer& parameters) {
  WiseObject<PortionImpl> free;
  for (const auto& entry : portions) {
    const WiseObject<PortionImpl> portion = LockPortion(entry.second);
    if (portion->IsFree()) {
      free = portion;
      break;
    }
  }
  if (!free) return free;
  const LocationImpl* location = free->GetLocation();
  if (parameters.Has(OperationVars::OpRequest2)) {
    // Free sectors are added up per device, since one free portion may have several records on the
    // same disk.
    std::map<ObjectHandle, uint64_t> capacity;
    if (location != nullptr)
      for (const LocationCommonData& record : location->GetCommonData()) capacity[record.device] += record.size;
    for (const LdmOpRequest2& request : parameters.GetRequired(OperationVars::OpRequest2, COMMON_LINE_TAG)) {
      // A device without free records is inserted here with 0, so a request for it fails unless it
      // asks for 0. What a request takes is subtracted for the next one: with 1000 free on a disk,
      // a first request for 600 leaves 400 and a second for 600 gets the empty answer.
      uint64_t& left = capacity[request.target];
      const uint64_t wanted = GetRequestSize(request);
      if (left < wanted) return WiseObject<PortionImpl>();
      left -= wanted;
    }
    return free;
  }
  if (parameters.Has(kSize)) {
    const uint64_t available = location != nullptr ? location->GetSize() : 0;
    return parameters.Get(kSize) <= available ? free : WiseObject<PortionImpl>();
  }
  return free;
}

}  // namespace

// The location is asked for its kind by visitor, plain first and then complex. A portion without a
// location and one whose location is of neither kind both end at the throw at the bottom.
uint64_t GetPortionSize(const WeakObject<PortionImpl>& weak) {
  const WiseObject<PortionImpl> portion = weak.Lock();
  if (!portion) ThrowPartitionNotFound(COMMON_LINE_TAG);
  const LocationImpl* location = portion->GetLocation();
  if (location != nullptr) {
    Detector::ShallowLocation<PlainLocation> plain;
    location->Accept(plain);
    if (plain.constFound != nullptr) {
      const std::list<LocationCommonData> records = location->GetCommonData();
      // A plain location without records has size 0 and is not an error.
      return records.empty() ? 0 : records.front().size;
    }
    Detector::ShallowLocation<ComplexLocation> complex;
    location->Accept(complex);
    if (complex.constFound != nullptr) return location->GetSize();
  }
  Error::Throw(COMMON_LINE_TAG, kInvalidPointer, Common::Msg(kInvalidPointerMessage));
}

uint64_t GetPortionSize(const StageImpl& stage, const ObjectHandle& computer, const ObjectHandle& portion) {
  const WiseObject<ComputerImpl> held = FindStageComputer(stage, computer).Lock();
  if (!held) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  const WeakObject<PortionImpl> found = held->FindPortion(portion);
  // A pointer without a control block was never bound to a portion, so the handle is unknown. One
  // that was bound but has expired passes this test and gets the partition error from the overload
  // called below.
  if (found.Block() == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Common::Msg(Messages::kObjectNotFound));
  return GetPortionSize(found);
}

ObjectHandle FindPortionAt(uint32_t stageNumber, const ObjectHandle& computer, const ObjectHandle& device,
                           uint64_t start, uint64_t size) {
  const WiseObject<StageImpl> stage = DynamicPointerCast<StageImpl>(MasterImpl::FindStage(InternalID(stageNumber)).Lock());
  // A master that is not a StageImpl leaves the stage null after the cast and so ends in the same
  // error as a computer that is gone.
  const WiseObject<ComputerImpl> held =
      stage ? GetStageComputer(WeakObject<StageImpl>(stage), computer).Lock() : WiseObject<ComputerImpl>();
  if (!held) Error::Throw(COMMON_LINE_TAG, kComputerGone, Common::Msg(kComputerGoneMessage));
  return FindPortionAt(*held, device, start, size);
}

// One record must cover the whole range; two adjacent records that cover it only together do not
// count. The map's order decides between several matches, since the first one is returned. A
// portion without a location is passed over, but an expired one throws.
ObjectHandle FindPortionAt(const ComputerImpl& computer, const ObjectHandle& device, uint64_t start, uint64_t size) {
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion) Error::Throw(COMMON_LINE_TAG, kPartitionGone, Common::Msg(kPartitionGoneMessage));
    const LocationImpl* location = portion->GetLocation();
    if (location == nullptr) continue;
    for (const LocationCommonData& record : LocationInfo(*location).GetRecords()) {
      if (record.device == device && record.start <= start && start + size <= record.start + record.size)
        return Registry::ToObjectHandle(portion->GetId());
    }
  }
  ThrowPartitionNotFound(COMMON_LINE_TAG);
}

// The group's type decides which variables of the bag are read, so the bag must suit the group:
// the plain search cannot do without "Start" and "Size", while the dynamic one never reads
// "Start".
WiseObject<PortionImpl> FindFreeSpace(const ComputerImpl& computer, const NamedVars::VarContainer& parameters) {
  const ObjectHandle handle = parameters.GetRequired(OperationVars::GroupHandle, COMMON_LINE_TAG);
  const WiseObject<PortionGroupImpl> group = computer.FindPortionGroup(handle).Lock();
  if (!group) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  const PortionGroupImpl::PortionIdMap portions = group->GetPortions();
  Detector::GroupImplDetector<LdmGroupImpl> dynamic;
  group->GetTypeImpl().Accept(dynamic);
  return dynamic.found != nullptr ? FindFreeOnDynamicGroup(portions, parameters)
                                  : FindFreeOnPlainGroup(portions, parameters);
}

NamedVars::VarContainer ResolveCreateTarget(const StageImpl& stage, const NamedVars::VarContainer& parameters) {
  NamedVars::VarContainer resolved(parameters);
  // A target that is already named is taken as it stands, without a check that it exists or is
  // free; ConvertHandleParameters does that check.
  if (resolved.Has(OperationVars::PortionHandle)) return resolved;
  const ObjectHandle computerHandle = resolved.GetRequired(OperationVars::ComputerHandle, COMMON_LINE_TAG);
  const WiseObject<ComputerImpl> computer = FindStageComputer(stage, computerHandle).Lock();
  if (!computer) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  const WiseObject<PortionImpl> free = FindFreeSpace(*computer, resolved);
  if (!free) Error::Throw(COMMON_LINE_TAG, kNoFreeSpace, Common::Msg(kNoFreeSpaceMessage));
  // A read-only variable of either name keeps what it holds.
  (void)resolved.Set(OperationVars::PortionHandle, free->GetHandle());
  (void)resolved.Set(OperationVars::PortionID, free->GetId());
  return resolved;
}

NamedVars::VarContainer ConvertHandleParameters(const StageImpl& stage, const NamedVars::VarContainer& parameters) {
  NamedVars::VarContainer converted(parameters);
  if (!converted.Has(OperationVars::PortionHandle)) return converted;
  const ObjectHandle computerHandle = converted.GetRequired(OperationVars::ComputerHandle, COMMON_LINE_TAG);
  const WiseObject<ComputerImpl> computer = FindStageComputer(stage, computerHandle).Lock();
  if (!computer) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  const ObjectHandle handle = converted.Get(OperationVars::PortionHandle);
  const WiseObject<PortionImpl> free = computer->FindPortion(handle).Lock();
  // An unknown handle, an expired portion and one that is in use all give the same error.
  if (!free || !free->IsFree()) Error::Throw(COMMON_LINE_TAG, kNoFreeSpace, Common::Msg(kNoFreeSpaceMessage));
  // Both variables are set before the first result is looked at, and the handle's error is thrown
  // ahead of the ID's. The throw discards the copy, so the caller's bag is untouched either way.
  for (const Common::Error& error : {converted.Set(OperationVars::PortionHandle, free->GetHandle()),
                                     converted.Set(OperationVars::PortionID, free->GetId())})
    if (error.Failed()) throw error;
  return converted;
}

bool RangeContains(uint64_t begin, uint64_t end, uint64_t innerBegin, uint64_t innerEnd) {
  // The last condition matters only for an empty inner range. In [100, 200) an empty range at 150
  // is held and one at 200 is not, although 200 <= 200; in the empty [100, 100) one at 100 is held
  // because it equals the begin.
  return begin <= innerBegin && innerEnd <= end && (innerBegin < end || innerBegin == begin);
}

uint64_t GetRequestSize(const LdmOpRequest2& request) {
  // The low word comes first. The high word is widened before the shift, because shifting a 32-bit
  // value by 32 is undefined: words 0x10 and 1 give 0x100000010.
  return static_cast<uint64_t>(request.words[0]) | (static_cast<uint64_t>(request.words[1]) << 32);
}

}  // namespace Operations
}  // namespace Fdisk
