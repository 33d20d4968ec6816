// The convert operation: one disk goes from the scheme it carries to
// another while its volumes stay. The whole conversion is first carried out
// on a throw-away virtual copy of the stage, which tells which volumes the
// scheme change takes away and where they fit afterwards; only then do the
// same steps run on the operation's own stage: the file systems that must
// move are checked and moved, the scheme steps run, and the lost volumes
// are created again at their planned places.
#include <algorithm>
#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/engine_keys.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/ghost_states.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/virtual_policy.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_os_restrictions.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/location.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/convert_plan.h"
#include "engine/operations/convert_steps.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/extractor.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/location_info.h"
#include "engine/operations/observer.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/portion_neighbours.h"
#include "engine/operations/volume_operations.h"
#include "resizer/framework/operation_interface.h"

namespace Fdisk {
namespace Operations {

namespace {

// CheckParameters vets and completes the bag, Run hands over to a strategy, and MainFlow does the
// work for both stage kinds; the real strategy adds the refresh guard, progress and the platform's
// take-up. MainFlow drives ConvertSchemeStepwise through ComputerStepper, whose steps end in
// ConvertDeviceScheme. What is passed along is a SavedVolumeMap, keyed by start sector: collected,
// fitted, re-created on a copy, moved by ResizerMover, re-created in place and bound to the new
// portions. The initial handle identifies a volume throughout. Helpers mostly throw Common::Error,
// which MainFlow turns into one wrapped failure.
constexpr uint32_t kConvertEvent = 19;
using Bag = NamedVars::VarContainer;
using PortionMap = std::map<InternalID, WeakObject<PortionImpl>>;

// The specific error stays reachable as the reason beneath the general one.
Common::Error Wrapped(uint64_t tag, const Common::Error& reason) {
  Common::Error error = ConvertError(tag, ConvertCodes::kConvertFailed);
  error.SetReason(reason);
  return error;
}

template <class T>
WiseObject<T> Locked(const WeakObject<T>& weak) {
  // Turns a weak reference into a strong one or throws, so callers need no test of their own. The
  // tag recorded is this helper's, not the caller's.
  WiseObject<T> strong = weak.Lock();
  if (!strong) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return strong;
}

// The records of a portion's location: device, start and size per part.
std::list<LocationCommonData> RecordsOf(const PortionImpl& portion) {
  // A portion without location gives an empty list, so callers must test for that before they take
  // front().
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return std::list<LocationCommonData>();
  return LocationInfo(*location).GetRecords();
}

PS::Type DeviceSchemeType(const ComputerImpl& computer, const ObjectHandle& device) {
  const WiseObject<DeviceImpl> found = computer.FindDevice(device).Lock();
  if (!found) Error::Throw(COMMON_LINE_TAG, 0x100C0C, u"Object 'Device' no longer exists.");
  // Only the first type in the list counts as the device's scheme. An empty list is an internal
  // error, because no conversion step can be chosen without a scheme.
  const std::list<uint32_t> types = found->GetSchemeTypes();
  if (types.empty()) ThrowInternal(COMMON_LINE_TAG);
  return static_cast<PS::Type>(types.front());
}

// The device's portions of one scheme; a portion of any scheme on more than
// one disk makes the disk unconvertible.
PortionMap CollectSchemePortions(const PortionMap& portions, PS::Type scheme) {
  PortionMap result;
  for (const auto& entry : portions) {
    const WiseObject<PortionImpl> portion = Locked(entry.second);
    // Free and raw portions drop out before the extent count, so they cannot make the disk
    // unconvertible.
    if (portion->IsFree() || portion->GetSchemeType() == PS::kRaw) continue;
    if (RecordsOf(*portion).size() > 1) Error::Throw(ConvertError(COMMON_LINE_TAG, ConvertCodes::kUnconvertiblePortion));
    if (portion->GetSchemeType() == static_cast<uint32_t>(scheme)) result.insert(entry);
  }
  return result;
}

// Service partitions travel with the scheme, not as volumes.
PortionMap CollectConvertibleVolumes(const PortionMap& portions, PS::Type scheme) {
  PortionMap result = CollectSchemePortions(portions, scheme);
  // The iterator advances either by what erase returns or by ++, not by both, because erasing
  // invalidates the old one.
  for (auto at = result.begin(); at != result.end();) {
    const WiseObject<PortionImpl> portion = Locked(at->second);
    if (portion->IsSpecial())
      at = result.erase(at);
    else
      ++at;
  }
  return result;
}

}  // namespace

// Notes what is needed to create each volume again and to give it back its role: extent, file
// system, minimum size, flags, partition id, mount points and the systems that use it. Nothing on
// the computer is changed. The key is the start sector, so walking the map walks the disk from
// front to back.
SavedVolumeMap CollectSavedVolumes(ComputerImpl& computer, const PortionMap& portions,
                                   PortionImplGhostStateFactory& ghosts) {
  SavedVolumeMap result;
  for (const auto& entry : portions) {
    const WiseObject<PortionImpl> portion = Locked(entry.second);
    if (portion->IsFree() || portion->GetSchemeType() == PS::kRaw) continue;
    SavedVolume saved;
    saved.Initial.Handle = portion->GetHandle();
    saved.GhostState = ghosts.CreateState(*portion);
    const std::list<LocationCommonData> records = RecordsOf(*portion);
    // The map key and the extent describe a single range, so a volume in several pieces cannot be
    // held here. Callers that filter by scheme have refused such volumes before this point.
    if (records.size() != 1) ThrowInternal(COMMON_LINE_TAG);
    // Ranges are half-open: start 2048 with size 1000 gives 2048 to 3048. The planned extent
    // equals the initial one until the volumes are fitted into a new range.
    saved.Initial.Extent = ExtentRange{records.front().start, records.front().start + records.front().size, 0};
    saved.Planned.Extent = saved.Initial.Extent;
    saved.Initial.FileSystemInfo = portion->GetFsHolder().GetInfo();
    saved.Planned.FileSystemInfo = saved.Initial.FileSystemInfo;
    {
      FsSizeCalculator* calculator = FsSizeCalculator::Create(*portion);
      saved.MinimumSize = calculator->GetMinimalSize();
      FsSizeCalculator::Destroy(calculator);
    }
    const LocationImpl* location = portion->GetLocation();
    if (const MbrLocation* mbr = dynamic_cast<const MbrLocation*>(location)) {
      saved.Active = mbr->IsActive();
    } else if (const LdmLocation* ldm = dynamic_cast<const LdmLocation*>(location)) {
      // For a dynamic volume the flags come from its boot and system marks. If it also has
      // partitions beneath it, its volume GUID is kept as the partition id, and one active MBR
      // partition there is enough to make the volume active.
      saved.Active = ldm->IsBootVolume();
      saved.SystemFlag = ldm->IsSystemVolume();
      saved.PartitionBacked = ldm->HasLowerLocations();
      if (saved.PartitionBacked) {
        (void)saved.Parameters.Set(PS::DefaultKeys::kPartitionId, ldm->GetVolumeGuid());
        for (const WiseObject<Portion::Location>& lower : ldm->GetLowerLocations()) {
          const MbrLocation* under = dynamic_cast<const MbrLocation*>(lower.get());
          if (under != nullptr && under->IsActive()) saved.Active = true;
        }
      }
    } else if (const GptLocation* gpt = dynamic_cast<const GptLocation*>(location)) {
      // The partition's own GUID stays with it on a GPT target.
      (void)saved.Parameters.Set(PS::DefaultKeys::kPartitionId, gpt->GetPartitionGuid());
    }
    // Every system's view of the volume, an empty set included, and the
    // systems whose loader it holds.
    for (const auto& entry : computer.GetOSManagerImpl().GetOperatingSystemImpls()) {
      const WiseObject<OperatingSystemImpl> system = Locked(entry.second);
      saved.MountPoints[entry.first.GetNumber()] = system->GetMountPoints(*portion);
      // The same object is meant, not an equal one, so the pointers are compared.
      if (system->GetSystemPortion().get() == portion.get())
        saved.Initial.OperatingSystems[system->GetName()] = system->GetHandle();
    }
    result[saved.Initial.Extent.begin] = saved;
  }
  return result;
}

// Deletes the volumes through the stage's delete operation; the region
// freed on the device, all zero when none.
ExtentRange DeleteSavedVolumes(ComputerImpl& computer, const SavedVolumeMap& volumes, const ObjectHandle& device) {
  // An empty range, begin equal to end, stands for nothing freed yet. The loop below widens it to
  // the hull of the freed pieces: 2048 to 4096 and then 8192 to 10240 give 2048 to 10240, the gap
  // included.
  ExtentRange freed{0, 0, 0};
  StageImpl* stage = computer.GetStage();
  if (stage == nullptr) ThrowInternal(COMMON_LINE_TAG);
  for (const auto& entry : volumes) {
    Bag request;
    (void)request.Set(EngineKeys::PortionHandle, entry.second.Initial.Handle);
    (void)request.Set(EngineKeys::ComputerHandle, computer.GetHandle());
    std::unique_ptr<Delete> deletion = stage->MakeDelete(request, nullptr);
    const Common::Error deleted = deletion->Execute();
    if (deleted.Failed()) Error::Throw(deleted);
    // The delete answers with the portion that the freed space now belongs to. That may be larger
    // than the volume was, if free space lay beside it.
    const ObjectHandle left = deletion->GetResult();
    if (!left.IsValid())
      Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
    const WiseObject<PortionImpl> space = Locked(computer.FindPortion(left));
    for (const LocationCommonData& record : RecordsOf(*space)) {
      if (record.device != device) continue;
      const ExtentRange r{record.start, record.start + record.size, 0};
      // The first piece is taken whole, because a minimum with the initial 0 would pull the range
      // down to sector 0.
      if (freed.begin == freed.end)
        freed = r;
      else
        freed = ExtentRange{std::min(freed.begin, r.begin), std::max(freed.end, r.end), 0};
    }
  }
  return freed;
}

// Binds each saved volume to the portion now at its planned extent.
void RebindSavedVolumes(ComputerImpl& computer, SavedVolumeMap& volumes, const ObjectHandle& device) {
  const PortionMap portions = GetDevicePortions(computer, device);
  for (auto& entry : volumes) {
    // Named before the inner loops, because the last of them declares an entry of its own that
    // hides this one.
    SavedVolume& volume = entry.second;
    for (const auto& candidate : portions) {
      const WiseObject<PortionImpl> portion = Locked(candidate.second);
      if (portion->IsFree()) continue;
      const std::list<LocationCommonData> records = RecordsOf(*portion);
      if (records.empty()) continue;
      // Both ends have to match. A volume with no portion at exactly its planned extent gets no
      // new handle here, and MainFlow passes over volumes whose planned handle is not valid.
      if (records.front().start != volume.Planned.Extent.begin ||
          records.front().start + records.front().size != volume.Planned.Extent.end)
        continue;
      volume.Planned.Handle = portion->GetHandle();
      if (volume.GhostState) volume.GhostState->Restore(*portion);
      break;
    }
    // The systems are read again and filed by name, because their handles can differ after the
    // conversion. MainFlow pairs the old and new handles through that name.
    for (const auto& entry : computer.GetOSManagerImpl().GetOperatingSystemImpls()) {
      const WiseObject<OperatingSystemImpl> system = Locked(entry.second);
      const WiseObject<PortionImpl> loader = system->GetSystemPortion();
      if (loader && volume.Planned.Handle.IsValid() && loader->GetHandle() == volume.Planned.Handle)
        volume.Planned.OperatingSystems[system->GetName()] = system->GetHandle();
    }
  }
}

namespace {

// The first extent alone decides. An empty reference or a portion without extents is on no device,
// so callers may pass a boot or system portion that does not exist.
bool OnDevice(const WiseObject<PortionImpl>& portion, const InternalID& device) {
  if (!portion) return false;
  const std::set<Platform::DiskRange> extents = portion->GetExtents();
  return !extents.empty() && extents.begin()->GetDisk() == device.GetNumber();
}

// The partitions on the device of each system whose root lies there, its
// loader's first, in the manager's order; the running system's also go to
// `online`.
void DevicePortionsOfSystems(const ComputerImpl& computer, const InternalID& device, EngineKeys::IDList& kept,
                             EngineKeys::IDList& online) {
  const OSManagerImpl& manager = computer.GetOSManagerImpl();
  const WiseObject<OperatingSystemImpl> running = manager.GetOnlineOperatingSystemImpl();
  for (const auto& entry : manager.GetOperatingSystemImpls()) {
    const WiseObject<OperatingSystemImpl> os = Locked(entry.second);
    const WiseObject<PortionImpl> root = os->GetSystemPortion();
    // The system portion decides whether the system counts. If only the boot portion lies on the
    // device, the system is passed over altogether.
    if (!OnDevice(root, device)) continue;
    const bool isRunning = running && running.get() == os.get();
    for (const WiseObject<PortionImpl>& portion : {os->GetBootPortion(), root}) {
      if (!OnDevice(portion, device)) continue;
      // One portion may serve as both boot and system portion, or serve two systems, so an id
      // already listed is not added again. Boot and system portion both 5 give one 5 in the list.
      if (std::find(kept.begin(), kept.end(), portion->GetId()) == kept.end()) kept.push_back(portion->GetId());
      if (isRunning) online.push_back(portion->GetId());
    }
  }
}

// One scheme step on one device: the removal or addition, then the store
// under the device's lock, the refresh and the platform's take-up.
Common::Error ConvertDeviceScheme(ComputerImpl& computer, const ConvertStep& step, Bag& parameters,
                                  std::list<ObjectHandle>& groups, const WiseObject<PortionGroupImpl>& group,
                                  PortionImplGhostStateFactory& ghosts) {
  (void)parameters.Set(EngineKeys::PSType, step.scheme);
  // The bag must carry the device both as handle and as id: the handle finds it on the computer,
  // the id is compared with the disk numbers of extents. A missing key throws.
  const ObjectHandle device = parameters.GetRequired(EngineKeys::DeviceHandle, COMMON_LINE_TAG);
  {
    // The partitions the drivers keep in the table: those of the systems
    // installed on the device (a loader finds a system by its table entry:
    // a Windows on a dynamic disk boots only from a partition the table
    // still lists), then the device's active partitions. Both go in as
    // boot partitions: a system-marked partition-backed volume reads back
    // as a service volume, which no convert back takes along.
    EngineKeys::IDList boot, online;
    // Starts from the list that an earlier step left in the same bag. Its length is kept so that
    // growth can be told afterwards.
    if (parameters.Has(EngineKeys::BootPortionIDList)) boot = parameters.Get(EngineKeys::BootPortionIDList);
    const size_t before = boot.size();
    DevicePortionsOfSystems(computer, parameters.GetRequired(EngineKeys::DeviceID, COMMON_LINE_TAG), boot, online);
    if (!online.empty()) (void)parameters.Set(EngineKeys::OnlineOSPortionIDList, online);
    const SavedVolumeMap volumes = CollectSavedVolumes(computer, GetDevicePortions(computer, device), ghosts);
    bool added = false;
    for (const auto& entry : volumes) {
      if (!entry.second.Active) continue;
      const InternalID id(entry.second.Initial.Handle.GetNumber());
      // The list holds portion ids while the saved volume holds a handle, so the portion is looked
      // up for its id. The handle's number stands in only if the lookup finds nothing.
      const InternalID mapped = computer.FindPortion(entry.second.Initial.Handle).Lock()
                                    ? computer.FindPortion(entry.second.Initial.Handle).Lock()->GetId()
                                    : id;
      if (std::find(boot.begin(), boot.end(), mapped) != boot.end()) continue;
      boot.push_back(mapped);
      added = true;
    }
    // Written only when the list grew, so a bag without the key stays without it when there is
    // nothing to keep.
    if (added || boot.size() != before) (void)parameters.Set(EngineKeys::BootPortionIDList, boot);
  }
  Common::Error result;
  // Kind 1 removes the present scheme and kind 2 adds the new one. Another kind is refused before
  // the computer has been changed.
  if (step.kind == 1) {
    try {
      // The call gets a copy, so whatever it changes in the bag does not reach the next step.
      Bag copy(parameters);
      result = computer.RemovePartitionScheme(copy).error;
      if (DeviceSchemeType(computer, device) == PS::kGpt) {
        // A dynamic GPT disk turned basic gets its reserved partition back.
        std::vector<GptPortionView> views;
        for (const auto& entry : CollectSchemePortions(GetDevicePortions(computer, device), PS::kGpt)) {
          const WiseObject<PortionImpl> portion = Locked(entry.second);
          const GptLocation* gpt = dynamic_cast<const GptLocation*>(portion->GetLocation());
          if (gpt == nullptr) continue;
          const std::list<LocationCommonData> records = RecordsOf(*portion);
          GptPortionView view;
          view.id = portion->GetId().GetNumber();
          view.type = gpt->GetTypeGuid();
          // A portion without records is described by its size alone, from 0, so that the planner
          // still gets a range for it.
          view.range = records.empty() ? ExtentRange{0, portion->GetSize(), 0}
                                       : ExtentRange{records.front().start, records.front().start + records.front().size, 0};
          views.push_back(view);
        }
        const GptFixUpPlan plan = PlanGptFixUp(views);
        if (plan.action != GptFixUpPlan::kNothing) {
          // The partition planned for removal goes first, because its space is what the reserved
          // partition then grows into or is created in. Both requests start from the additional
          // parameters only and switch begin alignment off, so that the planned start and size are
          // used as they stand.
          Bag removal = MakeAdditionalOperationParameters(copy);
          (void)removal.Set(EngineKeys::PortionID, InternalID(plan.metadataId));
          (void)removal.Set(EngineKeys::ComputerID, computer.GetId());
          const ComputerImpl::DeleteResult gone = computer.DeletePortion(removal);
          if (gone.error.Failed()) Error::Throw(gone.error);
          Bag change = MakeAdditionalOperationParameters(copy);
          (void)change.Set(EngineKeys::ComputerID, computer.GetId());
          (void)change.Set(PS::DefaultKeys::kStart, plan.start);
          (void)change.Set(PS::DefaultKeys::kSize, plan.size);
          (void)change.Set(PS::DefaultKeys::kBeginAligned, false);
          ComputerImpl::ChangeResult changed;
          if (plan.action == GptFixUpPlan::kStretchReserved) {
            (void)change.Set(EngineKeys::PortionID, InternalID(plan.reservedId));
            changed = computer.ChangePortion(change);
          } else {
            // The delete names the space it left behind, and the new reserved partition is created
            // inside that portion, whose id is only known now.
            const WiseObject<PortionImpl> space = Locked(computer.FindPortion(gone.portion));
            (void)change.Set(EngineKeys::PortionID, space->GetId());
            (void)change.Set(PS::DefaultKeys::kPartitionType, Gpt::TypeMsReserved());
            changed = computer.CreatePortion(change);
          }
          if (changed.error.Failed()) Error::Throw(changed.error);
        }
      }
    } catch (const Common::Error& error) {
      // Kept as a result and not thrown on, so a thrown and a returned failure meet in the one
      // test after the branches.
      result = error;
    }
  } else if (step.kind == 2) {
    Bag copy(parameters);
    // Without a group the key is left out, and the scheme is created without a group to join.
    if (group) (void)copy.Set(EngineKeys::GroupID, group->GetId());
    try {
      result = computer.CreatePartitionScheme(copy).error;
    } catch (const Common::Error& error) {
      result = error;
    }
  } else {
    return ConvertError(COMMON_LINE_TAG, ConvertCodes::kUnsupportedScheme);
  }
  // Leaves before the store, so a step that failed is not written to the device by StoreChanges.
  if (result.Failed()) return result;
  const WiseObject<DeviceImpl> found = Locked(computer.FindDevice(device));
  {
    // The lock covers the store and the refresh and ends with this block, before the platform is
    // asked to take up the change.
    DiskLocker::Holder lock(DiskLocker::Create(computer, WeakObject<DeviceImpl>(found)));
    const Common::Error stored = computer.StoreChanges();
    if (stored.Failed()) return stored;
    computer.RefreshLocked(nullptr);
  }
  const Common::Error applied = ApplyDeviceChangesByDeviceHandle(computer, device);
  // The new layout is already stored at this point, so the failure is reported as a needed restart
  // with the platform's error as its reason.
  if (applied.Failed()) {
    Common::Error restart = ConvertError(COMMON_LINE_TAG, ConvertCodes::kRestartRequired);
    restart.SetReason(applied);
    return restart;
  }
  // Only a step that went through adds its group, so the list follows the order of finished steps.
  groups.push_back(GetDeviceSchemeGroup(computer, device)->GetHandle());
  return Common::Error();
}

// The stepwise walk over one stage's computer.
class ComputerStepper : public SchemeStepper {
 public:
  // Computer, group list and ghost factory are kept by reference and must outlive the stepper. The
  // step's bag is built from the additional parameters, the device and the new-group flag, not
  // from the whole operation bag. The scheme is missing on purpose, since ConvertDeviceScheme sets
  // it for each step.
  ComputerStepper(ComputerImpl& computer, const ObjectHandle& device, const Bag& operation,
                  std::list<ObjectHandle>& groups, const WiseObject<PortionGroupImpl>& group,
                  PortionImplGhostStateFactory& ghosts)
      : computer_(computer), device_(device), groups_(groups), group_(group), ghosts_(ghosts) {
    CopyAdditionalOperationParameters(operation, step_);
    (void)step_.Set(EngineKeys::DeviceHandle, device);
    const WiseObject<DeviceImpl> found = Locked(computer.FindDevice(device));
    (void)step_.Set(EngineKeys::DeviceID, found->GetId());
    if (operation.Has(EngineKeys::CreateNewGroupInOnlineOS))
      (void)step_.Set(EngineKeys::CreateNewGroupInOnlineOS, operation.Get(EngineKeys::CreateNewGroupInOnlineOS));
  }
  // Asked of the device each time and not remembered, because every step changes the answer.
  PS::Type PresentScheme() override { return DeviceSchemeType(computer_, device_); }
  SavedVolumeMap CollectVolumes(PS::Type scheme) override {
    return CollectSavedVolumes(computer_, CollectConvertibleVolumes(GetDevicePortions(computer_, device_), scheme),
                               ghosts_);
  }
  ExtentRange DeleteVolumes(const SavedVolumeMap& volumes) override {
    return DeleteSavedVolumes(computer_, volumes, device_);
  }
  Common::Error RunStep(const ConvertStep& step) override {
    return ConvertDeviceScheme(computer_, step, step_, groups_, group_, ghosts_);
  }
  ExtentRange LongestFree() override {
    // An empty range is the answer when the device has no free space. With free pieces of 2014 and
    // 4000 sectors the second is returned; of two equal pieces the first found stays, because the
    // comparison is strict.
    ExtentRange longest{0, 0, 0};
    for (const auto& entry : GetDevicePortions(computer_, device_)) {
      const WiseObject<PortionImpl> portion = Locked(entry.second);
      if (!portion->IsFree()) continue;
      for (const LocationCommonData& record : RecordsOf(*portion))
        if (record.device == device_ && record.size > longest.end - longest.begin)
          longest = ExtentRange{record.start, record.start + record.size, 0};
    }
    return longest;
  }

 private:
  ComputerImpl& computer_;
  ObjectHandle device_;
  // One bag for all steps of a walk, so the boot portion list gathered by one step is still there
  // for the next.
  Bag step_;
  std::list<ObjectHandle>& groups_;
  WiseObject<PortionGroupImpl> group_;
  PortionImplGhostStateFactory& ghosts_;
};

// The resizer over the device's sectors.
class ResizerMover : public VolumeMover {
 public:
  explicit ResizerMover(const WiseObject<SimpleDisk>& disk) : disk_(disk) {}
  // Sector devices here carry no access state of their own: usable.
  uint32_t AccessState() override { return 0; }
  Common::Error Move(resizer::PartitionInformation& target, const resizer::PartitionInformation& source) override {
    uint8_t damaged = 0;
    return resizer::Resize(target, source, FS::OperationParametersFor(source.FSType), &damaged);
  }
  // Same arguments as Move, but through the resizer's calculation, so the target can be worked out
  // ahead of the move.
  Common::Error Plan(resizer::PartitionInformation& target, const resizer::PartitionInformation& source) override {
    return resizer::CalculateResize(target, source, FS::OperationParametersFor(source.FSType));
  }
  // Hands out a plain pointer. It stays valid while this mover lives, because the mover holds its
  // own reference to the disk.
  void BindSource(resizer::PartitionInformation& source) override { source.Drive = disk_.get(); }

 private:
  WiseObject<SimpleDisk> disk_;
};


// The operating-system manager's answers for the primary-volume choice.
class ManagerQueries : public PrimaryVolumeQueries {
 public:
  explicit ManagerQueries(ComputerImpl& computer) : computer_(computer), manager_(computer.GetOSManagerImpl()) {}
  std::set<uint32_t> SystemsBootingFrom(const ObjectHandle& portion) override {
    std::set<uint32_t> ids;
    for (const auto& entry : manager_.GetOperatingSystemsBootingFrom(portion)) ids.insert(entry.first.GetNumber());
    return ids;
  }
  std::set<uint32_t> SystemsWithLoaderOnDevice(const ObjectHandle& device) override {
    const WiseObject<DeviceImpl> found = Locked(computer_.FindDevice(device));
    std::set<uint32_t> ids;
    for (const auto& entry : manager_.GetOperatingSystemImpls()) {
      const WiseObject<OperatingSystemImpl> system = Locked(entry.second);
      const WiseObject<PortionImpl> loader = system->GetSystemPortion();
      if (!loader) continue;
      const std::set<Platform::DiskRange> extents = loader->GetExtents();
      // As in OnDevice, the first extent decides where the loader lies. A system without a loader
      // is left out.
      if (!extents.empty() && extents.begin()->GetDisk() == found->GetId().GetNumber())
        ids.insert(entry.first.GetNumber());
    }
    return ids;
  }
  uint32_t OnlineSystem() override {
    const WiseObject<OperatingSystemImpl> online = manager_.GetOnlineOperatingSystemImpl();
    // Throws without a running system, so MainFlow builds these queries only after it has found
    // one.
    if (!online) ThrowInternal(COMMON_LINE_TAG);
    return online->GetId().GetNumber();
  }
  ObjectHandle SystemPortionOf(uint32_t system) override { return PortionOf(system, false); }
  ObjectHandle BootPortionOf(uint32_t system) override { return PortionOf(system, true); }

 private:
  ObjectHandle PortionOf(uint32_t id, bool boot) {
    const WiseObject<OperatingSystemImpl> system = manager_.GetOperatingSystemImpl(InternalID(id));
    // A system that is not there, or one without such a portion, gives an invalid handle and not
    // an exception.
    if (!system) return ObjectHandle();
    const WiseObject<PortionImpl> portion = boot ? system->GetBootPortion() : system->GetSystemPortion();
    return portion ? portion->GetHandle() : ObjectHandle();
  }
  ComputerImpl& computer_;
  OSManagerImpl& manager_;
};

// Refuses a volume whose file system cannot be moved; the real stage also
// reads the whole file system first.
void CheckVolumeFileSystem(uint32_t stageKind, PortionImpl& portion) {
  // The refusals go from the general to the particular: an error of the file system itself, then
  // no known file system, then one that cannot be resized. The first that applies is thrown.
  const WiseObject<FileSystemImpl> fileSystem = portion.GetFileSystemImpl(1);
  if (fileSystem && fileSystem->GetError().Failed()) Error::Throw(fileSystem->GetError());
  if (!fileSystem || fileSystem->GetType() == FsTypes::kNone)
    Error::Throw(ConvertError(COMMON_LINE_TAG, ConvertCodes::kUnknownFileSystem));
  if (!fileSystem->IsResizable()) Error::Throw(ConvertError(COMMON_LINE_TAG, ConvertCodes::kCannotResize));
  if (stageKind != kRealStageKind) return;
  // A failed read is thrown again as a corrupted file system with the original error as its
  // reason, so the caller sees why the volume was refused.
  try {
    portion.GetFsHolder().Check();
  } catch (const Common::Error& error) {
    Common::Error corrupted = ConvertError(COMMON_LINE_TAG, ConvertCodes::kCorruptedFileSystem);
    corrupted.SetReason(error);
    throw corrupted;
  }
}

}  // namespace

// Creates the saved volumes again as partitions, in start order, each in
// the free space that follows the one before.
SavedVolumeMap RecreateVolumes(ComputerImpl& computer, SavedVolumeMap& volumes, ExtentRange target,
                               const ObjectHandle& device, uint32_t exactPlacement, bool noCreateVolume,
                               uint32_t stageMode, const std::set<ObjectHandle>& primaryVolumes,
                               const Bag& additional) {
  ObjectHandle container;
  // Finds the portion that covers the target range, judged by its first record. The first volume
  // is created inside it; later ones go into the space that the previous creation reports.
  for (const auto& entry : GetDevicePortions(computer, device)) {
    const WiseObject<PortionImpl> portion = Locked(entry.second);
    const std::list<LocationCommonData> records = RecordsOf(*portion);
    if (records.empty()) continue;
    const ExtentRange range{records.front().start, records.front().start + records.front().size, 0};
    if (Intersects(range, target)) {
      container = portion->GetHandle();
      break;
    }
  }
  SavedVolumeMap work;
  // The argument is emptied here and filled again with the volumes as placed, under their real
  // start sectors. It is input and output at once, so a caller that still needs the plan passes a
  // copy.
  work.swap(volumes);
  // Without a portion over the target the first request would name none.
  if (!work.empty() && !container.IsValid()) ThrowInternal(COMMON_LINE_TAG);
  // Once on it stays on. With exact placement it is on from the first volume; otherwise the first
  // primary volume turns it on for itself and for those created after it.
  bool alignmentOff = exactPlacement == 1;
  while (!work.empty()) {
    const SavedVolume v = work.begin()->second;
    Bag request(additional);
    if (v.Parameters.Has(PS::DefaultKeys::kPartitionId))
      (void)request.Set(PS::DefaultKeys::kPartitionId, v.Parameters.Get(PS::DefaultKeys::kPartitionId));
    (void)request.Set(EngineKeys::PortionHandle, container);
    (void)request.Set(EngineKeys::ComputerHandle, computer.GetHandle());
    (void)request.Set(EngineKeys::DeviceHandle, device);
    (void)request.Set(PS::DefaultKeys::kStart, v.Planned.Extent.begin);
    (void)request.Set(PS::DefaultKeys::kSize, v.Planned.Extent.end - v.Planned.Extent.begin);
    (void)request.Set(OperationKeys::NoCreateVolume, noCreateVolume);
    // The choice of primary volumes was made by initial handle. The active flag is passed on only
    // together with the primary one, so an active volume that was not chosen is created without
    // it.
    if (primaryVolumes.count(v.Initial.Handle) != 0) {
      (void)request.Set(PS::DefaultKeys::kPrimaryFlag, true);
      if (v.Active) (void)request.Set(PS::DefaultKeys::kActiveFlag, true);
      alignmentOff = true;
    }
    if (alignmentOff) {
      (void)request.Set(PS::DefaultKeys::kBeginAligned, false);
      (void)request.Set(PS::DefaultKeys::kAlign, false);
    }
    (void)request.Set(FsKeys::FSType, fs_type(v.Initial.FileSystemInfo.FSType));
    const ComputerImpl::ChangeResult created = computer.CreatePortion(request);
    if (created.error.Failed()) Error::Throw(created.error);
    const Common::Error stored = computer.StoreChanges();
    if (stored.Failed()) Error::Throw(stored);
    // The portion is read back because the driver may have placed it elsewhere than asked, for
    // instance by aligning it.
    const WiseObject<PortionImpl> portion = Locked(computer.FindPortion(created.portion));
    const std::list<LocationCommonData> records = RecordsOf(*portion);
    if (records.empty()) ThrowInternal(COMMON_LINE_TAG);
    const uint64_t start = records.front().start;
    const uint64_t length = records.front().size;
    // With exact placement the volume's data already lies at the planned sectors, so a partition
    // that begins or ends elsewhere would not fit it. A plan starting at 2048 that comes back at
    // 2056 stops the run here; the planning pass accepts it and records 2056.
    if (exactPlacement == 1 &&
        (start != v.Planned.Extent.begin || length != v.Planned.Extent.end - v.Planned.Extent.begin))
      ThrowInternal(COMMON_LINE_TAG);
    // Fitting and alignment can make the partition smaller than planned, so the least size the
    // volume needs is compared with the real length.
    if (v.MinimumSize > length) Error::Throw(ConvertError(COMMON_LINE_TAG, ConvertCodes::kNeedsMoreSpace));
    // Filed under the real start, so that key and planned extent agree for the ordering of moves
    // and for the rebinding.
    SavedVolume& placed = volumes[start] = v;
    placed.Planned.Extent = ExtentRange{start, start + length, 0};
    // On the virtual stage the new portion gets its file system from the saved description, over
    // its whole new length.
    if (stageMode == kVirtualStageKind) portion->SetFsHolder(FS::CreatePreCheckedHolder(v.Planned.FileSystemInfo, FS::SectorRange{0, length, 0}));
    // Left out for a dynamic target, where the volumes come from the scheme step that follows. The
    // lock pointer stays empty on the virtual stage; on the real one it is held over the creation
    // and the platform's take-up.
    if (!noCreateVolume) {
      std::unique_ptr<DiskLocker::Holder> disks;
      if (stageMode == kRealStageKind)
        disks.reset(new DiskLocker::Holder(DiskLocker::Create(computer, WeakObject<PortionImpl>(portion))));
      (void)computer.CreateVolume(portion->GetId(), request);
      if (stageMode == kRealStageKind) (void)ApplyDeviceChanges(computer, created.portion);
    }
    work.erase(work.begin());
    if (created.freeAfter.IsValid()) {
      target = ExtentRange{0, 0, 0};
      const WiseObject<PortionImpl> space = Locked(computer.FindPortion(created.freeAfter));
      // The volumes are created in start order, so the last map entry is the one just placed.
      // Space that begins before its end is not considered for the next volume.
      const uint64_t lastEnd = volumes.rbegin()->second.Planned.Extent.end;
      for (const LocationCommonData& record : RecordsOf(*space)) {
        if (record.device != device || record.start < lastEnd) continue;
        target = ExtentRange{record.start, record.start + record.size, 0};
        break;
      }
      container = created.freeAfter;
      // No room after the last volume: stop before a request that names none.
      if (!work.empty() && target.begin == target.end) ThrowInternal(COMMON_LINE_TAG);
      // The remaining volumes are fitted again because the real end of the last one may differ
      // from the plan. If it ended at 6144 and the space runs to 9000, they now have to fit
      // between those two.
      work = FitVolumesIntoRange(work, target);
    } else if (!work.empty()) {
      ThrowInternal(COMMON_LINE_TAG);
    }
  }
  return volumes;
}


namespace {

// The last volume of the scheme resized through the resize operation at its
// own place and size: the partition driver keeps the disk's tail free, which
// is where the dynamic-disk database goes.
Common::Error ResizeLastVolumeInPlace(ComputerImpl& computer, const ObjectHandle& device, PS::Type scheme,
                                      PortionImplGhostStateFactory& ghosts) {
  const SavedVolumeMap volumes =
      CollectSavedVolumes(computer, CollectConvertibleVolumes(GetDevicePortions(computer, device), scheme), ghosts);
  // With no volume of that scheme there is nothing to resize, which counts as success.
  if (volumes.empty()) return Common::Error();
  // The map is ordered by start sector, so its last entry is the volume nearest to the end of the
  // disk.
  const SavedVolume last = volumes.rbegin()->second;
  StageImpl* stage = computer.GetStage();
  if (stage == nullptr) ThrowInternal(COMMON_LINE_TAG);
  Bag held;
  (void)held.Set(EngineKeys::StageHandle, stage->GetHandle());
  (void)held.Set(EngineKeys::ComputerHandle, computer.GetHandle());
  (void)held.Set(EngineKeys::PortionHandle, last.Initial.Handle);
  // The same three handles serve twice: as the base of the request and, under Source, as the
  // description of what is resized.
  Bag request(held);
  (void)request.Set(PS::DefaultKeys::kStart, last.Initial.Extent.begin);
  (void)request.Set(PS::DefaultKeys::kSize, last.Initial.Extent.end - last.Initial.Extent.begin);
  (void)request.Set(OperationKeys::Source, held);
  std::unique_ptr<Resize> resize = stage->MakeResize(request, nullptr);
  if (!resize) ThrowInternal(COMMON_LINE_TAG);
  return resize->Execute();
}

// An MBR disk that is to become dynamic tries the step on a throw-away copy
// first; only a refusal for want of room for the database resizes the last
// volume in place, on the caller's computer.
Common::Error ConvertToDynamicWithFallback(const Bag& operation, ComputerImpl& computer, PS::Type target,
                                           const ObjectHandle& device) {
  const PS::Type present = DeviceSchemeType(computer, device);
  // Only MBR to dynamic needs the trial; for other routes this answers success without having done
  // anything.
  if (target != PS::kLdm || present != PS::kMbr) return Common::Error();
  StageImpl* stage = computer.GetStage();
  if (stage == nullptr) ThrowInternal(COMMON_LINE_TAG);
  Common::Error tried;
  {
    // The copy lives in this block only, so it is gone before the caller's computer is touched.
    // Its list of groups is dropped with it.
    const WiseObject<StageImpl> trial = StageImpl::MakeVirtualCopy(*stage, 1);
    const WiseObject<ComputerImpl> trialComputer = Locked(GetStageComputer(trial, computer.GetHandle()));
    const WiseObject<PortionImplGhostStateFactory> trialGhosts = PortionImplGhostStateFactory::Create(*trial);
    Bag step;
    CopyAdditionalOperationParameters(operation, step);
    (void)step.Set(EngineKeys::DeviceHandle, device);
    (void)step.Set(EngineKeys::DeviceID, Locked(trialComputer->FindDevice(device))->GetId());
    WiseObject<PortionGroupImpl> group;
    if (operation.Has(EngineKeys::GroupHandle))
      group = trialComputer->FindPortionGroup(operation.Get(EngineKeys::GroupHandle)).Lock();
    std::list<ObjectHandle> groups;
    tried = ConvertDeviceScheme(*trialComputer, LookupConvertStep(present, target), step, groups, group, *trialGhosts);
  }
  if (!tried.Failed()) return Common::Error();
  // Failure for another cause is returned as it is, and the volumes stay as they were.
  if (!ChainHasCode(tried, ConvertCodes::kNoDatabaseSpace)) return tried;
  const WiseObject<PortionImplGhostStateFactory> ghosts = PortionImplGhostStateFactory::Create(*stage);
  return ResizeLastVolumeInPlace(computer, device, present, *ghosts);
}

}  // namespace

namespace {

// The system the conversion is for: the one named by id, else the running
// one (empty when the computer runs none).
WiseObject<OperatingSystemImpl> ResolveConvertOperatingSystem(ComputerImpl& computer, const Bag& params) {
  OSManagerImpl& manager = computer.GetOSManagerImpl();
  if (params.Has(EngineKeys::OperatingSystemID)) {
    // An id of 0 counts as none given. A named id that the manager does not find is not replaced
    // by the running system; the lookup's own answer is returned.
    const InternalID id = params.Get(EngineKeys::OperatingSystemID);
    if (id.GetNumber() != 0) return manager.GetOperatingSystemImpl(id);
  }
  return manager.GetOnlineOperatingSystemImpl();
}

// The group the device is to join: the one named, else the one the
// conversion's system records.
WiseObject<PortionGroupImpl> ResolveTargetGroup(ComputerImpl& computer, const Bag& params) {
  // A handle in the bag decides even when no such group exists: the result is then empty, and the
  // system's own group is not tried.
  if (params.Has(EngineKeys::GroupHandle)) return computer.FindPortionGroup(params.Get(EngineKeys::GroupHandle)).Lock();
  const WiseObject<OperatingSystemImpl> system = ResolveConvertOperatingSystem(computer, params);
  return system ? system->GetPortionGroup() : WiseObject<PortionGroupImpl>();
}

// Each single-extent volume of the device that begins where a volume began
// before the step, at that volume's length, takes its file system from what
// was saved of it.
void CarryFileSystemsOver(ComputerImpl& computer, const ObjectHandle& device, const SavedVolumeMap& before) {
  for (const auto& entry : GetDevicePortions(computer, device)) {
    const WiseObject<PortionImpl> portion = Locked(entry.second);
    const auto extents = portion->GetExtents();
    if (extents.size() != 1 || portion->IsFree()) continue;
    const auto saved = before.find(extents.begin()->GetBegin());
    // Start and length must both agree: a volume saved at 2048 with 100000 sectors gives its file
    // system to a new one of 100000 sectors there, but not to one of 99000. The length compared is
    // the one in the saved file system description.
    if (saved == before.end() || saved->second.Initial.FileSystemInfo.Size != extents.begin()->GetSize()) continue;
    portion->SetFsHolder(FS::CreatePreCheckedHolder(saved->second.Initial.FileSystemInfo, FS::SectorRange{0, 0, 0}));
  }
}

// The group of the first dynamic volume on the device; empty on a basic one.
WiseObject<PortionGroupImpl> FindDeviceDynamicGroup(ComputerImpl& computer, const ObjectHandle& device) {
  for (const auto& entry : GetDevicePortions(computer, device)) {
    const WiseObject<PortionImpl> portion = Locked(entry.second);
    if (dynamic_cast<const LdmLocation*>(portion->GetLocation()) != nullptr) return portion->GetGroup();
  }
  return WiseObject<PortionGroupImpl>();
}

// The ids of the systems that record the group as theirs.
std::set<uint32_t> CollectGroupOperatingSystems(ComputerImpl& computer, const WiseObject<PortionGroupImpl>& group) {
  std::set<uint32_t> ids;
  // Needed before the comparison below: an empty group would otherwise match every system that
  // records none.
  if (!group) return ids;
  for (const auto& entry : computer.GetOSManagerImpl().GetOperatingSystemImpls())
    if (Locked(entry.second)->GetPortionGroup().get() == group.get()) ids.insert(entry.first.GetNumber());
  return ids;
}

// The systems whose loader lies on the device, by id.
std::map<InternalID, WiseObject<OperatingSystemImpl>> SystemsWithLoaderOnDevice(ComputerImpl& computer,
                                                                                const ObjectHandle& device) {
  std::map<InternalID, WiseObject<OperatingSystemImpl>> found;
  const PortionMap portions = GetDevicePortions(computer, device);
  for (const auto& entry : computer.GetOSManagerImpl().GetOperatingSystemImpls()) {
    const WiseObject<OperatingSystemImpl> system = Locked(entry.second);
    const WiseObject<PortionImpl> loader = system->GetSystemPortion();
    // The loader counts as lying on the device when its id is among the device's portions, not by
    // comparing extents.
    if (loader && portions.count(loader->GetId()) != 0) found[entry.first] = system;
  }
  return found;
}

// Whether the running system takes the device's layout without a restart.
// A computer that runs no system has nothing to restart.
bool CanApplyWithoutRestart(ComputerImpl& computer, const DeviceImpl& device, const std::list<uint32_t>& kinds) {
  const WiseObject<OperatingSystemImpl> online = computer.GetOSManagerImpl().GetOnlineOperatingSystemImpl();
  if (!online) return true;
  const WiseObject<OperatingSystemRestrictions> restrictions = online->GetRestrictions();
  // A system that has no restrictions object is taken as able to apply the layout.
  return !restrictions || restrictions->CanApplyOnline(device, kinds);
}

void CheckRestart(ComputerImpl& computer, const ObjectHandle& device) {
  const WiseObject<DeviceImpl> found = Locked(computer.FindDevice(device));
  // The mark is only set here, not cleared. MainFlow calls this before and after the conversion,
  // because either layout may need the restart.
  if (!CanApplyWithoutRestart(computer, *found, found->GetSchemeTypes())) computer.SetRebootRequired(true);
}

// Each re-created volume gets its mount points back in every system that
// had them; the running system takes them online.
void RestoreMountPoints(ComputerImpl& computer, const SavedVolumeMap& saved) {
  OSManagerImpl& manager = computer.GetOSManagerImpl();
  const WiseObject<OperatingSystemImpl> online = manager.GetOnlineOperatingSystemImpl();
  const OSManagerImpl::SystemMap all = manager.GetOperatingSystemImpls();
  for (const auto& entry : saved) {
    const SavedVolume& volume = entry.second;
    for (const auto& points : volume.MountPoints) {
      const auto system = all.find(InternalID(points.first));
      // Skips systems that are gone and volumes that were not bound to a new portion. An empty
      // saved set is not skipped: it is compared like any other and replaces mount points that a
      // system shows for the new volume.
      if (system == all.end() || !volume.Planned.Handle.IsValid()) continue;
      const WiseObject<PortionImpl> portion = Locked(computer.FindPortion(volume.Planned.Handle));
      const WiseObject<OperatingSystemImpl> locked = Locked(system->second);
      // A system that already shows the new volume so has nothing to take
      // over; the running system's writer may not even exist.
      if (locked->GetMountPoints(*portion) == points.second) continue;
      if (locked.get() == online.get())
        locked->SetMountPointsOnline(*portion, points.second);
      else
        locked->SetMountPoints(*portion, points.second);
    }
  }
}

}  // namespace

// Holds the conversion for one run and its results. The parameters are a reference to the
// operation's bag, so what CheckParameters adds after construction is seen here, and the strategy
// must not outlive the operation.
class ConvertImpl::Strategy {
 public:
  Strategy(StageImpl& stage, const Bag& parameters, Observer* observer, uint32_t stageKind)
      : stage_(SelfOf(stage)), parameters_(parameters), observer_(observer), stageKind_(stageKind) {}
  virtual ~Strategy() = default;
  virtual Common::Error Apply() { return MainFlow(); }

  // Filled at the very end of MainFlow, once it is known which groups still exist.
  std::list<ObjectHandle> changedGroups;
  // From handles before the conversion to those after it, for volumes and for operating systems
  // alike.
  std::map<ObjectHandle, ObjectHandle> replacements;

 protected:
  Common::Error MainFlow();
  WiseObject<StageImpl> stage_;
  // The operation's own bag, which the pre-check completes.
  const Bag& parameters_;
  Observer* observer_;
  uint32_t stageKind_;
};

// The order of the parts matters: the in-place resize comes before volumes are saved, the planning
// before changes to the device's scheme, the moves before the scheme steps, and the rebinding
// last, because it looks for portions at their final extents. Failures caught here come back
// wrapped; the missing-device branch and the trial resize return theirs unwrapped.
Common::Error ConvertImpl::Strategy::MainFlow() {
  try {
    // A copy, so the new-group flag set below does not get into the operation's own bag.
    Bag params(parameters_);
    const ObjectHandle computerHandle = params.GetRequired(EngineKeys::ComputerHandle, COMMON_LINE_TAG);
    const ObjectHandle deviceHandle = params.GetRequired(EngineKeys::DeviceHandle, COMMON_LINE_TAG);
    const PS::Type target = params.GetRequired(EngineKeys::PSType, COMMON_LINE_TAG);
    const WiseObject<ComputerImpl> computer = Locked(GetStageComputer(stage_, computerHandle));
    const WiseObject<PortionGroupImpl> targetGroup = ResolveTargetGroup(*computer, params);
    const WiseObject<DeviceImpl> device = Locked(computer->FindDevice(deviceHandle));
    CheckRestart(*computer, deviceHandle);
    if (dynamic_cast<const MissingDevice*>(device.get()) != nullptr) {
      // A member its group names but that is absent only leaves the group;
      // the removal's own answer is the run's. The systems of the target
      // group keep it.
      const std::set<uint32_t> systems = CollectGroupOperatingSystems(*computer, targetGroup);
      Bag removal;
      (void)removal.Set(EngineKeys::DeviceID, device->GetId());
      const Common::Error removed = computer->RemovePartitionScheme(removal).error;
      for (uint32_t id : systems)
        (void)computer->GetOSManagerImpl().GetOperatingSystemImpl(InternalID(id))->SetPrimaryDynamicGroup(*targetGroup);
      return removed;
    }
    {
      // Before any planning: the volumes the plan saves are those left
      // after an in-place resize. Its failure is the run's, as it comes.
      const Common::Error fallback = ConvertToDynamicWithFallback(params, *computer, target, deviceHandle);
      if (fallback.Failed()) return fallback;
    }
    const WiseObject<PortionImplGhostStateFactory> ghosts = PortionImplGhostStateFactory::Create(*stage_);
    std::list<ObjectHandle> handles;
    // The systems of the device's present group, to tell when it goes.
    const WiseObject<PortionGroupImpl> oldGroup = FindDeviceDynamicGroup(*computer, deviceHandle);
    const std::set<uint32_t> systemsOnOldGroup = CollectGroupOperatingSystems(*computer, oldGroup);
    // Left without a number when no system records the old group. The clean-up after the
    // conversion is then skipped.
    const InternalID oldGroupId = systemsOnOldGroup.empty() ? InternalID() : oldGroup->GetId();
    const WiseObject<OperatingSystemImpl> operatingSystem = ResolveConvertOperatingSystem(*computer, params);
    if (!targetGroup && operatingSystem)
      (void)params.Set(EngineKeys::CreateNewGroupInOnlineOS,
                       operatingSystem.get() == computer->GetOSManagerImpl().GetOnlineOperatingSystemImpl().get());

    // Planning on a throw-away copy; nothing here touches the operation's
    // stage.
    const WiseObject<StageImpl> scratch = StageImpl::MakeVirtualCopy(*stage_, 1);
    const WiseObject<ComputerImpl> scratchComputer = Locked(GetStageComputer(scratch, computerHandle));
    const WiseObject<PortionImplGhostStateFactory> scratchGhosts = PortionImplGhostStateFactory::Create(*scratch);
    const SavedVolumeMap initialVolumes =
        CollectSavedVolumes(*computer, GetDevicePortions(*computer, deviceHandle), *ghosts);
    std::set<ObjectHandle> primaryVolumes;
    const WiseObject<OperatingSystemImpl> online = computer->GetOSManagerImpl().GetOnlineOperatingSystemImpl();
    if (online) {
      ManagerQueries queries(*computer);
      // The running system is the one served, unless the bag names another by an id other than 0.
      uint32_t chosen = online->GetId().GetNumber();
      if (params.Has(EngineKeys::OperatingSystemID) && params.Get(EngineKeys::OperatingSystemID).GetNumber() != 0)
        chosen = params.Get(EngineKeys::OperatingSystemID).GetNumber();
      primaryVolumes = SelectPrimaryVolumes(queries, initialVolumes, deviceHandle, target, chosen);
    } else if (target == PS::kMbr || target == PS::kLdm) {
      // No running system to ask: the volumes' own flags choose.
      const size_t capacity = target == PS::kMbr ? 3 : 4;
      for (int pass = 0; pass < 3; ++pass)
        for (const auto& entry : initialVolumes) {
          const SavedVolume& v = entry.second;
          const bool wanted = pass == 0 ? v.Active : pass == 1 ? v.SystemFlag : v.PartitionBacked;
          if (wanted && primaryVolumes.size() < capacity) primaryVolumes.insert(v.Initial.Handle);
        }
    }

    std::vector<PS::Type> visited;
    SavedVolumeMap saved;
    PS::Type stepTarget = target;
    ExtentRange ldmRange{0, 0, 0};
    std::vector<PS::Type> ldmRoute;
    if (target == PS::kLdm) {
      const WiseObject<StageImpl> second = StageImpl::MakeVirtualCopy(*scratch, 1);
      const WiseObject<ComputerImpl> secondComputer = Locked(GetStageComputer(second, computerHandle));
      const WiseObject<PortionImplGhostStateFactory> secondGhosts = PortionImplGhostStateFactory::Create(*second);
      ComputerStepper stepper(*secondComputer, deviceHandle, params, handles, targetGroup, *secondGhosts);
      // The whole route is walked on a second copy only to learn the range left for volumes on the
      // dynamic disk and the schemes passed on the way.
      ldmRange = ConvertSchemeStepwise(stepper, PS::kLdm, visited, saved, false);
      if (visited.size() < 2) ThrowInternal(COMMON_LINE_TAG);
      // The route ends with the dynamic scheme, so the entry before it is the scheme in which the
      // volumes are created again. A route of kGpt, kMbr, kLdm gives kMbr.
      stepTarget = visited[visited.size() - 2];
      ldmRoute = visited;
      visited.clear();
    }
    ExtentRange range{0, 0, 0};
    {
      ComputerStepper stepper(*scratchComputer, deviceHandle, params, handles, targetGroup, *scratchGhosts);
      range = ConvertSchemeStepwise(stepper, stepTarget, visited, saved, false);
    }
    // Volumes must fit the intermediate scheme and the dynamic disk after it, so only the common
    // part is used: 2048 to 100000 and 2048 to 98000 leave 2048 to 98000. An empty dynamic range
    // sets no limit.
    if (ldmRange.begin != ldmRange.end) ExtentRangeIntersect(range, ldmRange);
    // The walks on the copies added their groups here; only those of the real walk are to be
    // reported.
    handles.clear();
    std::list<ObjectHandle> moves;
    const Bag additional = MakeAdditionalOperationParameters(params);
    // Volumes are created again only if some were saved and the scheme can hold them; a raw target
    // ends with none.
    const bool recreate = !saved.empty() && stepTarget != PS::kRaw;
    if (recreate) {
      saved = FitVolumesIntoRange(saved, range);
      SavedVolumeMap copy = saved;
      // Placement is free here, since the aim is to learn where the driver really puts each
      // volume. The result becomes the plan that the later call must meet exactly, after the data
      // has been moved to it.
      saved = RecreateVolumes(*scratchComputer, copy, range, deviceHandle, 0, false, kVirtualStageKind,
                              primaryVolumes, additional);
      moves = OrderVolumeMoves(saved);
      // A volume left out of the order would come back over another
      // volume's bytes; refuse before the operation's stage changes.
      RequireEveryMoveOrdered(saved, moves);
    }

    // On the operation's own stage.
    if (recreate && !moves.empty()) {
      // Every volume that is to move is checked before the first step or move on this stage, so
      // one bad file system ends the run while the scheme still stands.
      for (const ObjectHandle& handle : moves) {
        const WiseObject<PortionImpl> portion = Locked(computer->FindPortion(handle));
        CheckVolumeFileSystem(stageKind_, *portion);
      }
      ComputerStepper stepper(*computer, deviceHandle, params, handles, targetGroup, *ghosts);
      (void)ConvertSchemeStepwise(stepper, stepTarget, visited, saved, true);
      const WiseObject<DeviceImpl> moving = Locked(computer->FindDevice(deviceHandle));
      // Held to the end of this block, over the moves and the flush. The walk after it takes the
      // lock again for each of its steps.
      DiskLocker::Holder lock(DiskLocker::Create(*computer, WeakObject<DeviceImpl>(moving)));
      const WiseObject<SimpleDisk> disk = moving->GetSimpleDisk(IOAccessMode::ID::Locked);
      if (!disk) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
      ResizerMover mover(disk);
      saved = RelocateVolumes(mover, saved, moves, stageKind_);
      // The moved bytes are on the disk before any table names them.
      if (stageKind_ == kRealStageKind) {
        const Common::Error flushed = FlushWrites(*disk);
        // Thrown before the scheme steps below, so no table is rewritten over data that may not
        // have reached the disk.
        if (flushed.Failed()) Error::Throw(flushed);
      }
    }
    {
      ComputerStepper stepper(*computer, deviceHandle, params, handles, targetGroup, *ghosts);
      (void)ConvertSchemeStepwise(stepper, stepTarget, visited, saved, false);
    }
    if (recreate) {
      // The call empties its argument and fills it again, so it gets a copy and saved keeps the
      // plan. Placement is exact this time, and for a dynamic target only the partitions are made.
      SavedVolumeMap copy = saved;
      (void)RecreateVolumes(*computer, copy, range, deviceHandle, 1, target == PS::kLdm, stageKind_,
                            primaryVolumes, additional);
    }
    if (target == PS::kLdm) {
      // What the volumes held just before the step, for the virtual stage
      // to carry over: there nothing reads the new volumes afresh.
      const SavedVolumeMap beforeLdm =
          CollectSavedVolumes(*computer, GetDevicePortions(*computer, deviceHandle), *ghosts);
      Bag stepParams;
      CopyAdditionalOperationParameters(params, stepParams);
      (void)stepParams.Set(EngineKeys::DeviceHandle, deviceHandle);
      (void)stepParams.Set(EngineKeys::DeviceID, device->GetId());
      // Just the last step of the route: from the intermediate scheme, which now holds the volumes
      // again, to the dynamic disk.
      const Common::Error made = ConvertDeviceScheme(*computer, LookupConvertStep(stepTarget, PS::kLdm), stepParams,
                                                     handles, targetGroup, *ghosts);
      if (made.Failed()) Error::Throw(made);
      if (!ldmRoute.empty() && ldmRoute.front() == PS::kMbr) {
        // The primary volumes of an MBR disk keep their active flags as
        // the dynamic disk's volumes: a volume not marked would come back
        // neither active nor primary.
        SavedVolumeMap selected;
        for (const auto& entry : initialVolumes)
          if (primaryVolumes.count(entry.second.Initial.Handle) != 0) selected.insert(entry);
        RebindSavedVolumes(*computer, selected, deviceHandle);
        for (const auto& entry : selected) {
          if (!entry.second.Planned.Handle.IsValid()) continue;
          const WiseObject<PortionImpl> volume = Locked(computer->FindPortion(entry.second.Planned.Handle));
          // A volume that kept no table entry has no flag to clear.
          const LdmLocation* ldm = dynamic_cast<const LdmLocation*>(volume->GetLocation());
          if (!entry.second.Active && (ldm == nullptr || !ldm->HasLowerLocations())) continue;
          Bag change = MakeAdditionalOperationParameters(params);
          (void)change.Set(EngineKeys::PortionID, volume->GetId());
          (void)change.Set(EngineKeys::ComputerID, computer->GetId());
          (void)change.Set(PS::DefaultKeys::kActiveFlag, entry.second.Active);
          // The dynamic-disk driver's change request lays out by the running
          // system's aligner; without one, the conversion's own.
          if (params.Has(AlignmentKeys::kOnlineOSRecommendedAlignmentFactory))
            (void)change.Set(AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
                             params.Get(AlignmentKeys::kOnlineOSRecommendedAlignmentFactory));
          else if (params.Has(AlignmentKeys::kOSRecommendedAlignmentFactory))
            (void)change.Set(AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
                             params.Get(AlignmentKeys::kOSRecommendedAlignmentFactory));
          const ComputerImpl::ChangeResult changed = computer->ChangePortion(change);
          if (changed.error.Failed()) Error::Throw(changed.error);
        }
      }
      if (stageKind_ == kVirtualStageKind) CarryFileSystemsOver(*computer, deviceHandle, beforeLdm);
    }
    // If nothing was saved for re-creation, the volumes known at the start are looked for at their
    // old extents.
    SavedVolumeMap volumes = saved.empty() ? initialVolumes : saved;
    if (stageKind_ != kVirtualStageKind) {
      // The plan's states are the scratch stage's ghosts, whose I/O leads to
      // the portions that went with the old scheme; the real stage keeps
      // the I/O of the new portions as its devices give it.
      for (auto& entry : volumes) entry.second.GhostState = MakeWise<NullState<PortionImpl>>();
    }
    RebindSavedVolumes(*computer, volumes, deviceHandle);
    for (const auto& entry : volumes) {
      const SavedVolume& v = entry.second;
      // A volume that was not found again, or that kept its handle, needs no replacement.
      if (!v.Planned.Handle.IsValid() || v.Planned.Handle == v.Initial.Handle) continue;
      replacements[v.Initial.Handle] = v.Planned.Handle;
      if (v.Planned.OperatingSystems.empty()) continue;
      // Systems are matched by name. One recorded under handle 12 before and 31 after gives the
      // entry 12 to 31; one whose handle is unchanged gives none.
      for (const auto& system : v.Initial.OperatingSystems) {
        const auto now = v.Planned.OperatingSystems.find(system.first);
        if (now != v.Planned.OperatingSystems.end() && now->second != system.second)
          replacements[system.second] = now->second;
      }
    }
    OSManagerImpl& manager = computer->GetOSManagerImpl();
    manager.UpdateNoted(0, replacements);
    if (target == PS::kLdm) {
      // The new group becomes the group of the systems whose loader is on
      // the disk, and of the conversion's system when it has none.
      const WiseObject<PortionGroupImpl> newGroup = FindDeviceDynamicGroup(*computer, deviceHandle);
      if (newGroup) {
        for (const auto& entry : SystemsWithLoaderOnDevice(*computer, deviceHandle)) {
          (void)entry.second->SetPrimaryDynamicGroup(*newGroup);
          entry.second->EnableDynamicBoot();
        }
        const WiseObject<OperatingSystemImpl> system = ResolveConvertOperatingSystem(*computer, params);
        if (system && !system->GetPortionGroup()) (void)system->SetPrimaryDynamicGroup(*newGroup);
      }
    }
    if (oldGroupId.IsValid()) {
      // A group that went with the disk is no system's group any more.
      if (!computer->FindPortionGroupById(oldGroupId).Lock())
        for (uint32_t id : systemsOnOldGroup) (void)manager.GetOperatingSystemImpl(InternalID(id))->ClearPrimaryDynamicGroup();
      for (const auto& entry : SystemsWithLoaderOnDevice(*computer, deviceHandle)) entry.second->DisableDynamicBoot();
    }
    // Has to follow the rebinding, because the mount points are set on the portions that the
    // planned handles name.
    RestoreMountPoints(*computer, volumes);
    CheckRestart(*computer, deviceHandle);
    // The collected handles are checked once more, because a later step may have done away with a
    // group that an earlier one reported.
    changedGroups.clear();
    for (const ObjectHandle& group : handles) {
      try {
        if (computer->FindPortionGroup(group).Lock()) changedGroups.push_back(group);
      } catch (const Common::Error&) {
        // A group gone meanwhile is no longer a result.
      }
    }
    return Common::Error();
  } catch (const Common::Error& error) {
    return Wrapped(COMMON_LINE_TAG, error);
  }
}

namespace {

// Adds only the stage kind; Apply is the base's, so the virtual stage runs MainFlow and nothing
// around it.
class StrategyVirtual : public ConvertImpl::Strategy {
 public:
  StrategyVirtual(StageImpl& stage, const Bag& parameters, Observer* observer)
      : Strategy(stage, parameters, observer, kVirtualStageKind) {}
};

class StrategyReal : public ConvertImpl::Strategy {
 public:
  StrategyReal(StageImpl& stage, const Bag& parameters, Observer* observer)
      : Strategy(stage, parameters, observer, kRealStageKind) {}
  Common::Error Apply() override {
    // Keeps refreshes off for the whole conversion; the ones that are needed are made by explicit
    // calls.
    MasterImpl::ScopedRefreshDisableGuard guard;
    try {
      const ObjectHandle computerHandle = parameters_.GetRequired(EngineKeys::ComputerHandle, COMMON_LINE_TAG);
      const WiseObject<ComputerImpl> computer = Locked(GetStageComputer(stage_, computerHandle));
      // Looked up by id while MainFlow uses the handle, so on the real stage the bag has to carry
      // both.
      const WiseObject<DeviceImpl> device =
          computer->FindDeviceById(parameters_.GetRequired(EngineKeys::DeviceID, COMMON_LINE_TAG)).Lock();
      if (!device) ThrowInternal(COMMON_LINE_TAG);
      // Noted before the flow runs, because a missing device is taken out of its group by it.
      const bool missing = dynamic_cast<const MissingDevice*>(device.get()) != nullptr;
      ProgressObserver* progress = observer_;
      if (progress != nullptr) {
        Bag reply;
        (void)progress->OnEvent(kConvertEvent, parameters_, reply);
        progress->OnProgress(0, 100);
      }
      const Common::Error flowed = MainFlow();
      // Passed on without another wrapping, since MainFlow has already given the error its final
      // form.
      if (flowed.Failed()) return flowed;
      if (progress != nullptr) progress->OnProgress(80, 100);
      computer->RefreshLocked(nullptr);
      if (progress != nullptr) progress->OnProgress(90, 100);
      // An absent device has no layout for the platform to take up.
      if (!missing) {
        const Common::Error applied = ApplyDeviceChangesByDeviceHandle(*computer, device->GetHandle());
        if (applied.Failed()) {
          Common::Error restart = ConvertError(COMMON_LINE_TAG, ConvertCodes::kRestartRequired);
          restart.SetReason(applied);
          // The conversion itself has gone through by now; the error tells that the system shows
          // it only after a restart.
          return Wrapped(COMMON_LINE_TAG, restart);
        }
      }
      if (progress != nullptr) progress->OnProgress(100, 100);
      return Common::Error();
    } catch (const Common::Error& error) {
      return Wrapped(COMMON_LINE_TAG, error);
    }
  }
};

}  // namespace

ConvertImpl::ConvertImpl(StageReal& stage, const Bag& parameters, Observer* observer)
    : ConvertImpl(AsStage(stage), parameters, observer, kRealStageKind) {}

ConvertImpl::ConvertImpl(StageVirtual& stage, const Bag& parameters, Observer* observer)
    : ConvertImpl(AsStage(stage), parameters, observer, kVirtualStageKind) {}

ConvertImpl::ConvertImpl(StageImpl& stage, const Bag& parameters, Observer* observer, uint32_t stageKind)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer), SimpleOperation(stage, parameters, observer) {
  // The strategy gets the bag and the observer that the bases hold, not the constructor's
  // arguments, so later additions to the bag reach it.
  if (stageKind == kVirtualStageKind)
    strategy_.reset(new StrategyVirtual(stage, GetParameters(), GetObserver()));
  else
    strategy_.reset(new StrategyReal(stage, GetParameters(), GetObserver()));
}

// Defined here, where the strategy's type is complete, because destroying the owned strategy needs
// that.
ConvertImpl::~ConvertImpl() = default;

// Refuses what cannot be converted before work starts. Refusals are returned, while a missing key
// or an unknown device is thrown.
Common::Error ConvertImpl::CheckParameters(Bag& parameters) {
  const ObjectHandle computerHandle = parameters.GetRequired(EngineKeys::ComputerHandle, COMMON_LINE_TAG);
  const WiseObject<ComputerImpl> computer = GetStageComputer(GetStage(), computerHandle).Lock();
  if (!computer) return ConvertError(COMMON_LINE_TAG, ConvertCodes::kComputerGone);
  const PS::Type target = parameters.GetRequired(EngineKeys::PSType, COMMON_LINE_TAG);
  const ObjectHandle device = parameters.GetRequired(EngineKeys::DeviceHandle, COMMON_LINE_TAG);
  const PS::Type present = DeviceSchemeType(*computer, device);
  if (!parameters.Has(AlignmentKeys::kOSRecommendedAlignmentFactory)) {
    // The drivers lay the re-created partitions out by the aligner the
    // system recommends; a computer without one leaves the drivers' own.
    ParameterReader reader(parameters);
    WiseObject<OperatingSystemImpl> system;
    (void)reader.GetOperatingSystem(computer, system);
  }
  if (target == present) return ConvertError(COMMON_LINE_TAG, ConvertCodes::kUnsupportedScheme);
  const uint32_t bit = static_cast<uint32_t>(target) - 1;
  // The mask has bits 0, 1, 3, 7 and 15 set, which admits the scheme values 1, 2, 4, 8 and 16.
  // Value 3 tests bit 2 and is refused. Value 0 wraps round to a huge number, and the range test
  // must catch it first, since such a shift would be undefined.
  if (bit > 15 || ((0x808Bu >> bit) & 1u) == 0) return ConvertError(COMMON_LINE_TAG, ConvertCodes::kUnsupportedScheme);
  for (const auto& entry : GetDevicePortions(*computer, device)) {
    const WiseObject<PortionImpl> portion = Locked(entry.second);
    // Tested before the free-space test, so even a free portion without a location makes the disk
    // unconvertible.
    if (!portion->HasLocation()) return ConvertError(COMMON_LINE_TAG, ConvertCodes::kUnconvertiblePortion);
    if (portion->IsFree()) continue;
    if (RecordsOf(*portion).size() >= 2) return ConvertError(COMMON_LINE_TAG, ConvertCodes::kUnconvertiblePortion);
  }
  return Common::Error();
}

Common::Error ConvertImpl::Run() {
  const Common::Error result = strategy_->Apply();
  // Set only by a successful run; it is what lets GetChangedGroups answer.
  if (!result.Failed()) applied_ = true;
  return result;
}

std::list<ObjectHandle> ConvertImpl::GetChangedGroups() {
  // Before a successful run the list would be empty or meaningless, so asking for it is an error.
  if (!applied_) Error::Throw(ConvertError(COMMON_LINE_TAG, ConvertCodes::kConvertFailed));
  return strategy_->changedGroups;
}

// Unlike the groups, this answers at any time. After a run that failed late, the map may already
// hold entries.
std::map<ObjectHandle, ObjectHandle> ConvertImpl::GetReplacements() const { return strategy_->replacements; }

std::u16string ConvertImpl::GetStartedText() { return StartedText(Subjects::kConvert); }
std::u16string ConvertImpl::GetCompletedText() { return CompletedText(Subjects::kConvert); }
std::u16string ConvertImpl::GetFailedText() { return FailedText(Subjects::kConvert); }

}  // namespace Operations
}  // namespace Fdisk
