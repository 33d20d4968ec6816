// The Apple driver's partition requests: Create, Delete and Change. Each
// edits the disk's map in memory and rebuilds the driver's layer; nothing
// is written before Store. Starts and sizes are blocks of the map, used as
// sectors, placed exactly as asked: no alignment, rounding or minimum.
#include <string>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/apple/apple_defaults.h"
#include "engine/schemes/apple/apple_driver.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {

namespace {

namespace Keys = ApplePT::Keys;
using DefaultKeys::kSize;

[[noreturn]] void ThrowApple(uint64_t tag, uint32_t code) { ApplePT::Error::Throw(tag, code); }

const ApplePTLocation* SeenAppleLocation(const Portion& portion) {
  Detector::DeepPsLocation<ApplePTLocation> detector;
  portion.AcceptLocation(detector);
  return detector.GetSeen();
}

template <class T>
T RequestOrDefault(const NamedVars::VarContainer& bag, const NamedVars::VarKey<T>& key) {
  return bag.Has(key) ? bag.Get(key) : ApplePT::GetAppleCreateDefaults().GetRequired(key, COMMON_LINE_TAG);
}

}  // namespace

ApplePT::ApplePartitionsBase& AppleDriver::MapOf(uint32_t diskKey) {
  const auto it = maps_.find(diskKey);
  if (it == maps_.end()) ThrowApple(COMMON_LINE_TAG, ApplePT::Codes::kDiskNotFound);
  return *it->second;
}

ApplePTLocation& AppleDriver::AppleLocationOf(uint32_t id) {
  // Handed out writable: the layer is this driver's own first.
  PortionMap& current = MutableCurrentPortions();
  const auto it = current.find(id);
  if (it == current.end()) ThrowApple(COMMON_LINE_TAG, ApplePT::Codes::kPartitionNotFound);
  Detector::DeepPsLocation<ApplePTLocation> detector;
  it->second.AcceptLocation(detector);
  // Requests reach a driver only for its own portions; anything else is
  // refused rather than guessed at.
  if (detector.Get() == nullptr) ThrowApple(COMMON_LINE_TAG, ApplePT::Codes::kPartitionNotFound);
  return *detector.Get();
}

Portion AppleDriver::AddPartition(uint32_t diskKey, uint64_t start, uint64_t size, const char* type,
                                  const std::string& name, uint32_t status) {
  ApplePT::ApplePartitionsBase& map = MapOf(diskKey);
  // The map refuses an entry before it changes anything.
  map.AddPartition(start, size, status, type, name);
  std::unique_ptr<Portion::Location> location(
      new ApplePTLocation(GetDiskId(diskKey), diskKey, start, size, type, name.substr(0, 32), map.GetDisk()));
  Portion portion(GetId().GetNumber(), std::move(location), 0, Portion::kViewFull);
  const uint32_t id = portion.GetId().GetNumber();
  MutableCurrentPortions().insert_or_assign(id, portion);
  // The free space the partition starts at had this start recorded: left
  // there, the rebuild would hand the free space's id to the new partition
  // and the id given back would name nothing.
  starts_[diskKey][start] = id;
  RebuildPortions();
  const auto now = CurrentPortions().find(id);
  if (now == CurrentPortions().end()) ThrowApple(COMMON_LINE_TAG, ApplePT::Codes::kInternalError);
  return now->second;
}

PortionResult AppleDriver::Create(NamedVars::VarContainer& parameters) {
  SetChanged(true);
  const Portion placeholder(1u);
  try {
    const uint32_t id = parameters.GetRequired(OperationVars::PortionID, COMMON_LINE_TAG).GetNumber();
    const ApplePT::ApplePartitionType type = RequestOrDefault(parameters, Keys::kPartitionType);
    const std::string name = RequestOrDefault(parameters, Keys::kFriendlyName);
    const uint32_t status = RequestOrDefault(parameters, Keys::kAttributes);
    const auto it = CurrentPortions().find(id);
    const ApplePTLocation* location = it != CurrentPortions().end() ? SeenAppleLocation(it->second) : nullptr;
    if (location == nullptr)
      return PortionResult{ApplePT::Error::Make(COMMON_LINE_TAG, ApplePT::Codes::kPartitionNotFound), placeholder};
    const uint32_t diskKey = location->GetLowerLayerId();
    const uint64_t start = parameters.GetOr(Keys::kStart, location->GetStart());
    const uint64_t size = parameters.GetOr(kSize, location->GetLength());
    return PortionResult{Common::Error(), AddPartition(diskKey, start, size, type.name, name, status)};
  } catch (const Common::Error& error) {
    return PortionResult{error, placeholder};
  }
}

DeleteResult AppleDriver::Delete(NamedVars::VarContainer& parameters) {
  SetChanged(true);
  try {
    const uint32_t id = parameters.GetRequired(OperationVars::PortionID, COMMON_LINE_TAG).GetNumber();
    const ApplePTLocation& location = AppleLocationOf(id);
    const uint64_t start = location.GetStart();
    const uint64_t length = location.GetLength();
    const uint32_t diskKey = location.GetLowerLayerId();
    ApplePT::ApplePartitionsBase& map = MapOf(diskKey);
    // Edited on a copy that replaces the map only when the whole request
    // succeeds: a failure leaves the map, the portions and the index as
    // they were.
    std::unique_ptr<ApplePT::ApplePartitionsBase> edited = map.Clone();
    edited->RemoveEntry(start);
    const auto disk = starts_.find(diskKey);
    if (disk == starts_.end() || disk->second.count(start) == 0)
      ThrowApple(COMMON_LINE_TAG, ApplePT::Codes::kInternalError);
    const PortionMap savedPortions = CurrentPortions();
    const StartIndex savedStarts = starts_;
    map.Swap(*edited);
    try {
      MutableCurrentPortions().erase(id);
      starts_[diskKey].erase(start);
      RebuildPortions();
      return DeleteResult{Common::Error(), FindFreePortionInRange(diskKey, start, length)};
    } catch (...) {
      map.Swap(*edited);
      SetCurrentPortions(savedPortions);
      starts_ = savedStarts;
      throw;
    }
  } catch (const Common::Error& error) {
    return DeleteResult{error, 0};
  }
}

Common::Error AppleDriver::Change(DirectorImpl&, NamedVars::VarContainer& parameters) {
  SetChanged(true);
  try {
    const uint32_t id = parameters.GetRequired(OperationVars::PortionID, COMMON_LINE_TAG).GetNumber();
    (void)AppleLocationOf(id);
    // Step by step: a later step that fails keeps what the earlier ones did.
    ChangeLocation(id, parameters);
    ChangeType(id, parameters);
    ChangeAttributes(id, parameters);
    ChangeOrder(id, parameters);
    ChangeName(id, parameters);
    RebuildPortions();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

void AppleDriver::ChangeLocation(uint32_t id, const NamedVars::VarContainer& bag) {
  ApplePTLocation& location = AppleLocationOf(id);
  const uint64_t start = location.GetStart();
  const uint64_t length = location.GetLength();
  const uint32_t diskKey = location.GetLowerLayerId();
  const uint64_t newStart = bag.GetOr(Keys::kStart, start);
  const uint64_t newLength = bag.GetOr(kSize, length);
  if (newStart == start && newLength == length) return;
  ApplePT::ApplePartitionsBase& map = MapOf(diskKey);
  std::unique_ptr<ApplePT::ApplePartitionsBase> edited = map.Clone();
  edited->ChangeEntry(start, newStart, newLength);
  map.Swap(*edited);
  location.SetStart(newStart);
  location.SetLength(newLength);
  std::map<uint64_t, uint32_t>& starts = starts_[diskKey];
  starts.erase(start);
  starts[newStart] = id;
}

void AppleDriver::ChangeType(uint32_t id, const NamedVars::VarContainer& bag) {
  if (!bag.Has(Keys::kPartitionType)) return;
  const ApplePTLocation& location = AppleLocationOf(id);
  MapOf(location.GetLowerLayerId()).SetType(location.GetStart(), bag.Get(Keys::kPartitionType).name);
}

void AppleDriver::ChangeAttributes(uint32_t id, const NamedVars::VarContainer& bag) {
  if (!bag.Has(Keys::kAttributes)) return;
  const ApplePTLocation& location = AppleLocationOf(id);
  MapOf(location.GetLowerLayerId()).SetStatus(location.GetStart(), bag.Get(Keys::kAttributes));
}

void AppleDriver::ChangeOrder(uint32_t id, const NamedVars::VarContainer& bag) {
  if (!bag.Has(Keys::kNumberInOrder)) return;
  const ApplePTLocation& location = AppleLocationOf(id);
  MapOf(location.GetLowerLayerId()).MoveEntry(location.GetStart(), bag.Get(Keys::kNumberInOrder));
}

void AppleDriver::ChangeName(uint32_t id, const NamedVars::VarContainer& bag) {
  if (!bag.Has(Keys::kFriendlyName)) return;
  const ApplePTLocation& location = AppleLocationOf(id);
  MapOf(location.GetLowerLayerId()).SetName(location.GetStart(), bag.Get(Keys::kFriendlyName));
}

}  // namespace PS
}  // namespace Fdisk
