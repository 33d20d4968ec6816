// Clear group: every portion on the target devices that has a scheme
// location other than a raw one is deleted through the delete operation,
// the volumes of portions without location are released, then the
// computer drops the scheme layers of those devices.
#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/portion.h"
#include "engine/operations/disk_operation_support.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/extractor.h"
#include "engine/operations/layout_estimate.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/parameter_devices.h"
#include "engine/operations/portion_neighbours.h"
#include "engine/operations/volume_operations.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {
namespace {

// Empties the chosen devices by asking again and again for the next portion to handle, so that
// each answer reflects the deletions already made. ClearStrategy::Body holds this loop for both
// stage kinds; the real strategy adds notification, progress, storing, refresh and the platform's
// take-up around it. Handles of deleted portions gather in the strategy and are read through
// GetDeletedPortions. The estimate goes its own way and never runs the loop: it prices the sectors
// that the scheme drivers hold pending for the devices' disks.
constexpr uint32_t kClearFailed = 0x10300B;
constexpr uint32_t kClearFailedMessage = 7640;  // "Cannot clear the group."
constexpr uint32_t kPartitionGone = 0x100C08;
constexpr uint32_t kPartitionGoneMessage = 2428;
constexpr uint32_t kComputerGone = 0x100C09;
constexpr uint32_t kComputerGoneMessage = 2420;
constexpr uint32_t kDeviceGone = 0x100C0C;
constexpr uint32_t kDeviceGoneMessage = 2422;
constexpr uint32_t kDiskGone = 0x100C02;
constexpr uint32_t kDiskGoneMessage = 2430;
constexpr uint32_t kClearEvent = 28;

// The tag comes from the caller, so the outer error points at the place that failed and not at
// this helper.
Common::Error Failed(uint64_t tag, const Common::Error& inner) {
  return WrapOperationError(tag, kClearFailed, kClearFailedMessage, inner);
}

using SkipSet = std::set<ObjectHandle>;

// The first portion still to handle: one without scheme location that the
// run has not passed over yet, or one whose location is not raw.
bool FindNextPortionToDelete(const ComputerImpl& computer, const std::list<ObjectHandle>& devices,
                             const SkipSet& skip, ObjectHandle& found) {
  // The list is read afresh on each call because a deletion changes which portions exist. Say the
  // devices hold a raw portion, an MBR one and one without location: one call returns the MBR
  // portion, another the one without location, and the last returns false because the raw one is
  // passed over.
  for (const ObjectHandle& handle : GetPortionsOnDevices(computer, devices)) {
    const WiseObject<PortionImpl> portion = computer.FindPortion(handle).Lock();
    if (!portion) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
    // Without this test a portion that has no location would be found again after its volume was
    // released, and the loop in Body would not end.
    if (skip.count(handle) != 0) continue;
    // HasLocation is asked first, so the location is fetched only from a portion that has one.
    if (portion->HasLocation() && PS::FindRawLocation(portion->GetPsPortion().GetLocation()) != nullptr) continue;
    found = handle;
    return true;
  }
  return false;
}

class ClearStrategy : public StrategyBase {
 public:
  using StrategyBase::StrategyBase;
  // In order of deletion. It is filled as the loop goes, so after a failed run it still names the
  // portions deleted before the failure.
  std::list<ObjectHandle> deleted;

 protected:
  Common::Error Body() {
    try {
      const WiseObject<ComputerImpl> computer = GetBagComputer(*GetStage(), GetParameters());
      const std::list<ObjectHandle> targets = GetTargetDeviceHandles(*computer, GetParameters());
      SkipSet skip;
      ObjectHandle handle;
      // Each turn either deletes the portion found or puts it into the skip set, so the search
      // moves on every time.
      while (FindNextPortionToDelete(*computer, targets, skip, handle)) {
        const WiseObject<PortionImpl> portion = computer->FindPortion(handle).Lock();
        if (!portion)
          return Failed(COMMON_LINE_TAG, MakeRecord(COMMON_LINE_TAG, kPartitionGone, kPartitionGoneMessage));
        if (portion->HasLocation()) {
          // Begins as a copy of this operation's parameters, so further options reach the delete;
          // the stage, computer and portion are then set to the ones meant here.
          NamedVars::VarContainer bag(GetParameters());
          (void)bag.Set(OperationVars::StageID, GetStage()->GetId());
          (void)bag.Set(OperationVars::ComputerHandle, GetParameters().Get(OperationVars::ComputerHandle));
          (void)bag.Set(OperationVars::PortionHandle, handle);
          const std::unique_ptr<Delete> deletion = GetStage()->MakeDelete(bag, nullptr);
          const Common::Error done = deletion->Execute();
          if (done.Code() != 0) return Failed(COMMON_LINE_TAG, done);
          deleted.push_back(handle);
        } else {
          skip.insert(portion->GetHandle());
          const Common::Error released = computer->ReleasePortionVolume(portion->GetId(), NamedVars::VarContainer());
          // Thrown and not returned, but the handler below catches it and wraps it as the other
          // failures are.
          if (released.Code() != 0) Error::Throw(released);
        }
      }
      // Reached only once the search finds nothing more, so the scheme layers are dropped after
      // the portions that stood on them.
      const Common::Error cleared = computer->ClearGroup(GetParameters());
      if (cleared.Code() != 0) return Failed(COMMON_LINE_TAG, cleared);
      return Common::Error();
    } catch (const Common::Error& error) {
      return Failed(COMMON_LINE_TAG, error);
    }
  }
};

class ClearStrategyVirtual : public ClearStrategy {
 public:
  using ClearStrategy::ClearStrategy;
  // The virtual stage stops after the loop: nothing is stored, refreshed or handed to the
  // platform.
  Common::Error Apply() override { return Body(); }
};

class ClearStrategyReal : public ClearStrategy {
 public:
  using ClearStrategy::ClearStrategy;
  Common::Error Apply() override {
    // Keeps refreshes off until the method returns; the refresh that is wanted is called
    // explicitly after the store.
    MasterImpl::ScopedRefreshDisableGuard guard;
    try {
      Notify(kClearEvent);
      Progress(0);
      const WiseObject<ComputerImpl> computer = FindBagComputer(*GetStage(), GetParameters());
      if (!computer) return Failed(COMMON_LINE_TAG, MakeRecord(COMMON_LINE_TAG, kComputerGone, kComputerGoneMessage));
      // Told afterwards, whatever the devices hold by then.
      const std::list<ObjectHandle> targets = GetTargetDeviceHandles(*computer, GetParameters());
      const Common::Error body = Body();
      // Body has already wrapped its error, so it is passed on as it is.
      if (body.Code() != 0) return body;
      const Common::Error stored = computer->StoreChanges();
      if (stored.Code() != 0) return Failed(COMMON_LINE_TAG, stored);
      Progress(40);
      computer->RefreshLocked(nullptr);
      Progress(60);
      // By now the new layout has been stored, so a failure here is reported as one that needs a
      // restart and not as a failed clear.
      const Common::Error applied = ApplyDeviceHandleChanges(*computer, targets);
      if (applied.Code() != 0)
        return MakeRestartFailure(COMMON_LINE_TAG, kClearFailed, kClearFailedMessage, applied);
      Progress(100);
      return Common::Error();
    } catch (const Common::Error& error) {
      return Failed(COMMON_LINE_TAG, error);
    }
  }
};

// Every sector in either list once, ascending.
std::deque<uint64_t> MergeSectors(const std::deque<uint64_t>& a, const std::deque<uint64_t>& b) {
  // Both inputs must be ascending, as std::set_union requires. {2, 5} and {5, 9} give {2, 5, 9},
  // so a sector that is in both lists is counted once.
  std::deque<uint64_t> merged;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(merged));
  return merged;
}

}  // namespace

ClearGroupImpl::ClearGroupImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : ClearGroupImpl(stage, parameters, observer, kRealStageKind) {}

ClearGroupImpl::ClearGroupImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : ClearGroupImpl(stage, parameters, observer, kVirtualStageKind) {}

ClearGroupImpl::ClearGroupImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                               uint32_t stageKind)
    : StrategyOperation(stage, parameters, stageKind, observer) {
  Install<ClearStrategyReal, ClearStrategyVirtual>(stage);
}

// Unlike the constructor above, this one installs no strategy, so the methods that go through
// GetStrategy rely on one being installed elsewhere.
ClearGroupImpl::ClearGroupImpl(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                               uint32_t stageKind, Observer* observer)
    : StrategyOperation(*stage, parameters, stageKind, observer) {}

std::list<ObjectHandle> ClearGroupImpl::GetDeletedPortions() {
  // An unchecked cast: it holds because both strategies installed above derive from ClearStrategy.
  // Another strategy would have to do so too.
  return static_cast<ClearStrategy&>(GetStrategy()).deleted;
}

uint64_t ClearGroupImpl::GetEstimate() {
  StrategyBase& strategy = GetStrategy();
  const WiseObject<ComputerImpl> computer = GetBagComputer(*strategy.GetStage(), strategy.GetParameters());
  const OperationDeviceSet selected = CollectOperationDevices(*computer, strategy.GetParameters());
  Extractor extractor = Extractor::Create(*computer);
  std::vector<uint32_t> targets;
  for (const auto& entry : selected) {
    // The extractor gathers, so it is cleared for each device; what it returns may be several
    // disks.
    extractor.Clear();
    extractor.AddDevice(entry.first.GetNumber());
    const std::vector<uint32_t> disks = extractor.GetDevices();
    targets.insert(targets.end(), disks.begin(), disks.end());
  }
  // Sorting serves both std::unique and the set intersection below, which needs ascending input.
  // Two devices that share a disk then count it once.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());

  PS::Director& director = computer->GetDirector();
  std::map<uint32_t, std::deque<uint64_t>> plan;
  for (uint32_t id : director.GetDriverOrder()) {
    const PS::Driver* driver = director.LookupDriver(id);
    if (driver == nullptr) continue;
    for (const auto& entry : driver->GetPendingSectors()) {
      extractor.Clear();
      extractor.AddPortion(entry.first);
      const std::vector<uint32_t> disks = extractor.GetDevices();
      std::vector<uint32_t> common;
      // Keeps only the disks that are being cleared; pending sectors of a portion elsewhere do not
      // enter the estimate.
      std::set_intersection(disks.begin(), disks.end(), targets.begin(), targets.end(), std::back_inserter(common));
      for (uint32_t disk : common) {
        const auto found = plan.find(disk);
        if (found == plan.end())
          plan.emplace(disk, entry.second);
        else
          found->second = MergeSectors(found->second, entry.second);
      }
    }
  }
  // Nothing pending still gives an estimate of 1, not 0.
  if (plan.empty()) return 1;

  double sum = 0.0;
  for (const auto& entry : plan) {
    WiseObject<DeviceImpl> device;
    // An expired reference is swallowed here so that it ends in the same device error as an empty
    // one.
    try {
      device = computer->FindDeviceById(InternalID(entry.first)).Lock();
    } catch (const BadWeakPtr&) {
    }
    if (!device) ThrowTracedFailure(COMMON_LINE_TAG, kClearFailed, kClearFailedMessage, kDeviceGone, kDeviceGoneMessage);
    const WiseObject<SimpleDisk> disk = device->GetSimpleDisk(IOAccessMode::ID::Unlocked);
    if (!disk) ThrowTracedFailure(COMMON_LINE_TAG, kClearFailed, kClearFailedMessage, kDiskGone, kDiskGoneMessage);
    // The count is widened to 64 bits before the multiplication. Three sectors of 512 bytes give
    // 1536.
    const uint64_t bytes = static_cast<uint64_t>(entry.second.size()) * disk->GetSectorSize();
    sum = AddWriteTime(sum, bytes, device->GetTransferRate(false));
  }
  return RoundEstimate(sum);
}

std::u16string ClearGroupImpl::GetStartedText() { return StartedText(Subjects::kClearGroup); }
std::u16string ClearGroupImpl::GetCompletedText() { return CompletedText(Subjects::kClearGroup); }
std::u16string ClearGroupImpl::GetFailedText() { return FailedText(Subjects::kClearGroup); }

}  // namespace Operations
}  // namespace Fdisk
