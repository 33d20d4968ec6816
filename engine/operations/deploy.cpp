// Deploy: a new MBR, GPT or dynamic-disk scheme on devices that carry
// nothing but raw space and service partitions. A raw device bound for
// GPT first receives an MBR of its own.
#include <list>
#include <memory>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/disk_operation_support.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/extractor.h"
#include "engine/operations/layout_estimate.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/parameter_devices.h"
#include "engine/operations/portion_neighbours.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kDeployFailed = 0x103010;
constexpr uint32_t kDeployFailedMessage = 7641;  // "Cannot convert to a dynamic disk."
constexpr uint32_t kNotSupported = 0x100C07;
constexpr uint32_t kNotSupportedMessage = 2427;
constexpr uint32_t kPartitionGone = 0x100C08;
constexpr uint32_t kPartitionGoneMessage = 2428;
constexpr uint32_t kDeviceGone = 0x100C0C;
constexpr uint32_t kDeviceGoneMessage = 2422;
constexpr uint32_t kDiskGone = 0x100C02;
constexpr uint32_t kDiskGoneMessage = 2430;
constexpr uint32_t kDeployEvent = 17;

// Puts the cause under the deploy code and message. Errors that have already been through here are
// passed on as they are, so the cause is wrapped once.
Common::Error Failed(uint64_t tag, const Common::Error& inner) {
  return WrapOperationError(tag, kDeployFailed, kDeployFailedMessage, inner);
}

bool NamesDevices(const NamedVars::VarContainer& parameters) {
  return parameters.Has(OperationVars::GroupID) || parameters.Has(OperationVars::DeviceID) ||
         parameters.Has(OperationVars::DiskID) || parameters.Has(OperationVars::DeviceIDList);
}

// The devices the bag names. A bag that names only scheme portions (the
// raw portion of a disk, say) means the disks under them, not every device
// of the computer: other disks' partitions must not refuse the request.
std::list<ObjectHandle> DeployTargets(ComputerImpl& computer, const NamedVars::VarContainer& parameters) {
  // Device, disk and group ids win: portion ids are looked at only when the bag has none of those.
  // A bag with neither kind also goes to GetTargetDeviceHandles.
  const bool portions = parameters.Has(OperationVars::PortionID) || parameters.Has(OperationVars::PortionIDList);
  if (NamesDevices(parameters) || !portions) return GetTargetDeviceHandles(computer, parameters);
  Extractor extractor = Extractor::Create(computer);
  for (const auto& entry : CollectOperationPortions(computer, parameters)) extractor.AddPortion(entry.first.GetNumber());
  std::list<ObjectHandle> handles;
  // Going through device ids lets several portions of the bag lead to their disks without a handle
  // lookup for each portion. A device that is gone throws here: Body and the real Apply turn that
  // into a deploy failure, while GetEstimate lets it through to its caller.
  for (uint32_t id : extractor.GetDevices()) {
    const WiseObject<DeviceImpl> device = computer.FindDeviceById(InternalID(id)).LockOrThrow(COMMON_LINE_TAG);
    handles.push_back(device->GetHandle());
  }
  return handles;
}

bool IsRaw(const PortionImpl& portion) { return PS::FindRawLocation(portion.GetPsPortion().GetLocation()) != nullptr; }

// A portion without a location is not a service partition, so unless it is raw, Body refuses the
// deploy because of it.
bool IsService(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  return location != nullptr && location->IsServicePartition();
}

// Body holds the work both stages share, which is checking the targets and changing the model. The
// virtual strategy stops there; the real one goes on to store and apply the change.
class DeployStrategy : public SchemeChangeStrategy {
 public:
  using SchemeChangeStrategy::SchemeChangeStrategy;

 protected:
  Common::Error Body() {
    try {
      const WiseObject<ComputerImpl> computer = GetBagComputer(*GetStage(), GetParameters());
      const std::list<ObjectHandle> targets = DeployTargets(*computer, GetParameters());
      // All portions on all targets are checked before anything is created, so a refusal leaves
      // the scheme untouched. With two disks, one raw and one holding a data partition, the data
      // partition refuses the request for both. The throw lands in the catch below and comes back
      // as a deploy failure with kNotSupported as its cause.
      for (const ObjectHandle& handle : GetPortionsOnDevices(*computer, targets)) {
        const WiseObject<PortionImpl> portion = computer->FindPortion(handle).LockOrThrow(COMMON_LINE_TAG);
        if (IsRaw(*portion) || IsService(*portion)) continue;
        Error::Throw(COMMON_LINE_TAG, kNotSupported, Common::Msg(kNotSupportedMessage));
      }
      const PS::Type type = GetParameters().Get(EngineKeys::PSType);
      if (type == PS::kGpt) {
        // This has to come before the GPT is created. Its error is already wrapped, hence the
        // plain return.
        const Common::Error mbr = GiveRawDevicesMbr(*computer, targets);
        if (mbr.Code() != 0) return mbr;
      }
      const ComputerImpl::GroupsResult made = computer->CreatePartitionScheme(GetParameters());
      if (made.error.Code() != 0) return Failed(COMMON_LINE_TAG, made.error);
      // Reached only once the scheme has been created, so a failed deploy hands no groups to Keep.
      Keep(*computer, made.groups);
      return Common::Error();
    } catch (const Common::Error& error) {
      return Failed(COMMON_LINE_TAG, error);
    }
  }

 private:
  // A GPT is laid over the MBR that holds its protective entry.
  Common::Error GiveRawDevicesMbr(ComputerImpl& computer, const std::list<ObjectHandle>& targets) {
    EngineKeys::HandleList raw;
    for (const ObjectHandle& device : targets) {
      const std::list<ObjectHandle> portions = GetPortionsOnDevices(computer, {device});
      // A device is raw only if its single portion is raw. Raw space beside a service partition
      // makes two portions, so that device gets no MBR here, and neither does a device that lists
      // no portion.
      if (portions.size() != 1) continue;
      WiseObject<PortionImpl> portion;
      // An expired pointer may show up as a BadWeakPtr or as a null result. Swallowing the
      // exception leaves the portion null, so both end in the same kPartitionGone failure.
      try {
        portion = computer.FindPortion(portions.front()).Lock();
      } catch (const BadWeakPtr&) {
      }
      if (!portion) return Failed(COMMON_LINE_TAG, MakeRecord(COMMON_LINE_TAG, kPartitionGone, kPartitionGoneMessage));
      if (IsRaw(*portion)) raw.push_back(device);
    }
    // Without this return the scheme call below would get an empty device list.
    if (raw.empty()) return Common::Error();
    // A separate bag is needed because the operation's own asks for GPT and may name devices that
    // are not raw. This one carries the computer, the raw devices and the MBR type.
    NamedVars::VarContainer bag;
    (void)bag.Set(OperationVars::ComputerHandle, GetParameters().Get(OperationVars::ComputerHandle));
    (void)bag.Set(OperationVars::DeviceHandleList, raw);
    (void)bag.Set(EngineKeys::PSType, PS::kMbr);
    const ComputerImpl::GroupsResult made = computer.CreatePartitionScheme(bag);
    if (made.error.Code() != 0) return Failed(COMMON_LINE_TAG, made.error);
    return Common::Error();
  }
};

class DeployStrategyVirtual : public DeployStrategy {
 public:
  using DeployStrategy::DeployStrategy;
  Common::Error Apply() override { return Body(); }
};

// The order matters: the device ids are taken first, Body changes the model, StoreChanges runs
// under the disk lock, and only then come the refresh and the device changes. Progress goes 0, 40,
// 60, 100, and a failure leaves it at the last step reached.
class DeployStrategyReal : public DeployStrategy {
 public:
  using DeployStrategy::DeployStrategy;
  Common::Error Apply() override {
    // Lives until Apply returns by whichever path, so it spans the model change, the store and the
    // explicit RefreshLocked.
    MasterImpl::ScopedRefreshDisableGuard guard;
    try {
      Notify(kDeployEvent);
      Progress(0);
      // Named before the change: a raw portion that names a disk is gone
      // once the disk has its scheme.
      std::list<uint32_t> ids;
      for (const ObjectHandle& device : DeployTargets(*GetBagComputer(*GetStage(), GetParameters()), GetParameters()))
        ids.push_back(Registry::ToInternalID(device).GetNumber());
      const Common::Error body = Body();
      if (body.Code() != 0) return body;
      const WiseObject<ComputerImpl> computer = GetBagComputer(*GetStage(), GetParameters());
      {
        // The inner block limits the holder to the store; it is gone before the refresh and
        // ApplyDeviceChangesById run.
        DiskLocker::Holder locked(DiskLocker::Create(*computer, ids));
        const Common::Error stored = computer->StoreChanges();
        if (stored.Code() != 0) return Failed(COMMON_LINE_TAG, stored);
        Progress(40);
      }
      computer->RefreshLocked(nullptr);
      Progress(60);
      std::list<InternalID> told;
      for (uint32_t id : ids) told.push_back(InternalID(id));
      // By now the changes have been stored, so a failure here is reported through
      // MakeRestartFailure and not as a plain deploy failure.
      const Common::Error applied = ApplyDeviceChangesById(*computer, told);
      if (applied.Code() != 0)
        return MakeRestartFailure(COMMON_LINE_TAG, kDeployFailed, kDeployFailedMessage, applied);
      Progress(100);
      return Common::Error();
    } catch (const Common::Error& error) {
      return Failed(COMMON_LINE_TAG, error);
    }
  }
};

// The cast is unchecked. It holds because both strategies installed below derive from
// SchemeChangeStrategy; any other strategy installed for a deploy must do so too.
const SchemeChangeStrategy& StrategyOf(StrategyBase& strategy) {
  return static_cast<const SchemeChangeStrategy&>(strategy);
}

}  // namespace

DeployImpl::DeployImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : DeployImpl(stage, parameters, observer, kRealStageKind) {}

DeployImpl::DeployImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : DeployImpl(stage, parameters, observer, kVirtualStageKind) {}

DeployImpl::DeployImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                       uint32_t stageKind)
    : StrategyOperation(stage, parameters, stageKind, observer) {
  Install<DeployStrategyReal, DeployStrategyVirtual>(stage);
}

// Installs no strategy. Whoever builds on this constructor must install one before the result
// getters or GetEstimate are called, since they go through GetStrategy. The stage is dereferenced,
// so it must not be null.
DeployImpl::DeployImpl(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                       uint32_t stageKind, Observer* observer)
    : StrategyOperation(*stage, parameters, stageKind, observer) {}

std::list<ObjectHandle> DeployImpl::GetChangedGroups() {
  return StrategyOf(GetStrategy()).GetGroups(IsDone(), kDeployFailed, kDeployFailedMessage);
}

std::list<ObjectHandle> DeployImpl::GetChangedLayout() {
  return StrategyOf(GetStrategy()).GetLayout(IsDone(), kDeployFailed, kDeployFailedMessage);
}

// Adds up the time to write the scheme's sectors on each target, then a fixed overhead per device.
// For GPT on a disk with 512-byte sectors that is 66 * 512 = 33792 bytes at the device's write
// rate; for LDM it is 2048 * 512 = 1048576 bytes. Other scheme types throw before a device is
// looked up by id.
uint64_t DeployImpl::GetEstimate() {
  StrategyBase& strategy = GetStrategy();
  const WiseObject<ComputerImpl> computer = GetBagComputer(*strategy.GetStage(), strategy.GetParameters());
  const std::list<ObjectHandle> targets = DeployTargets(*computer, strategy.GetParameters());
  uint64_t sectors = 0;
  switch (strategy.GetParameters().Get(EngineKeys::PSType)) {
    case PS::kMbr: sectors = 1; break;
    case PS::kGpt: sectors = 66; break;
    case PS::kLdm: sectors = 2048; break;
    default:
      ThrowTracedFailure(COMMON_LINE_TAG, kDeployFailed, kDeployFailedMessage, Codes::kNotImplemented,
                         Messages::kNotImplemented);
  }
  double sum = 0.0;
  for (const ObjectHandle& handle : targets) {
    WiseObject<DeviceImpl> device;
    try {
      device = computer->FindDeviceById(Registry::ToInternalID(handle)).Lock();
    } catch (const BadWeakPtr&) {
    }
    if (!device)
      ThrowTracedFailure(COMMON_LINE_TAG, kDeployFailed, kDeployFailedMessage, kDeviceGone, kDeviceGoneMessage);
    // A device that is present but yields no disk fails with kDiskGone, apart from the kDeviceGone
    // of a missing device.
    const WiseObject<SimpleDisk> disk = device->GetSimpleDisk(IOAccessMode::ID::Unlocked);
    if (!disk) ThrowTracedFailure(COMMON_LINE_TAG, kDeployFailed, kDeployFailedMessage, kDiskGone, kDiskGoneMessage);
    sum = AddWriteTime(sum, sectors * disk->GetSectorSize(), device->GetTransferRate(false));
  }
  // Rounding once, after the sum, keeps the fractions of the single devices from being rounded one
  // by one.
  return RoundEstimate(sum) + targets.size() * GetDeviceOverhead();
}

std::u16string DeployImpl::GetStartedText() { return StartedText(Subjects::kDeploy); }
std::u16string DeployImpl::GetCompletedText() { return CompletedText(Subjects::kDeploy); }
std::u16string DeployImpl::GetFailedText() { return FailedText(Subjects::kDeploy); }

}  // namespace Operations
}  // namespace Fdisk
