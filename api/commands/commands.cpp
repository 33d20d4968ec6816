#include "api/commands/commands.h"

#include <set>

#include "api/commandbase/error_translation.h"
#include "api/commands/command_serializer_holder.h"
#include "api/view/executor.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/disk.h"
#include "engine/model/portion.h"
#include "engine/platform/disk_range.h"
#include "common/line_tag.h"
#include "engine/core/property_keys.h"

namespace Zoapi {
namespace Commands {

// One text object per class: a command's class is known by its identity.
#define ZOAPI_DEFINE_NAME(Name)           \
  const char* Name::CommandName() {       \
    static const char name[] = #Name;     \
    return name;                          \
  }

ZOAPI_DEFINE_NAME(Create)
ZOAPI_DEFINE_NAME(Delete)
ZOAPI_DEFINE_NAME(AddMirror)
ZOAPI_DEFINE_NAME(BreakMirror)
ZOAPI_DEFINE_NAME(RemoveMirror)
ZOAPI_DEFINE_NAME(ReplaceColumn)
ZOAPI_DEFINE_NAME(SetActive)
ZOAPI_DEFINE_NAME(SetVolumeLabel)
ZOAPI_DEFINE_NAME(SetVolumeLetter)
ZOAPI_DEFINE_NAME(SetVolumePath)
ZOAPI_DEFINE_NAME(Hide)
ZOAPI_DEFINE_NAME(Show)
ZOAPI_DEFINE_NAME(Format)
ZOAPI_DEFINE_NAME(Change)
ZOAPI_DEFINE_NAME(CheckVolume)
ZOAPI_DEFINE_NAME(Resize)
ZOAPI_DEFINE_NAME(Copy)
ZOAPI_DEFINE_NAME(Move)
ZOAPI_DEFINE_NAME(InitDisk)
ZOAPI_DEFINE_NAME(Wipe)
ZOAPI_DEFINE_NAME(Remove)
ZOAPI_DEFINE_NAME(CopyDisk)
ZOAPI_DEFINE_NAME(Copy2)
ZOAPI_DEFINE_NAME(CopyMbr)
ZOAPI_DEFINE_NAME(SystemRestore)
ZOAPI_DEFINE_NAME(Deploy)
ZOAPI_DEFINE_NAME(Clear)
ZOAPI_DEFINE_NAME(Split)
ZOAPI_DEFINE_NAME(Merge)
ZOAPI_DEFINE_NAME(CheckArchive)
ZOAPI_DEFINE_NAME(CreateArchive)
ZOAPI_DEFINE_NAME(Restore)
ZOAPI_DEFINE_NAME(Retain)
ZOAPI_DEFINE_NAME(Convert)
ZOAPI_DEFINE_NAME(MigrateDisks)
ZOAPI_DEFINE_NAME(ChangePrimaryDynamicGroup)
ZOAPI_DEFINE_NAME(ChangeDiskOnlineStatus)
ZOAPI_DEFINE_NAME(Evacuate)
ZOAPI_DEFINE_NAME(LoadLocalComputer)
ZOAPI_DEFINE_NAME(LoadForeignComputer)
ZOAPI_DEFINE_NAME(OpenArchive)

#undef ZOAPI_DEFINE_NAME

namespace {

using Fdisk::NamedVars::VarContainer;
using Fdisk::NamedVars::VarKey;
namespace Fs = Fdisk::FsKeys;

// Reads and stores again; a wrong type throws 0x100802, a read-only
// variable stays as it was.
template <class T>
void Restore(VarContainer& parameters, const VarKey<T>& key, bool store) {
  if (!parameters.Has(key.name)) return;
  const T value = parameters.Get(key);
  if (store) (void)parameters.Set(key, value);
}

void RestoreFileSystemParameters(VarContainer& parameters, bool store) {
  Restore(parameters, Fs::FSType, store);
  Restore(parameters, Fs::BlockSize, store);
  Restore(parameters, Fs::ReservedSectors, store);
  Restore(parameters, Fs::FATCount, store);
  Restore(parameters, Fs::RootSize, store);
  Restore(parameters, Fs::BytesPerInode, store);
  Restore(parameters, Fs::VolumeLabel, store);
}

Symbol SymbolOf(const ProviderPtr& provider, const Fdisk::ObjectHandle& handle) {
  return provider->GetSymbolMapping().FindSymbol(handle);
}

}  // namespace

std::unique_ptr<Fdisk::Operations::Format> Format::PrepareParameters(ProviderPtr provider,
                                                                     Fdisk::Operations::Observer* observer) {
  RestoreFileSystemParameters(GetParameters(), false);
  return FdiskCommand::PrepareParameters(provider, observer);
}

std::unique_ptr<Fdisk::Operations::Wipe> Wipe::PrepareParameters(ProviderPtr provider,
                                                                 Fdisk::Operations::Observer* observer) {
  VarContainer parameters = ToEngineParameters(provider);
  StoreRequired(parameters, Fdisk::OperationKeys::CancelFlag, provider->GetCancelFlag());
  StoreRequired(parameters, Fdisk::EngineKeys::StageHandle, provider->GetStage()->GetHandle());
  return MakeOperation(*provider, parameters, observer);
}

void Format::UpdateResultSymbol(ProviderPtr, Fdisk::Operations::Format&) {
  RestoreFileSystemParameters(GetParameters(), true);
}

void Move::UpdateResultSymbol(ProviderPtr provider, Fdisk::Operations::Move& operation) {
  result_ = SymbolOf(provider, operation.GetResult());
  second_ = SymbolOf(provider, operation.GetSecondResult());
}

void SystemRestore::UpdateResultSymbol(ProviderPtr, Fdisk::Operations::SystemRestore& operation) {
  result_ = operation.GetResultFlag();
}

void Deploy::UpdateResultSymbol(ProviderPtr provider, Fdisk::Operations::Deploy& operation) {
  const std::list<Fdisk::ObjectHandle> results = operation.GetResult();
  result_ = results.empty() ? Symbol::Null : SymbolOf(provider, results.front());
}

void Restore::UpdateResultSymbol(ProviderPtr provider, Fdisk::Operations::Restore& operation) {
  const std::list<Fdisk::ObjectHandle> results = operation.GetResult();
  result_ = results.empty() ? Symbol::Null : SymbolOf(provider, results.front());
}

namespace {

// Each computer of the opened archive until `visit` answers true; false
// when the archive is not there or no computer did.
template <class Visit>
bool AnyArchiveComputer(const Fdisk::StageImpl& stage, const Fdisk::ObjectHandle& opened, Visit visit) {
  const Fdisk::StageImpl::ArchiveIdMap archives = stage.GetArchiveImpls();
  const auto found = archives.find(Fdisk::Registry::ToInternalID(opened));
  if (found == archives.end()) return false;
  const Fdisk::WiseObject<Fdisk::ArchiveImpl> archive = found->second.Lock();
  if (!archive) return false;
  for (const auto& entry : archive->GetComputers()) {
    const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer = entry.second.Lock();
    if (computer && visit(*computer)) return true;
  }
  return false;
}

// The source's computer and object; the stage binds the computer from its
// handle.
void StoreArchiveSource(VarContainer& source, const Fdisk::ComputerArchiveImpl& computer,
                        const Fdisk::NamedVars::VarKey<Fdisk::ObjectHandle>& key, const Fdisk::ObjectHandle& object) {
  StoreRequired(source, Fdisk::EngineKeys::ComputerHandle, computer.GetHandle());
  StoreRequired(source, Fdisk::EngineKeys::ComputerID, computer.GetId());
  StoreRequired(source, key, object);
}

// The opened archive's disk read from that description, as a restore's
// source; false when the archive or the disk is not there.
bool ArchiveDiskSource(const Fdisk::StageImpl& stage, const Fdisk::ObjectHandle& opened, uint32_t record,
                       VarContainer& source) {
  return AnyArchiveComputer(stage, opened, [&](const Fdisk::ComputerArchiveImpl& computer) {
    for (const auto& held : computer.GetDevices()) {
      const Fdisk::WiseObject<Fdisk::DeviceImpl> device = held.second.Lock();
      uint32_t read = 0;
      if (!device || !computer.FindDiskRecord(device->GetId(), read) || read != record) continue;
      StoreArchiveSource(source, computer, Fdisk::EngineKeys::DeviceHandle, device->GetHandle());
      return true;
    }
    return false;
  });
}

// The opened archive's partition backed up in that volume record, as a
// restore's source; false when the archive or the partition is not there.
bool ArchivePortionSource(const Fdisk::StageImpl& stage, const Fdisk::ObjectHandle& opened, uint32_t record,
                          VarContainer& source) {
  return AnyArchiveComputer(stage, opened, [&](const Fdisk::ComputerArchiveImpl& computer) {
    for (const auto& held : computer.GetPortions()) {
      const Fdisk::WiseObject<Fdisk::PortionImpl> portion = held.second.Lock();
      uint32_t read = 0;
      uint64_t sectors = 0;
      if (!portion || portion->IsFree() || !computer.FindVolumeRecord(*portion, read, sectors) || read != record)
        continue;
      StoreArchiveSource(source, computer, Fdisk::EngineKeys::PortionHandle, portion->GetHandle());
      return true;
    }
    return false;
  });
}

}  // namespace

std::unique_ptr<Fdisk::Operations::Restore> Restore::PrepareParameters(ProviderPtr provider,
                                                                       Fdisk::Operations::Observer* observer) {
  VarContainer parameters = ToEngineParameters(provider);
  const Fdisk::WiseObject<Fdisk::StageImpl> stage = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(provider->GetStage());
  // Named by its description, the source is found anew on each stage the
  // command runs on: a source kept from the view's run names that stage's
  // computer.
  const bool byDisk = parameters.Has(VmTagArchiveDiskRecord);
  if (stage && parameters.Has(VmTagArchiveExternalID) && (byDisk || parameters.Has(VmTagArchiveVolumeRecord))) {
    (void)parameters.Erase(Fdisk::OperationKeys::Source.name);
    const Fdisk::ObjectHandle opened =
        Executor::GetInstance()->GetOpenedArchive(parameters.Get(VmTagArchiveExternalID));
    VarContainer source;
    const bool found =
        opened.IsValid() && (byDisk ? ArchiveDiskSource(*stage, opened, parameters.Get(VmTagArchiveDiskRecord), source)
                                    : ArchivePortionSource(*stage, opened, parameters.Get(VmTagArchiveVolumeRecord), source));
    if (found) StoreRequired(parameters, Fdisk::OperationKeys::Source, source);
  }
  // The target's own computer, when the caller named only the disk or the
  // partition.
  if (stage && !parameters.Has(Fdisk::EngineKeys::ComputerHandle) &&
      (parameters.Has(Fdisk::EngineKeys::DeviceHandle) || parameters.Has(Fdisk::EngineKeys::PortionHandle))) {
    const bool byDisk = parameters.Has(Fdisk::EngineKeys::DeviceHandle);
    const Fdisk::ObjectHandle target = byDisk ? parameters.Get(Fdisk::EngineKeys::DeviceHandle)
                                              : parameters.Get(Fdisk::EngineKeys::PortionHandle);
    for (const auto& entry : Fdisk::CollectStageComputers(*stage)) {
      const Fdisk::WiseObject<Fdisk::ComputerImpl> computer = entry.second.Lock();
      if (!computer || dynamic_cast<const Fdisk::ComputerArchiveImpl*>(computer.get()) != nullptr) continue;
      if (byDisk ? !computer->FindDisk(target).Lock() : !computer->FindPortion(target).Lock()) continue;
      StoreRequired(parameters, Fdisk::EngineKeys::ComputerHandle, computer->GetHandle());
      break;
    }
  }
  // A free space named by a sector of its disk: the one there now.
  if (stage && parameters.Has(VmTagFreeSpaceSector) && parameters.Has(Fdisk::EngineKeys::DeviceHandle) &&
      parameters.Has(Fdisk::EngineKeys::ComputerHandle) && !parameters.Has(Fdisk::EngineKeys::PortionHandle)) {
    const Fdisk::WiseObject<Fdisk::ComputerImpl> computer =
        Fdisk::FindStageComputer(*stage, parameters.Get(Fdisk::EngineKeys::ComputerHandle)).Lock();
    const Fdisk::WiseObject<Fdisk::DiskImpl> disk =
        computer ? computer->FindDisk(parameters.Get(Fdisk::EngineKeys::DeviceHandle)).Lock()
                 : Fdisk::WiseObject<Fdisk::DiskImpl>();
    const uint64_t sector = parameters.Get(VmTagFreeSpaceSector);
    if (disk)
      for (const auto& held : computer->GetPortions()) {
        const Fdisk::WiseObject<Fdisk::PortionImpl> portion = held.second.Lock();
        if (!portion || !portion->IsFree()) continue;
        const std::set<Fdisk::Platform::DiskRange> extents = portion->GetExtents();
        if (extents.size() != 1) continue;
        const Fdisk::Platform::DiskRange& extent = *extents.begin();
        if (extent.GetDisk() != disk->GetId().GetNumber() || sector < extent.GetBegin() || sector >= extent.GetEnd())
          continue;
        StoreRequired(parameters, Fdisk::EngineKeys::PortionHandle, portion->GetHandle());
        // The disk only led to the space: the target is the space.
        (void)parameters.Erase(Fdisk::EngineKeys::DeviceHandle.name);
        break;
      }
  }
  StoreRequired(parameters, Fdisk::OperationKeys::CancelFlag, provider->GetCancelFlag());
  return MakeOperation(*provider, parameters, observer);
}

void Convert::UpdateResultSymbol(ProviderPtr provider, Fdisk::Operations::Convert& operation) {
  for (const Fdisk::ObjectHandle& handle : operation.GetResult()) results_.push_back(SymbolOf(provider, handle));
}

void Clear::UpdateResultSymbol(ProviderPtr, Fdisk::Operations::ClearGroup& operation) {
  results_ = operation.GetResult();
}

std::unique_ptr<Fdisk::Operations::Backup> CreateArchive::PrepareParameters(ProviderPtr provider,
                                                                           Fdisk::Operations::Observer* observer) {
  const uint32_t id = GetParameters().Get(VmTagArchiveExternalID);
  BackupImageBuilder* builder = Executor::GetInstance()->FindArchiveBuilder(id);
  if (builder == nullptr) ThrowError(COMMON_LINE_TAG, Codes::kArchiveNotFound, Messages::kArchiveNotFound);
  VarContainer parameters = ToEngineParameters(provider);
  StoreRequired(parameters, Fdisk::BackupKeys::kBackupImageBuilder, builder);
  StoreRequired(parameters, Fdisk::OperationKeys::CancelFlag, provider->GetCancelFlag());
  return MakeOperation(*provider, parameters, observer);
}

namespace {

// The stage's computer (not an archive's) that holds the disk, or empty.
Fdisk::WiseObject<Fdisk::ComputerImpl> ComputerOfDisk(const Fdisk::StageImpl& stage, const Fdisk::ObjectHandle& disk) {
  for (const auto& entry : Fdisk::CollectStageComputers(stage)) {
    const Fdisk::WiseObject<Fdisk::ComputerImpl> computer = entry.second.Lock();
    if (!computer || dynamic_cast<const Fdisk::ComputerArchiveImpl*>(computer.get()) != nullptr) continue;
    if (computer->FindDisk(disk).Lock()) return computer;
  }
  return Fdisk::WiseObject<Fdisk::ComputerImpl>();
}

}  // namespace

std::unique_ptr<Fdisk::Operations::Copy2> Copy2::PrepareParameters(ProviderPtr provider,
                                                                   Fdisk::Operations::Observer* observer) {
  VarContainer parameters = ToEngineParameters(provider);
  const Fdisk::WiseObject<Fdisk::StageImpl> stage = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(provider->GetStage());
  // Found anew on each stage the command runs on: the source's computer
  // there, and the disk as the source's own, not as a target.
  if (stage && parameters.Has(Fdisk::EngineKeys::DeviceHandle)) {
    const Fdisk::ObjectHandle disk = parameters.Get(Fdisk::EngineKeys::DeviceHandle);
    (void)parameters.Erase(Fdisk::EngineKeys::DeviceHandle.name);
    (void)parameters.Erase(Fdisk::OperationKeys::Source.name);
    const Fdisk::WiseObject<Fdisk::ComputerImpl> computer = ComputerOfDisk(*stage, disk);
    if (!computer) ThrowError(COMMON_LINE_TAG, Codes::kIncorrectId, Messages::kIncorrectId);
    VarContainer source;
    Fdisk::SetComputerVars(source, *computer);
    StoreRequired(source, Fdisk::EngineKeys::StageID, stage->GetId());
    StoreRequired(source, Fdisk::EngineKeys::DiskHandle, disk);
    StoreRequired(source, Fdisk::OperationKeys::ProportionalCopy,
                  parameters.GetOr(Fdisk::OperationKeys::ProportionalCopy, false));
    StoreRequired(parameters, Fdisk::OperationKeys::Source, source);
  }
  if (stage && parameters.Has(Fdisk::EngineKeys::DeviceHandleList)) {
    const Fdisk::EngineKeys::HandleList targets = parameters.Get(Fdisk::EngineKeys::DeviceHandleList);
    (void)parameters.Erase(Fdisk::EngineKeys::DeviceHandleList.name);
    StoreRequired(parameters, Fdisk::EngineKeys::DiskHandleList, targets);
    if (!parameters.Has(Fdisk::EngineKeys::ComputerHandle) && !targets.empty()) {
      const Fdisk::WiseObject<Fdisk::ComputerImpl> computer = ComputerOfDisk(*stage, targets.front());
      if (!computer) ThrowError(COMMON_LINE_TAG, Codes::kIncorrectId, Messages::kIncorrectId);
      StoreRequired(parameters, Fdisk::EngineKeys::ComputerHandle, computer->GetHandle());
    }
  }
  StoreRequired(parameters, Fdisk::OperationKeys::CancelFlag, provider->GetCancelFlag());
  return MakeOperation(*provider, parameters, observer);
}

std::unique_ptr<Fdisk::Operations::CheckArchive> CheckArchive::PrepareParameters(ProviderPtr provider,
                                                                               Fdisk::Operations::Observer* observer) {
  VarContainer parameters = ToEngineParameters(provider);
  // The host names the archive as it opened it: the open earlier in the
  // same queue has no handle the host could know.
  if (!parameters.Has(Fdisk::EngineKeys::ArchiveHandle) && parameters.Has(VmTagArchiveExternalID)) {
    const Fdisk::ObjectHandle opened =
        Executor::GetInstance()->GetOpenedArchive(parameters.Get(VmTagArchiveExternalID));
    if (opened.IsValid()) StoreRequired(parameters, Fdisk::EngineKeys::ArchiveHandle, opened);
  }
  StoreRequired(parameters, Fdisk::OperationKeys::CancelFlag, provider->GetCancelFlag());
  return MakeOperation(*provider, parameters, observer);
}

std::unique_ptr<Fdisk::Operations::OpenLocalComputer> LoadLocalComputer::PrepareParameters(
    ProviderPtr provider, Fdisk::Operations::Observer* observer) {
  VarContainer parameters(GetParameters());
  StoreRequired(parameters, Fdisk::OperationKeys::CancelFlag, provider->GetCancelFlag());
  return MakeOperation(*provider, parameters, observer);
}

std::unique_ptr<Fdisk::Operations::OpenForeignComputer> LoadForeignComputer::PrepareParameters(
    ProviderPtr provider, Fdisk::Operations::Observer* observer) {
  const Common::Guid id = GetParameters().Get(VmTagForeignComputerExternalID);
  const std::shared_ptr<Fdisk::ForeignComputerReader> reader =
      Executor::GetInstance()->FindForeignComputerReader(Symbol(id));
  if (!reader) ThrowError(COMMON_LINE_TAG, Codes::kMachineNotFound, Messages::kMachineNotFound);
  VarContainer parameters(GetParameters());
  StoreRequired(parameters, Fdisk::OperationKeys::ForeignComputerReader, reader);
  StoreRequired(parameters, Fdisk::OperationKeys::CancelFlag, provider->GetCancelFlag());
  return MakeOperation(*provider, parameters, observer);
}

std::unique_ptr<Fdisk::Operations::OpenArchive> OpenArchive::PrepareParameters(ProviderPtr provider,
                                                                              Fdisk::Operations::Observer* observer) {
  const uint32_t id = GetParameters().Get(VmTagArchiveExternalID);
  BackupImageReader* reader = Executor::GetInstance()->FindArchiveReader(id);
  if (reader == nullptr) ThrowError(COMMON_LINE_TAG, Codes::kArchiveNotFound, Messages::kArchiveNotFound);
  VarContainer parameters(GetParameters());
  StoreRequired(parameters, Fdisk::BackupKeys::kBackupImageReader, reader);
  StoreRequired(parameters, Fdisk::OperationKeys::CancelFlag, provider->GetCancelFlag());
  return MakeOperation(*provider, parameters, observer);
}

void OpenArchive::UpdateResultSymbol(ProviderPtr provider, Fdisk::Operations::OpenArchive& operation) {
  const uint32_t id = GetParameters().Get(VmTagArchiveExternalID);
  const Fdisk::ObjectHandle handle = operation.GetResult();
  result_ = SymbolOf(provider, handle);
  Executor::GetInstance()->SetOpenedArchive(id, handle);
}

namespace {

// Every command class here writes and reads its parameter bag; a second
// registration under a name would replace the first.
const struct Registration {
  Registration() {
    namespace S = Serialization::Detail::CommandSerializer;
    S::RegistryMap& registry = S::Registry();
    S::Register<Create>(registry);
    S::Register<Delete>(registry);
    S::Register<AddMirror>(registry);
    S::Register<BreakMirror>(registry);
    S::Register<RemoveMirror>(registry);
    S::Register<ReplaceColumn>(registry);
    S::Register<SetActive>(registry);
    S::Register<SetVolumeLabel>(registry);
    S::Register<SetVolumeLetter>(registry);
    S::Register<SetVolumePath>(registry);
    S::Register<Hide>(registry);
    S::Register<Show>(registry);
    S::Register<Format>(registry);
    S::Register<Change>(registry);
    S::Register<CheckVolume>(registry);
    S::Register<Resize>(registry);
    S::Register<Copy>(registry);
    S::Register<Move>(registry);
    S::Register<InitDisk>(registry);
    S::Register<Wipe>(registry);
    S::Register<Remove>(registry);
    S::Register<CopyDisk>(registry);
    S::Register<Copy2>(registry);
    S::Register<CopyMbr>(registry);
    S::Register<SystemRestore>(registry);
    S::Register<Deploy>(registry);
    S::Register<Clear>(registry);
    S::Register<Split>(registry);
    S::Register<Merge>(registry);
    S::Register<CheckArchive>(registry);
    S::Register<CreateArchive>(registry);
    S::Register<Commands::Restore>(registry);
    S::Register<Retain>(registry);
    S::Register<Convert>(registry);
    S::Register<MigrateDisks>(registry);
    S::Register<ChangePrimaryDynamicGroup>(registry);
    S::Register<ChangeDiskOnlineStatus>(registry);
    S::Register<Evacuate>(registry);
    // The loading commands, whose runs open what they name.
    S::Register<OpenArchive>(registry);
    S::Register<LoadForeignComputer>(registry);
    S::Register<LoadLocalComputer>(registry);
  }
} registration;

}  // namespace

}  // namespace Commands
}  // namespace Zoapi
