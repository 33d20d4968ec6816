// The migration of a group's disks into a dynamic group: the dynamic-disk
// driver imports them as foreign disks, and around that request the old
// portions are matched to the new ones by volume GUID so that their mount
// points (and, on the virtual stage, their file-system state) carry over.
// What differs between the stages is the execution policy.
#include <memory>
#include <set>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/dynamic_volume_matching.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/model/disk.h"
#include "engine/model/group_types.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/disk_operations.h"
#include "component/mount_point.h"
#include "engine/operations/observer.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/operations/volume_operation_support.h"

namespace Fdisk {
namespace Operations {

namespace {

// The code and text under which failures of this operation are reported, the subject of its
// started, completed and failed texts, and the event sent to the observer before the groups are
// checked.
constexpr uint32_t kCannotMigrate = 0x103031;
constexpr uint32_t kCannotMigrateText = 7652;
constexpr uint32_t kMigrateSubject = 7653;
constexpr uint32_t kAnnounceEvent = 32;

// Wraps the cause instead of replacing it, so the reason stays attached to the general message.
Common::Error CannotMigrate(uint64_t tag, const Common::Error& inner) {
  return WrapOperationError(tag, kCannotMigrate, kCannotMigrateText, inner);
}

[[noreturn]] void ThrowCode(uint64_t tag, uint32_t code, uint32_t message) {
  Error::Throw(tag, code, Common::Msg(message));
}

// For references that must still be alive: an expired one throws. Places where a vanished object
// is acceptable call Lock themselves and skip the empty result.
template <class T>
WiseObject<T> Strong(const WeakObject<T>& weak) {
  WiseObject<T> strong = weak.Lock();
  if (!strong) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return strong;
}

// The extent lists must be equal as a whole; overlapping or partly equal portions do not count as
// the same.
bool SameExtents(const PortionImpl& a, const PortionImpl& b) { return a.GetExtents() == b.GetExtents(); }

}  // namespace

class MigrateDisksImpl::Impl {
 public:
  // The steps around the import where the stages differ. All do nothing by default: the real
  // policy overrides the preparation of the groups, the virtual one the storing, creating and
  // restoring. Migrate calls them in a fixed order, the same for both stages.
  class ExecutionPolicy {
   public:
    // Old portion handle -> the old portion, kept alive for one run.
    class StoredFileSystems {
     public:
      std::map<ObjectHandle, WiseObject<PortionImpl>>& Get() { return map_; }
      const std::map<ObjectHandle, WiseObject<PortionImpl>>& Get() const { return map_; }

     private:
      std::map<ObjectHandle, WiseObject<PortionImpl>> map_;
    };
    virtual ~ExecutionPolicy() = default;
    virtual void StoreFileSystems(StoredFileSystems&, const PortionGroupImpl&) {}
    // The handle map is passed by value, so an override works on its own copy and cannot change
    // the result reported to the caller.
    virtual void RestoreFileSystems(const StoredFileSystems&, const PortionGroupImpl&, HandleMap) {}
    virtual void PrepareGroup(OperatingSystemImpl&, const PortionGroupImpl&) {}
    virtual void CreateVolumes(const PortionGroupImpl&) {}
  };
  class RealExecutionPolicy;
  class VirtualExecutionPolicy;

  Impl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, bool isVirtual);
  virtual ~Impl() = default;
  virtual void Run();

  // The results are filled in during Run and handed out by the getters of the outer class; before
  // a run they are empty.
  ObjectHandle resultGroup;
  std::list<ObjectHandle> resultDevices;
  HandleMap replaced;
  // Replaceable from outside before the run. An empty function turns the step off, as
  // SetPrimaryGroups returns at once.
  PrimaryGroupSetter primarySetter;

 private:
  WiseObject<ComputerImpl> Computer() const;
  WiseObject<PortionGroupImpl> SourceGroup() const;
  WiseObject<PortionGroupImpl> TargetGroup() const;
  void Migrate();
  WiseObject<PortionGroupImpl> ImportDisks();
  void SetPrimaryGroups(const PortionGroupImpl& group);

  Observer* observer_;
  std::unique_ptr<ExecutionPolicy> policy_;
  WiseObject<StageImpl> stage_;
  NamedVars::VarContainer parameters_;
};

// The refresh guard is a member, so it takes effect when Impl's constructor creates the policy and
// ends with the policy; it covers more than the run itself.
class MigrateDisksImpl::Impl::RealExecutionPolicy : public ExecutionPolicy {
 public:
  // Bring the group's present disks online for the system before the
  // driver reads them.
  void PrepareGroup(OperatingSystemImpl& system, const PortionGroupImpl& group) override {
    ComputerImpl* computer = group.GetComputer();
    if (computer == nullptr) ThrowInternalError(COMMON_LINE_TAG);
    for (const auto& entry : group.GetDevices()) {
      const WiseObject<DeviceImpl> device = Strong(entry.second);
      // A missing member has no disk that could be brought online. It is passed over here but
      // still takes part in the import.
      if (dynamic_cast<MissingDeviceImpl*>(device.get()) != nullptr) continue;
      // The key of the device map serves as the disk's ID. A device that is not found as a disk is
      // skipped, and so is a disk that is already online.
      const WiseObject<DiskImpl> disk = computer->FindDiskById(entry.first).Lock();
      if (!disk) continue;
      if (system.IsDiskOnline(*disk)) continue;
      // A disk that cannot be brought online ends the migration here, before the import has
      // changed anything.
      const Common::Error set = system.SetDiskOnline(*disk, true);
      if (set.Code() != 0) throw Fdisk::Error(set);
    }
  }

 private:
  // The master is not refreshed while the layout changes under it.
  MasterImpl::ScopedRefreshDisableGuard guard_;
};

class MigrateDisksImpl::Impl::VirtualExecutionPolicy : public ExecutionPolicy {
 public:
  // Strong references are stored, so the old portions and their file-system holders outlive the
  // import that removes them from the model. Clearing first drops whatever an earlier run left.
  void StoreFileSystems(StoredFileSystems& store, const PortionGroupImpl& source) override {
    store.Get().clear();
    for (const auto& entry : source.GetPortions()) {
      const WiseObject<PortionImpl> portion = Strong(entry.second);
      store.Get()[portion->GetHandle()] = portion;
    }
  }
  // Free space gets no volume, and a portion that has expired is passed over. Migrate matches the
  // old volumes to the new ones after this step.
  void CreateVolumes(const PortionGroupImpl& group) override {
    ComputerImpl* computer = group.GetComputer();
    if (computer == nullptr) ThrowInternalError(COMMON_LINE_TAG);
    for (const auto& entry : group.GetPortions()) {
      const WiseObject<PortionImpl> portion = entry.second.Lock();
      // A failed volume is reported by the computer itself.
      if (portion && !portion->IsFree()) (void)computer->CreateVolume(entry.first, NamedVars::VarContainer());
    }
  }
  // Each old portion is looked up by its replacement handle, or by its own if it has none. If that
  // finds a portion, it is used when its extents are equal and otherwise nothing is restored; if
  // it finds none, the first portion with equal extents is taken.
  void RestoreFileSystems(const StoredFileSystems& store, const PortionGroupImpl& group, HandleMap replaced) override {
    const PortionGroupImpl::PortionIdMap portions = group.GetPortions();
    for (const auto& entry : store.Get()) {
      const auto mapped = replaced.find(entry.first);
      const ObjectHandle wanted = mapped != replaced.end() ? mapped->second : entry.first;
      const PortionImpl& old = *entry.second;
      WiseObject<PortionImpl> target;
      // The group's map is keyed by internal ID, so the handle has to be converted before the
      // lookup.
      const auto found = portions.find(Registry::ToInternalID(wanted));
      const WiseObject<PortionImpl> candidate = found != portions.end() ? found->second.Lock() : WiseObject<PortionImpl>();
      if (candidate) {
        // A match of other extents is not searched further.
        if (SameExtents(*candidate, old)) target = candidate;
      } else {
        for (const auto& p : portions) {
          const WiseObject<PortionImpl> other = Strong(p.second);
          if (SameExtents(*other, old)) {
            target = other;
            break;
          }
        }
      }
      // The new portion gets a virtual copy of the old state, not the old holder itself, which
      // still belongs to the stored portion.
      if (target) target->SetFsHolder(old.GetFsHolder().CreateVirtualCopy());
    }
    // One notification after all holders are in place, so listeners do not see a half-restored
    // group.
    if (group.GetComputer() != nullptr) group.GetComputer()->NotifyChanged();
  }
};

// The default setter makes the group the system's primary dynamic group. The policy is chosen once
// here, and the rest of the class does not ask again which stage it is on.
MigrateDisksImpl::Impl::Impl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                             bool isVirtual)
    : primarySetter([](OperatingSystemImpl& system, const PortionGroupImpl& group) {
        return system.SetPrimaryDynamicGroup(group);
      }),
      observer_(observer),
      stage_(SelfOf(stage)),
      parameters_(parameters) {
  if (isVirtual)
    policy_.reset(new VirtualExecutionPolicy());
  else
    policy_.reset(new RealExecutionPolicy());
}

// Resolved afresh from the stage and the parameters on each call instead of being cached.
WiseObject<ComputerImpl> MigrateDisksImpl::Impl::Computer() const {
  WiseObject<ComputerImpl> computer;
  if (!ResolveComputer(StageVarsPair(stage_, parameters_), computer)) ThrowInternalError(COMMON_LINE_TAG);
  return computer;
}

// The resolver's result is dropped on purpose: an unresolved group comes back as an empty pointer,
// and the callers decide which error that is.
WiseObject<PortionGroupImpl> MigrateDisksImpl::Impl::SourceGroup() const {
  WiseObject<PortionGroupImpl> group;
  (void)ResolvePortionGroup(MakeSourcePair(StageVarsPair(stage_, parameters_)), group);
  return group;
}

WiseObject<PortionGroupImpl> MigrateDisksImpl::Impl::TargetGroup() const {
  WiseObject<PortionGroupImpl> group;
  (void)ResolvePortionGroup(StageVarsPair(stage_, parameters_), group);
  return group;
}

// The computer is resolved first merely for its check, so a bad one fails before the observer
// hears anything. Then come the announcement, the group checks, the migration and the collection
// of the result.
void MigrateDisksImpl::Impl::Run() {
  (void)Computer();
  const StageVarsPair source = MakeSourcePair(StageVarsPair(stage_, parameters_));
  const WiseObject<PortionGroupImpl> sourceGroup = SourceGroup();
  const WiseObject<PortionGroupImpl> targetGroup = TargetGroup();
  // The reply is not looked at, so the observer cannot stop the migration through it.
  if (observer_ != nullptr) {
    NamedVars::VarContainer reply;
    (void)static_cast<ProgressObserver*>(observer_)->OnEvent(kAnnounceEvent, parameters_, reply);
  }
  if (!sourceGroup) {
    // A bare device list without a source group is a recognised request that is not supported, so
    // it gets a different code from a request that names no source at all.
    if (source.GetParameters().Has(EngineKeys::DeviceIDList))
      ThrowCode(COMMON_LINE_TAG, Codes::kNotImplemented, Messages::kNotImplemented);
    ThrowCode(COMMON_LINE_TAG, Codes::kInvalidParameter, Messages::kInvalidParameter);
  }
  if (!targetGroup) ThrowCode(COMMON_LINE_TAG, Codes::kNotImplemented, Messages::kNotImplemented);
  Migrate();
  // The group is looked up again by its handle, and the device list is rebuilt from it. If the
  // group cannot be found, the list stays empty and the run still succeeds.
  const WiseObject<PortionGroupImpl> result = Computer()->FindPortionGroup(resultGroup).Lock();
  resultDevices.clear();
  if (result)
    for (const auto& entry : result->GetDevices()) resultDevices.push_back(Strong(entry.second)->GetHandle());
}

// Everything about the old layout has to be collected before ImportDisks: file systems, mount
// points and the volumes the matchers learn. After the import the old portions are no longer in
// the groups, and what was not recorded cannot be carried over.
void MigrateDisksImpl::Impl::Migrate() {
  const WiseObject<PortionGroupImpl> source = SourceGroup();
  if (!source) ThrowInternalError(COMMON_LINE_TAG);
  WiseObject<OperatingSystemImpl> system;
  if (!ResolveOperatingSystem(StageVarsPair(stage_, parameters_), system) || !system)
    ThrowInternalError(COMMON_LINE_TAG);
  const WiseObject<PortionGroupImpl> target = TargetGroup();
  // Both groups are prepared, as the import works on the disks of the source and the group
  // information of the target.
  policy_->PrepareGroup(*system, *source);
  policy_->PrepareGroup(*system, *target);

  ExecutionPolicy::StoredFileSystems store;
  policy_->StoreFileSystems(store, *source);

  const WiseObject<ComputerImpl> computer = Computer();
  // Without an active system there are no mount points to carry over; the
  // rest of the migration goes on.
  const WiseObject<OperatingSystemImpl> active = computer->GetOSManagerImpl().GetActiveOperatingSystemImpl();
  // Keyed by the old handle. Portions without mount points get no entry, so they are not touched
  // when the points are put back.
  std::map<ObjectHandle, std::set<MountPoint>> mountPoints;
  if (active)
    for (const WiseObject<PortionGroupImpl>& group : {source, target})
      for (const auto& entry : group->GetPortions()) {
        const WiseObject<PortionImpl> portion = Strong(entry.second);
        std::set<MountPoint> points = active->GetMountPoints(*portion);
        if (!points.empty()) mountPoints[portion->GetHandle()] = std::move(points);
      }

  // Two maps, one per group, so that the target's matches can be given precedence below. They are
  // declared before the matchers, which hold pointers to them.
  HandleMap fromSource, fromTarget;
  LdmVolumeMatcher sourceMatcher(&fromSource), targetMatcher(&fromTarget);
  sourceMatcher.LearnGroup(*source);
  targetMatcher.LearnGroup(*target);

  const WiseObject<PortionGroupImpl> result = ImportDisks();
  policy_->CreateVolumes(*result);
  // The same matchers that learned the old groups now look at the new one and fill their maps from
  // old handle to new.
  sourceMatcher.MatchGroup(*result);
  targetMatcher.MatchGroup(*result);

  // New -> old, the target group's correspondence first, so it wins.
  std::map<ObjectHandle, ObjectHandle> byNew;
  // emplace keeps the first entry for a key. If target volume T and source volume S both match new
  // volume N, byNew holds N to T, S is dropped, and the inverted map ends up as T to N.
  for (const auto& entry : fromTarget) byNew.emplace(entry.second, entry.first);
  for (const auto& entry : fromSource) byNew.emplace(entry.second, entry.first);
  replaced.clear();
  for (const auto& entry : byNew) replaced[entry.second] = entry.first;

  policy_->RestoreFileSystems(store, *result, replaced);

  // The active system is taken again: the import may have had the
  // computer read its systems anew.
  const WiseObject<OperatingSystemImpl> now = computer->GetOSManagerImpl().GetActiveOperatingSystemImpl();
  // Needs a system both before and after the import: the first supplied the recorded points, the
  // second receives them.
  if (active && now)
    for (const auto& entry : replaced) {
      const auto recorded = mountPoints.find(entry.first);
      if (recorded == mountPoints.end()) continue;
      const WiseObject<PortionImpl> portion = computer->FindPortion(entry.second).Lock();
      // Set just when the points differ, so a volume that kept its mount points through the import
      // is not written again.
      if (portion && now->GetMountPoints(*portion) != recorded->second) now->SetMountPoints(*portion, recorded->second);
    }
  // The import replaced every portion: a system on one of them was parked
  // under its old portion and is found on the group only once it follows
  // the replacement.
  computer->GetOSManagerImpl().Update(0, replaced);
  SetPrimaryGroups(*result);
}

// Asks the driver for the import by creating a partition scheme with the source's devices and the
// target's group information, then stores the changes. It returns the group that holds the disks
// afterwards.
WiseObject<PortionGroupImpl> MigrateDisksImpl::Impl::ImportDisks() {
  const WiseObject<ComputerImpl> computer = Computer();
  const WiseObject<PortionGroupImpl> source = SourceGroup();
  const WiseObject<PortionGroupImpl> target = TargetGroup();
  if (!source || !target) ThrowInternalError(COMMON_LINE_TAG);
  // The target must be a dynamic group, since the request needs its group information; another
  // kind is refused as not supported before anything is sent.
  Detector::GroupImplDetector<LdmGroupImpl> detector;
  target->GetTypeImpl().Accept(detector);
  if (detector.found == nullptr) ThrowCode(COMMON_LINE_TAG, OperationCodes::kNotSupported, OperationCodes::kNotSupportedMessage);

  NamedVars::VarContainer request;
  (void)request.Set(LdmKeys::LdmGroupInfo, detector.found->GetGroupInfo());
  (void)request.Set(LdmKeys::ImportForeign, true);
  std::list<InternalID> devices;
  // Missing members are listed like present ones.
  for (const auto& entry : source->GetDevices()) devices.push_back(entry.first);
  (void)request.Set(EngineKeys::DeviceIDList, devices);
  (void)request.Set(EngineKeys::PSType, PS::Type::kLdm);

  const ComputerImpl::GroupsResult imported = computer->CreatePartitionScheme(request);
  if (imported.error.Code() != 0) throw Fdisk::Error(imported.error);
  // One import may yield one group at most; several would leave it unclear which one holds the
  // result.
  if (imported.groups.size() > 1) ThrowInternalError(COMMON_LINE_TAG);
  // An empty list means no new group was made, so the target's handle stands for the result. With
  // one group reported, that group's handle is taken, and in both cases it must resolve.
  resultGroup = imported.groups.empty() ? target->GetHandle() : imported.groups.front();
  const WiseObject<PortionGroupImpl> result = computer->FindPortionGroup(resultGroup).Lock();
  if (!result) ThrowInternalError(COMMON_LINE_TAG);
  // Stored before the matching begins, so a failure here ends the run with no mount points or file
  // systems transferred.
  const Common::Error stored = computer->StoreChanges();
  if (stored.Code() != 0) throw CannotMigrate(COMMON_LINE_TAG, stored);
  return result;
}

// Goes through the systems found on the new group's portions and makes the group primary for each.
// Systems that have expired are skipped, and the first failing call throws, which leaves later
// systems unset.
void MigrateDisksImpl::Impl::SetPrimaryGroups(const PortionGroupImpl& group) {
  if (!primarySetter) return;
  const WiseObject<ComputerImpl> computer = Computer();
  for (const auto& entry : group.GetPortions()) {
    const WiseObject<PortionImpl> portion = Strong(entry.second);
    for (const auto& os : computer->GetOSManagerImpl().GetOperatingSystemsOnPortion(portion->GetHandle())) {
      const WiseObject<OperatingSystemImpl> system = os.second.Lock();
      if (!system) continue;
      const Common::Error set = primarySetter(*system, group);
      if (set.Code() != 0) throw Fdisk::Error(set);
    }
  }
}

// The two public constructors differ in the stage kind and the virtual flag, which must agree: the
// kind goes to the base class, the flag selects the policy.
MigrateDisksImpl::MigrateDisksImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : MigrateDisksImpl(AsStage(stage), parameters, observer, kRealStageKind, false) {}

MigrateDisksImpl::MigrateDisksImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters,
                                   Observer* observer)
    : MigrateDisksImpl(AsStage(stage), parameters, observer, kVirtualStageKind, true) {}

// The base is constructed first, so GetParameters can be used here; Impl gets the operation's own
// parameters and not the constructor's argument.
MigrateDisksImpl::MigrateDisksImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                                   uint32_t stageKind, bool isVirtual)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer),
      impl_(new Impl(stage, GetParameters(), observer, isVirtual)) {}

MigrateDisksImpl::~MigrateDisksImpl() = default;

// Each step builds on the one before: the computer yields the system, and the system the group.
// The first failure is returned wrapped, and nothing is thrown on purpose. The source group is not
// looked at here; that is left to Impl::Run.
Common::Error MigrateDisksImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  ParameterReader reader(parameters);
  WiseObject<ComputerImpl> computer;
  Common::Error error = reader.GetComputer(GetStage(), computer);
  if (error.Code() != 0) return CannotMigrate(COMMON_LINE_TAG, error);
  WiseObject<OperatingSystemImpl> system;
  error = reader.GetOperatingSystem(computer, system);
  if (error.Code() != 0) return CannotMigrate(COMMON_LINE_TAG, error);
  WiseObject<PortionGroupImpl> group;
  error = reader.GetPortionGroup(system, group);
  if (error.Code() != 0) return CannotMigrate(COMMON_LINE_TAG, error);
  return Common::Error();
}

// Turns the errors thrown inside into a returned one under the operation's own code. Exceptions
// that are not a Common::Error pass through to the caller.
Common::Error MigrateDisksImpl::Run() {
  if (!impl_) return CannotMigrate(COMMON_LINE_TAG, Common::Error(COMMON_LINE_TAG, Codes::kInternalError,
                                                                  Common::Msg(Messages::kInternalError)));
  try {
    impl_->Run();
  } catch (const Common::Error& error) {
    return CannotMigrate(COMMON_LINE_TAG, error);
  }
  return Common::Error();
}

std::u16string MigrateDisksImpl::GetStartedText() { return StartedText(kMigrateSubject); }
std::u16string MigrateDisksImpl::GetCompletedText() { return CompletedText(kMigrateSubject); }
std::u16string MigrateDisksImpl::GetFailedText() { return FailedText(kMigrateSubject); }

// Set during the import, so it can hold a valid handle even if a later step of the run failed.
ObjectHandle MigrateDisksImpl::GetResultGroup() {
  if (!impl_) ThrowInternalError(COMMON_LINE_TAG);
  return impl_->resultGroup;
}

std::list<ObjectHandle> MigrateDisksImpl::GetResultDevices() {
  if (!impl_) ThrowInternalError(COMMON_LINE_TAG);
  return impl_->resultDevices;
}

// Maps old handles to new ones. An old volume for which no match was found has no entry, so
// callers must not take absence to mean that its handle is still valid.
MigrateDisksImpl::HandleMap MigrateDisksImpl::GetReplacedHandles() const {
  if (!impl_) ThrowInternalError(COMMON_LINE_TAG);
  return impl_->replaced;
}

// Has to be called before Run to have an effect. Without an Impl the call is ignored, unlike the
// getters, which throw.
void MigrateDisksImpl::SetPrimaryGroupSetter(PrimaryGroupSetter setter) {
  if (impl_) impl_->primarySetter = std::move(setter);
}

}  // namespace Operations
}  // namespace Fdisk
