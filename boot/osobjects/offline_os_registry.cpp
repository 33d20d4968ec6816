/*
 * Ties an installation that does not run to the registry on its own volume: it mounts the system
 * partition, opens the hives below the system root, and reads or changes the primary dynamic group
 * and the boot driver there. A change follows a fixed order: edit through the writer, flush the
 * mount, then read back through a separate reader and compare. The model's record is kept in step
 * through the base class's methods, which do not touch the registry. Failures while an
 * installation is being read are mostly traced and tolerated; failures of a change are thrown.
 */
#include "boot/osobjects/offline_os_registry.h"

#include <optional>
#include <string>

#include "boot/os/os_objects.h"
#include "boot/osobjects/registry_functions.h"
#include "boot/osobjects/windows_identity.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/fs/mounter.h"
#include "engine/model/computer.h"
#include "engine/model/group_types.h"
#include "engine/model/os_kinds.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"

namespace Fdisk {
namespace {

// The names of a Windows installation whose registry gives no product name.
constexpr uint32_t kWindowsNameMessage = 2342;
constexpr uint32_t kMediaNameMessage = 2290;

// The caller passes its own line tag, so the error names the place of the failed check and not
// this helper.
[[noreturn]] void ThrowInternal(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

// Gives null for a group that is not of the LDM type. The pointer refers to the group's own type
// object, so the group has to outlive its use.
const LdmGroupImpl* LdmTypeOf(const PortionGroupImpl& group) {
  Detector::GroupImplDetector<LdmGroupImpl> detector;
  group.GetTypeImpl().Accept(detector);
  return detector.found;
}

// The system root as the volume sees it: the detection names it from the
// volume's root, "\WINDOWS".
std::u16string RelativeRoot(const std::u16string& root) {
  // Takes off leading separators of both kinds: "\WINDOWS" becomes "WINDOWS", and "\" becomes an
  // empty name, which SystemRootBelow takes as the volume's root itself.
  size_t start = 0;
  while (start < root.size() && (root[start] == u'\\' || root[start] == u'/')) ++start;
  return root.substr(start);
}

void TraceUnreadable(uint64_t lineTag, const Common::Error& reason) {
  Common::Error warning(lineTag, WinRegistry::kUnknownErrorCode, Common::Msg(WinRegistry::kUnknownErrorMessage));
  warning.SetReason(reason);
  Common::TraceError(Log::kWarningLevel, warning);
}

WiseObject<rio_dir> SystemRootBelow(const WiseObject<rio_dir>& root, const std::u16string& systemRoot) {
  if (!root) ThrowInternal(COMMON_LINE_TAG);
  const std::u16string name = RelativeRoot(systemRoot);
  if (name.empty()) return root;
  // A null directory is turned into an internal error here, so callers can use the returned object
  // without a check of their own.
  WiseObject<rio_dir> directory(root->OpenDirectory(name.c_str()));
  if (!directory) ThrowInternal(COMMON_LINE_TAG);
  return directory;
}

}  // namespace

WiseObject<rio_dir> OpenSystemRoot(const OperatingSystemImpl& system, bool writable, WiseObject<rio_dir>* mountRoot) {
  const WiseObject<PortionImpl> portion = system.GetSystemPortion();
  if (!portion) ThrowInternal(COMMON_LINE_TAG);
  std::unique_ptr<rio_dir> opened =
      Mount::GetMounter()->Mount(WiseObject<Portion>(portion), Mount::Modes::kAutomatic, writable);
  if (!opened) ThrowInternal(COMMON_LINE_TAG);
  WiseObject<rio_dir> root(opened.release());
  // Handed out before the system root is opened, because MountedRegistryChange sends its flush
  // request to the root of the mount and not to the folder below it.
  if (mountRoot != nullptr) *mountRoot = root;
  // The directory keeps the mount; the root object may go.
  return SystemRootBelow(root, system.GetSystemRoot());
}

namespace {

// One change of a mounted registry. Writer and reader are separate providers over the same system
// root, the first opened for writing and the second not, so that a check does not go back through
// the object that made the edit. Callers flush between using the one and the other.
class MountedRegistryChange : public RegistryChange {
 public:
  MountedRegistryChange(const WiseObject<rio_dir>& mountRoot, const WiseObject<rio_dir>& systemRoot)
      : mountRoot_(mountRoot), systemRoot_(systemRoot), writer_(systemRoot_, true), reader_(systemRoot_, false) {}
  WinRegistry::AccessProvider& Writer() override { return writer_; }
  WinRegistry::AccessProvider& Reader() override { return reader_; }
  void Flush() override {
    uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
    mountRoot_->Control(request);
    // The outcome of the request is fetched from the directory with TakeError; without this step a
    // failed flush would pass unnoticed and the change would be taken as written.
    const Common::Error flushed = mountRoot_->TakeError();
    if (flushed.Failed()) {
      Error error(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
      error.SetReason(flushed);
      throw error;
    }
  }

 private:
  // The order of these members matters. They are initialised as declared, and both providers are
  // built from systemRoot_, so it has to come before them. Destruction runs in reverse, so the
  // providers go while both directories are still held.
  WiseObject<rio_dir> mountRoot_;
  WiseObject<rio_dir> systemRoot_;
  WinRegistry::OfflineAccessProvider writer_;
  WinRegistry::OfflineAccessProvider reader_;
};

// A change that a fresh read does not show did not reach the hive file.
void Require(bool shown) {
  if (!shown) ThrowInternal(COMMON_LINE_TAG);
}

uint32_t DmbootStart(WinRegistry::AccessProvider& reader) {
  const WinRegistry::KeyPtr controlSet = WinRegistry::GetCurrentControlSet(reader.OpenHive(u"SYSTEM"));
  const WinRegistry::Data start =
      WinRegistry::GetData(WinRegistry::OpenValue(WinRegistry::OpenKey(controlSet, u"Services\\dmboot"), u"Start"));
  // The pointer form of boost::get gives null for a value of another type and does not throw. The
  // 0xFFFFFFFF returned then matches neither 0 nor 4, so the check that follows fails as it does
  // for a wrong number.
  const uint32_t* number = boost::get<uint32_t>(&start);
  return number == nullptr ? 0xFFFFFFFFu : *number;
}

void SwitchBootDriver(OperatingSystemOfflineOsReal& system, RegistryChange& change, bool enable) {
  if (enable)
    WinRegistry::EnableDynamicBootDriver(change.Writer(), system.GetKind());
  else
    WinRegistry::DisableDynamicBootDriver(change.Writer(), system.GetKind());
  // The flush has to come before the read-back, which is meant to show what reached the hive file.
  // When enabling, 0 is written and 0 must be read; when disabling, both are 4.
  change.Flush();
  Require(DmbootStart(change.Reader()) == (enable ? 0u : 4u));
}

}  // namespace

std::unique_ptr<RegistryChange> OpenRegistryChange(const OperatingSystemImpl& system) {
  WiseObject<rio_dir> mountRoot;
  const WiseObject<rio_dir> systemRoot = OpenSystemRoot(system, true, &mountRoot);
  return std::unique_ptr<RegistryChange>(new MountedRegistryChange(mountRoot, systemRoot));
}

std::unique_ptr<RegistryChange> OpenRegistryChange(const WiseObject<rio_dir>& mountRoot,
                                                   const std::u16string& systemRoot) {
  // Nothing is mounted here: the caller brings the mount, which has to allow writing for the
  // writer to work.
  return std::unique_ptr<RegistryChange>(new MountedRegistryChange(mountRoot, SystemRootBelow(mountRoot, systemRoot)));
}

std::unique_ptr<WinRegistry::AccessProvider> OpenOfflineRegistry(const OperatingSystemImpl& system, bool writable) {
  return std::unique_ptr<WinRegistry::AccessProvider>(
      new WinRegistry::OfflineAccessProvider(OpenSystemRoot(system, writable), writable));
}

std::unique_ptr<WinRegistry::AccessProvider> OpenWinRegistry(const OperatingSystemImpl& system, bool writable) {
  constexpr uint32_t kLocalMachine = 0x80000002;
  if (!IsWindowsOsKind(system.GetKind())) ThrowInternal(COMMON_LINE_TAG);
  // The casts test for the base classes, so objects of a virtual stage match as well as real ones.
  // A running system gets the live registry below the local-machine root; one that does not run
  // has its volume mounted.
  if (dynamic_cast<const OperatingSystemActiveOs*>(&system) != nullptr)
    return std::unique_ptr<WinRegistry::AccessProvider>(new WinRegistry::OnlineAccessProvider(kLocalMachine, writable));
  if (dynamic_cast<const OperatingSystemOfflineOs*>(&system) != nullptr) return OpenOfflineRegistry(system, writable);
  ThrowInternal(COMMON_LINE_TAG);
}

WinRegistry::DynamicBootInfo BuildDynamicBootInfo(const PortionGroupImpl& group) {
  const LdmGroupImpl* type = LdmTypeOf(group);
  // Only an LDM group has the guid and name the registry records; for another type this throws
  // before the caller has written anything.
  if (type == nullptr) ThrowInternal(COMMON_LINE_TAG);
  WinRegistry::DynamicBootInfo info;
  info.groupId = type->GetGuid();
  info.groupName = WinRegistry::Widen(type->GetName());
  return info;
}

WiseObject<PortionGroupImpl> FindDynamicGroupByGuid(const ComputerImpl& computer, const Common::Guid& guid) {
  for (const auto& entry : computer.GetPortionGroups()) {
    const WiseObject<PortionGroupImpl> group(entry.second);  // gone: 0x100C01
    const LdmGroupImpl* type = LdmTypeOf(*group);
    if (type != nullptr && type->GetGuid() == guid) return group;
  }
  // An empty object means that no LDM group of the computer has this guid. Groups of other types
  // are passed over.
  return WiseObject<PortionGroupImpl>();
}

void WritePrimaryDynamicGroup(OperatingSystemImpl& system, WinRegistry::AccessProvider& provider,
                              const PortionGroupImpl& group) {
  if (!IsWindowsOsKind(system.GetKind())) return;
  // Both are fetched for the refusal below, which applies only when there is a current group, it
  // differs from the requested one, and the system's partition is known. If group 5 is current and
  // holds that partition, a request for group 7 is refused, while one for group 5 goes through and
  // writes the record again.
  const WiseObject<PortionGroupImpl> current = system.GetPortionGroup();
  const WiseObject<PortionImpl> own = system.GetSystemPortion();
  if (current && !(current->GetId() == group.GetId()) && own) {
    // The system starts from its primary group; that role stays with the
    // group that holds it.
    const PortionGroupImpl::PortionIdMap members = current->GetPortions();
    if (members.find(own->GetId()) != members.end())
      Error::Throw(COMMON_LINE_TAG, WinRegistry::kNotSupportedCode, Common::Msg(WinRegistry::kNotSupportedMessage));
  }
  // The registry comes first, so a failed write leaves the model's record as it was. The call
  // after it is qualified to bypass virtual dispatch: the override in OperatingSystemOfflineOsReal
  // would open the registry and come back to this function without end.
  WinRegistry::WriteDynamicBootInfo(provider, BuildDynamicBootInfo(group), system.GetKind());
  (void)system.OperatingSystemImpl::SetPrimaryDynamicGroup(group);
}

WiseObject<PortionGroupImpl> ReadPrimaryDynamicGroup(const OperatingSystemImpl& system,
                                                     WinRegistry::AccessProvider& provider) {
  const std::optional<WinRegistry::DynamicBootInfo> info = WinRegistry::ReadDynamicBootInfo(provider, system.GetKind());
  // The result is empty in three cases: nothing readable is recorded, the system belongs to no
  // computer, or the recorded guid matches no group the computer holds.
  if (!info || system.GetComputer() == nullptr) return WiseObject<PortionGroupImpl>();
  return FindDynamicGroupByGuid(*system.GetComputer(), info->groupId);
}

OperatingSystemOfflineOsReal::OperatingSystemOfflineOsReal(ComputerImpl* computer,
                                                           const OperatingSystemDescription& description)
    : OperatingSystemOfflineOs(computer, description) {
  if (!IsWindowsOsKind(GetKind())) return;
  // An installation whose registry cannot be read keeps the detection's
  // name and names no version and no primary group; the computer is read
  // all the same.
  try {
    const std::unique_ptr<WinRegistry::AccessProvider> provider = OpenOfflineRegistry(*this, false);
    // Only Common::Error is caught around this call, since ReadFromRegistry deals with
    // boost::bad_get itself.
    ReadFromRegistry(*provider);
  } catch (const Common::Error& e) {
    TraceUnreadable(COMMON_LINE_TAG, e);
  }
}

void OperatingSystemOfflineOsReal::ReadFromRegistry(WinRegistry::AccessProvider& provider) {
  std::u16string name;
  // The identity and the group are read in separate blocks, so a version value of the wrong type
  // does not keep the group from being read. A Common::Error from this first block is not caught
  // here: it ends the method before the name is set, which is how the constructor's caller still
  // sees the detection's name.
  try {
    const WinRegistry::WindowsIdentity identity = WinRegistry::ReadVersionInformation(provider, GetKind());
    GetDescription().SetVersion(identity.version);
    name = identity.productName;
  } catch (const boost::bad_get&) {
    TraceUnreadable(COMMON_LINE_TAG, Common::Error(COMMON_LINE_TAG, WinRegistry::kInvalidValueTypeCode,
                                                   Common::Msg(WinRegistry::kInvalidValueTypeMessage)));
  }
  // Reached with an empty name both when the registry has no product name and when a value of the
  // wrong type ended the read above.
  if (name.empty()) name = Common::Msg(IsBootableMediaEnvironment() ? kMediaNameMessage : kWindowsNameMessage);
  GetDescription().SetName(name);
  try {
    const WiseObject<PortionGroupImpl> group = ReadPrimaryDynamicGroup(*this, provider);
    // The qualified call changes only the model. The override would mount the volume for writing
    // and store again what has just been read.
    if (group) (void)OperatingSystemImpl::SetPrimaryDynamicGroup(*group);
  } catch (const Common::Error& e) {
    TraceUnreadable(COMMON_LINE_TAG, e);
  } catch (const boost::bad_get&) {
    TraceUnreadable(COMMON_LINE_TAG, Common::Error(COMMON_LINE_TAG, WinRegistry::kInvalidValueTypeCode,
                                                   Common::Msg(WinRegistry::kInvalidValueTypeMessage)));
  }
}

// The group and driver changes of this class open their registry through this virtual method, so a
// derived class can supply another RegistryChange for all of them.
std::unique_ptr<RegistryChange> OperatingSystemOfflineOsReal::OpenRegistry() { return OpenRegistryChange(*this); }

Common::Error OperatingSystemOfflineOsReal::SetPrimaryDynamicGroup(const PortionGroupImpl& group) {
  if (!IsWindowsOsKind(GetKind())) return Common::NoError;
  const std::unique_ptr<RegistryChange> change = OpenRegistry();
  // Taken before the write, because WritePrimaryDynamicGroup replaces the recorded id when it
  // succeeds.
  const InternalID before = GetPrimaryDynamicGroupId();
  // Stands outside the try block because it updates the model's record as its last step: a refusal
  // or a failed registry write leaves no new record to take back.
  WritePrimaryDynamicGroup(*this, change->Writer(), group);
  try {
    change->Flush();
    const std::optional<WinRegistry::DynamicBootInfo> shown = WinRegistry::ReadDynamicBootInfo(change->Reader(), GetKind());
    const WinRegistry::DynamicBootInfo wanted = BuildDynamicBootInfo(group);
    // For systems that keep a pack id only the guid is compared, as the reader leaves their group
    // name empty. Comparing names there would reject a correct write whenever the group has a
    // name.
    Require(shown && shown->groupId == wanted.groupId &&
            (WinRegistry::KeepsPackId(GetKind()) || shown->groupName == wanted.groupName));
  } catch (...) {
    // The record follows the registry: what the installation names.
    if (before.IsValid()) {
      // The old group is looked up again by id, since only the id was kept. The base-class calls
      // restore the record alone; the override would start a second registry change while this
      // failure is being handled. The original exception is then thrown on unchanged.
      const WiseObject<PortionGroupImpl> old = GetComputer() != nullptr
                                                   ? GetComputer()->FindPortionGroupById(before).Lock()
                                                   : WiseObject<PortionGroupImpl>();
      if (old) (void)OperatingSystemImpl::SetPrimaryDynamicGroup(*old);
    } else {
      (void)OperatingSystemImpl::ClearPrimaryDynamicGroup();
    }
    throw;
  }
  return Common::NoError;
}

Common::Error OperatingSystemOfflineOsReal::ClearPrimaryDynamicGroup() {
  // The record keeps its group id: the group is gone or another takes over.
  if (!IsWindowsOsKind(GetKind())) return Common::NoError;
  const std::unique_ptr<RegistryChange> change = OpenRegistry();
  WinRegistry::ClearDynamicBootInfo(change->Writer(), GetKind());
  change->Flush();
  // After the flush the reader must find no record; a group that still shows makes the call fail
  // with an internal error.
  Require(!WinRegistry::ReadDynamicBootInfo(change->Reader(), GetKind()));
  return Common::NoError;
}

void OperatingSystemOfflineOsReal::EnableDynamicBoot() {
  // Later systems have no such driver: nothing is mounted for them.
  if (!IsWindowsOsKind(GetKind()) || WinRegistry::KeepsPackId(GetKind())) return;
  // The change is a temporary that lives to the end of this full expression, so the mount is held
  // through the edit, the flush and the read-back, and is let go before the method returns.
  SwitchBootDriver(*this, *OpenRegistry(), true);
}

void OperatingSystemOfflineOsReal::DisableDynamicBoot() {
  if (!IsWindowsOsKind(GetKind()) || WinRegistry::KeepsPackId(GetKind())) return;
  // Takes the same path as enabling, with start type 4 written and expected back.
  SwitchBootDriver(*this, *OpenRegistry(), false);
}

}  // namespace Fdisk
