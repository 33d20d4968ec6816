// The part of every algorithm object that both stages share: the lookups of
// what the parameters name, the parameter builders, and the primitives whose
// steps do not depend on the stage (format, label, the operating-system
// volume, the devices' apply step).
#include "engine/operations/algorithm_base.h"

#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/extractor.h"
#include "engine/operations/operation_data.h"
#include "engine/platform/volume.h"
#include "engine/schemes/ps_os_restrictions.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kDiskGone = 0x100C0B;
constexpr uint32_t kDiskGoneMessage = 2423;  // "Object 'Disk' no longer exists."
constexpr uint32_t kNotSupportedMessage = 2427;  // "The operation is not supported."

// Compares ids rather than pointers, so two objects standing for the same portion still match. A
// system without a boot portion gives false.
bool IsBootOf(const OperatingSystemImpl& system, const PortionImpl& portion) {
  const WiseObject<PortionImpl> boot = system.GetBootPortion();
  return boot && boot->GetId() == portion.GetId();
}

bool IsSystemOf(const OperatingSystemImpl& system, const PortionImpl& portion) {
  const WiseObject<PortionImpl> own = system.GetSystemPortion();
  return own && own->GetId() == portion.GetId();
}

}  // namespace

const NamedVars::VarKey<bool> kSplitVar("Split");

// An empty portion leaves all three handles empty. A portion without a computer has no one to ask
// for neighbours, so only its own handle is filled in.
AlgorithmResult::AlgorithmResult(const WiseObject<PortionImpl>& portion, const WiseObject<Object>& given)
    : object(given) {
  if (!portion) return;
  ComputerImpl* computer = portion->GetComputer();
  if (computer == nullptr) {
    first = portion->GetHandle();
    return;
  }
  const ComputerImpl::ChangeResult handles = computer->CollectPortionHandles(portion);
  first = handles.portion;
  second = handles.freeBefore;
  third = handles.freeAfter;
}

Base::~Base() = default;

Common::Error Base::Analyze(const std::map<std::string, std::string>&, NamedVars::VarContainer&) {
  return Common::Error(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

ObjectHandle Base::GetComputerHandle() const { return parameters_.Get(ObjectKeys::kComputerHandle); }

ObjectHandle Base::GetPortionHandle() const { return parameters_.Get(ObjectKeys::kPortionHandle); }

// Looks the computer up afresh on each call, so callers that need it for several steps keep the
// returned reference instead of asking again.
WiseObject<ComputerImpl> Base::GetComputer() const {
  const ObjectHandle handle = GetComputerHandle();
  StageImpl* stage = GetStage();
  if (stage == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  return FindStageComputer(*stage, handle).LockOrThrow(COMMON_LINE_TAG);
}

WiseObject<PortionImpl> Base::GetPortion() const {
  const ObjectHandle portion = GetPortionHandle();
  const WeakObject<PortionImpl> found = GetComputer()->FindPortion(portion);
  // None found is an empty answer; one that went while it was found is not.
  if (found.Block() == nullptr) return WiseObject<PortionImpl>();
  return found.LockOrThrow(COMMON_LINE_TAG);
}

WiseObject<PortionImpl> Base::RequirePortion() const {
  WiseObject<PortionImpl> portion = GetPortion();
  if (!portion)
    Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return portion;
}

WiseObject<OperatingSystemImpl> Base::GetOperatingSystem() const {
  const WiseObject<ComputerImpl> computer = GetComputer();
  const OSManagerImpl& manager = computer->GetOSManagerImpl();
  // A missing handle and an invalid one are treated alike: both fall through to the active system.
  const ObjectHandle handle = parameters_.GetOr(ObjectKeys::kOperatingSystemHandle, ObjectHandle());
  if (handle.IsValid()) return manager.GetOperatingSystemImpl(Registry::ToInternalID(handle));
  return manager.GetActiveOperatingSystemImpl();
}

const OperatingSystemRestrictions& Base::GetOperatingSystemRestrictions() const {
  // No system of the model keeps restrictions of its own yet: every system
  // allows what the scheme drivers allow.
  static const NoneOperatingSystemRestrictions none;
  return none;
}

// Values the caller gave win, and only absent ones are read from the portion's file-system holder.
// With "FSType" given and "FSOptions" missing, just the options are filled in. The work is done on
// a copy, so parameters_ keeps telling what was really asked for.
NamedVars::VarContainer Base::GetVolumeParameters() {
  NamedVars::VarContainer copy(parameters_);
  const WiseObject<PortionImpl> portion = RequirePortion();
  if (!copy.Has(FsKeys::FSType))
    (void)copy.Set(FsKeys::FSType, fs_type(portion->GetFsHolder().GetInfo().FSType));
  if (!copy.Has(FsKeys::FSOptions))
    (void)copy.Set(FsKeys::FSOptions, ULong32(portion->GetFsHolder().GetInfo().FSOptions));
  AddBootFlags(portion, copy);
  return copy;
}

NamedVars::VarContainer Base::GetChangeParameters() {
  NamedVars::VarContainer copy(parameters_);
  const WiseObject<PortionImpl> portion = RequirePortion();
  // At most one of the two values is added per call. With neither given, only "FSOptions" is set
  // and "FSSize" stays absent; with options given but no size, the present file system's size is
  // added, or 0 when the portion has none.
  if (!copy.Has(FsKeys::FSOptions)) {
    (void)copy.Set(FsKeys::FSOptions, ULong32(portion->GetFsHolder().GetInfo().FSOptions));
  } else if (!copy.Has(FsKeys::FSSize)) {
    const WiseObject<FileSystemImpl> fileSystem = portion->GetFileSystemImpl();
    (void)copy.Set(FsKeys::FSSize, fileSystem ? fileSystem->GetSize() : uint64_t(0));
  }
  AddBootFlags(portion, copy);
  return copy;
}

void Base::AddBootFlags(const WiseObject<PortionImpl>& portion, NamedVars::VarContainer& parameters) {
  if (!portion) return;
  ComputerImpl* computer = portion->GetComputer();
  if (computer == nullptr) return;
  // Adding a mirror asks whether any system known to the computer boots from the portion, and sets
  // only "BootVolume". Breaking or removing one, handled below, asks about the active system alone
  // and sets both flags, false when no system is active. When both kinds are requested, adding
  // takes precedence.
  if (parameters.GetOr(LdmKeys::AddMirror, false)) {
    const bool boot = !computer->GetOSManagerImpl().GetOperatingSystemsBootingFrom(portion->GetHandle()).empty();
    (void)parameters.Set(LdmKeys::BootVolume, boot);
    return;
  }
  if (!parameters_.GetOr(LdmKeys::BreakMirror, false) && !parameters_.GetOr(LdmKeys::RemoveMirror, false))
    return;
  const WiseObject<OperatingSystemImpl> current = computer->GetOSManagerImpl().GetActiveOperatingSystemImpl();
  (void)parameters.Set(LdmKeys::BootVolume, current && IsBootOf(*current, *portion));
  (void)parameters.Set(LdmKeys::SystemVolume, current && IsSystemOf(*current, *portion));
}

// The portion is still the one named in parameters_; the argument is only passed on to the
// release.
void Base::DeleteOSVolume(const NamedVars::VarContainer& parameters) {
  const WiseObject<PortionImpl> portion = RequirePortion();
  const Common::Error released = GetComputer()->ReleasePortionVolume(portion->GetId(), parameters);
  if (released.Code() != 0) Error::Throw(released);
}

void Base::CreateOSVolume() {
  const WiseObject<PortionImpl> portion = RequirePortion();
  const WiseObject<ComputerImpl> computer = GetComputer();
  const Common::Error made = computer->CreateVolume(portion->GetId(), GetVolumeParameters());
  if (made.Code() != 0) Error::Throw(made);
}

// The fill gets whatever portion the parameters name after Create, so an overriding Create must
// leave "PortionHandle" on the new portion; otherwise the fill would run over the old one. An
// empty fill is skipped.
AlgorithmResult Base::CreateFilled(const PortionFill& fill) {
  const AlgorithmResult made = Create();
  if (fill) fill(RequirePortion());
  return made;
}

AlgorithmResult Base::Format() {
  const WiseObject<PortionImpl> portion = RequirePortion();
  const WiseObject<ComputerImpl> computer = GetComputer();
  // Released in reverse: the portion's hold, then the disks.
  DiskLocker::Holder disks(DiskLocker::Create(*computer, WeakObject<PortionImpl>(portion)));
  PortionImpl::ScopedLockGuard hold(portion, PortionAccessType::kWrite);
  // Formats with the parameters exactly as given, without the defaults that GetVolumeParameters
  // would add.
  const ComputerImpl::ChangeResult formatted = computer->FormatPortion(parameters_);
  if (formatted.error.Code() != Common::Error().Code()) Error::Throw(formatted.error);
  return AlgorithmResult(formatted.portion, formatted.freeBefore, formatted.freeAfter);
}

// The order matters: the location check comes before anything is changed, and the volume release
// comes last, so a setup refused by an earlier step leaves the source's volume in place.
Base::CreateSetup Base::PrepareCreate() {
  CreateSetup setup;
  setup.computer = GetComputer();
  setup.portion = RequirePortion();
  if (!setup.portion->HasLocation())
    Error::Throw(COMMON_LINE_TAG, VolumeCodes::kNotSupported, Common::Msg(kNotSupportedMessage));
  setup.parameters = GetVolumeParameters();
  setup.system = GetOperatingSystem();
  const WiseObject<OperatingSystemImpl> current = setup.computer->GetOSManagerImpl().GetActiveOperatingSystemImpl();
  // Compared by object identity. If neither a target nor an active system exists, both pointers
  // are null and the setup does not count as foreign.
  setup.foreign = setup.system.get() != current.get();
  setup.mountPointsGiven = setup.parameters.Has(OperationKeys::SetMountPoints);
  // Read before the erase below, so a foreign system's mount points survive in the setup even
  // though the volume parameters lose them.
  if (setup.mountPointsGiven) setup.mountPoints = setup.parameters.Get(OperationKeys::SetMountPoints);
  // A foreign system's mount points are its own to give, not the volume's.
  if (setup.foreign) (void)setup.parameters.Erase(OperationKeys::SetMountPoints.GetName());
  if (setup.parameters.GetOr(LdmKeys::BreakMirror, false) || setup.parameters.GetOr(kSplitVar, false)) {
    const Common::Error released = setup.computer->ReleasePortionVolume(setup.portion->GetId(), setup.parameters);
    if (released.Code() != 0) Error::Throw(released);
  }
  return setup;
}

// Only the setup's parameters are pointed at the new portion. This object's own parameters_ still
// name the old space until the caller updates them, so RequirePortion would not return the new
// portion yet.
Base::NewPortion Base::CreateNewPortion(CreateSetup& setup) {
  NewPortion made;
  made.handles = setup.computer->CreatePortion(setup.parameters);
  if (made.handles.error.Code() != 0) Error::Throw(made.handles.error);
  (void)setup.parameters.Set(ObjectKeys::kPortionHandle, made.handles.portion);
  made.portion = setup.computer->FindPortion(made.handles.portion).Lock();
  if (!made.portion)
    Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return made;
}

// The request carries just the holder's current file-system kind and the label, so unrelated
// parameters of the operation never reach the holder. A guard taken here lasts until the function
// returns.
void Base::SetLabelThroughFileSystem(const WiseObject<PortionImpl>& portion, bool hold) {
  std::unique_ptr<PortionImpl::ScopedLockGuard> guard;
  if (hold) guard.reset(new PortionImpl::ScopedLockGuard(portion, PortionAccessType::kWrite));
  FS::Holder& holder = portion->GetFsHolder();
  NamedVars::VarContainer request;
  (void)request.Set(FsKeys::FSType, fs_type(holder.GetInfo().FSType));
  NamedVars::CopyVar(request, parameters_, FsKeys::VolumeLabel);
  holder.SetLabel(request);
}

void Base::SetLabelBody() {
  // Without a label there is nothing to do, and the portion is not even looked up. An empty text
  // that is present still counts as a label to set.
  if (!parameters_.Has(FsKeys::VolumeLabel)) return;
  const WiseObject<PortionImpl> portion = RequirePortion();
  if (portion->IsFree()) Error::Throw(COMMON_LINE_TAG, VolumeCodes::kNotSupported, Common::Msg(kNotSupportedMessage));
  const WiseObject<Volume> volume = portion->GetVolume().Lock();
  // The portion's volume relabels when it can; the file system takes over
  // where it cannot.
  if (volume && portion->VolumeSupportsFileSystem()) {
    SetVolLabel request(parameters_.Get(FsKeys::VolumeLabel));
    const Common::Error answer = volume->IOCTL(request);
    // On a virtual stage the label is also set through the holder, without taking the hold. On a
    // real stage the volume has already done the work, so the holder is only reset.
    if (answer.Code() == 0) {
      if (IsVirtualStage())
        SetLabelThroughFileSystem(portion, false);
      else
        portion->GetFsHolder().Reset();
      return;
    }
    // A plain "not supported" is an expected answer and stays quiet; other failures are logged.
    // Neither ends the call, since the file system is tried next.
    if (answer.Code() != VolumeCodes::kNotSupported)
      Log::Dbg::Out() << "can not set label using IOCTL, warning = " << Log::ErrorToString(answer);
  }
  // Reached without a volume, with a volume that does not support the file system, or after a
  // refused request. This time the write hold is taken.
  SetLabelThroughFileSystem(portion, true);
}

// Devices are handled one at a time, so when one is found gone, those earlier in the list have
// already had their step. The answer of each step is dropped.
void Base::ApplyChangesToDevices(const std::list<ObjectHandle>& devices) {
  const WiseObject<ComputerImpl> computer = GetComputer();
  for (const ObjectHandle& handle : devices) {
    const WiseObject<DeviceImpl> device = computer->FindDevice(handle).Lock();
    if (!device) Error::Throw(COMMON_LINE_TAG, kDiskGone, Common::Msg(kDiskGoneMessage));
    (void)ApplyDeviceChange(*device);
  }
}

// The extractor works with plain numbers, which are turned back into device handles here. An id
// that no longer finds a device is left out silently, unlike in ApplyChangesToDevices, so the list
// may be shorter than the extractor's.
std::list<ObjectHandle> Base::GetPortionDevices() const {
  const WiseObject<ComputerImpl> computer = GetComputer();
  const WiseObject<PortionImpl> portion = RequirePortion();
  Extractor extractor = Extractor::Create(*computer);
  extractor.AddPortion(portion->GetId().GetNumber());
  std::list<ObjectHandle> handles;
  for (uint32_t id : extractor.GetDevices()) {
    const WiseObject<DeviceImpl> device = computer->FindDeviceById(InternalID(id)).Lock();
    if (device) handles.push_back(device->GetHandle());
  }
  return handles;
}

// The change is made on a copy and assigned at the end, so an exception while filling it leaves
// parameters_ as it was.
void Base::SetPortionParameters(const PortionImpl& portion) {
  NamedVars::VarContainer copy(parameters_);
  SetPortionVars(copy, portion);
  parameters_ = copy;
}

// For callers that have just the handle: the id is derived from it through the registry, so that
// "PortionID" and "PortionHandle" keep naming the same portion.
void Base::SetPortionParameters(const ObjectHandle& portion) {
  NamedVars::VarContainer copy(parameters_);
  (void)copy.Set(ObjectKeys::kPortionID, Registry::ToInternalID(portion));
  (void)copy.Set(ObjectKeys::kPortionHandle, portion);
  parameters_ = copy;
}

// Useful after a change has replaced portions, when handles in the parameters may still name the
// old ones. The rewritten copy replaces parameters_ only once it is complete.
void Base::RemapParameters(const std::map<ObjectHandle, ObjectHandle>& map) {
  NamedVars::VarContainer copy(parameters_);
  RemapHandles(copy, map);
  parameters_ = copy;
}

}  // namespace Operations
}  // namespace Fdisk
