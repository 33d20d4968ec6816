#include "engine/operations/operation_parameters.h"

#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/core/property_keys.h"
#include "engine/model/os_kinds.h"
#include "engine/model/portion.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/location_info.h"
#include "engine/operations/location_lookups.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/scheme_portion_lookups.h"
#include "engine/schemes/ps_aligner_factory.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kGroupNotFound = 0x101C08;
constexpr uint32_t kGroupNotFoundMessage = 2389;
constexpr uint32_t kFreeSpaceNotFound = 0x101C12;
constexpr uint32_t kFreeSpaceNotFoundMessage = 2388;
constexpr uint32_t kNotSupported = 0x100C07;
constexpr uint32_t kNotSupportedMessage = 2427;

constexpr uint32_t kNtfsKind = 10;
constexpr uint32_t kFat16Kind = 13;

Common::Error NotFound(uint64_t lineTag, uint32_t code, uint32_t message) {
  return Common::Error(lineTag, code, Common::Msg(message));
}

// The system that the bag's id names (unknown: the manager throws
// 0x101C0F), else the computer's online system; stores the factory the
// system recommends and the system's id and handle.
Common::Error ReadSystem(NamedVars::VarContainer& parameters, const WiseObject<ComputerImpl>& computer,
                         const NamedVars::VarKey<InternalID>& idKey, const NamedVars::VarKey<ObjectHandle>& handleKey,
                         const NamedVars::VarKey<AlignmentKeys::FactoryRef>& factoryKey, WiseObject<OperatingSystemImpl>& out) {
  if (!computer) ThrowInternal(COMMON_LINE_TAG);
  const OSManagerImpl& manager = computer->GetOSManagerImpl();
  WiseObject<OperatingSystemImpl> system;
  if (parameters.Has(idKey))
    system = manager.GetOperatingSystemImpl(parameters.Get(idKey));
  else if (manager.GetOnlineOperatingSystem())
    // The online system is the designated one, when it is of the online kind.
    system = manager.GetActiveOperatingSystemImpl();
  if (!system)
    return NotFound(COMMON_LINE_TAG, Codes::kOperatingSystemNotFound, Messages::kOperatingSystemNotFound);
  parameters.Set(factoryKey, AlignmentKeys::FactoryRef(CreateAlignerFactoryForOs(*system)));
  SetObjectVars(parameters, idKey, handleKey, *system);
  out = system;
  return Common::NoError;
}

// The system of that id on the computer, or empty.
WiseObject<OperatingSystemImpl> FindSystem(ComputerImpl& computer, InternalID id) {
  const OSManagerImpl::SystemMap systems = computer.GetOSManagerImpl().GetOperatingSystemImpls();
  auto it = systems.find(id);
  if (it == systems.end()) return WiseObject<OperatingSystemImpl>();
  return it->second.Lock();
}

// Resolves one system variable pair; false when the system is not there.
bool ResolveSystem(NamedVars::VarContainer& parameters, ComputerImpl& computer,
                   const NamedVars::VarKey<InternalID>& idKey,
                   const NamedVars::VarKey<ObjectHandle>& handleKey,
                   WiseObject<OperatingSystemImpl>& out) {
  const InternalID id = parameters.Get(idKey);
  WiseObject<OperatingSystemImpl> system = FindSystem(computer, id);
  if (!system) return false;
  SetObjectVars(parameters, idKey, handleKey, *system);
  out = system;
  return true;
}

}  // namespace

Common::Error ResolveComputerVars(NamedVars::VarContainer& parameters, const WiseObject<StageImpl>& stage,
                                  ComputerVarObjects& objects) {
  const InternalID computerId = parameters.Get(OperationVars::ComputerID);
  WiseObject<ComputerImpl> computer;
  if (stage) computer = FindStageComputerById(*stage, computerId).Lock();
  if (!computer)
    return Common::Error(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  SetObjectVars(parameters, OperationVars::ComputerID, OperationVars::ComputerHandle, *computer);
  objects.computer = computer;

  if (parameters.Has(OperationVars::OperatingSystemID) &&
      !ResolveSystem(parameters, *computer, OperationVars::OperatingSystemID,
                     OperationVars::OperatingSystemHandle, objects.operatingSystem))
    return Common::Error(COMMON_LINE_TAG, Codes::kOperatingSystemNotFound,
                         Common::Msg(Messages::kOperatingSystemNotFound));

  if (parameters.Has(OperationVars::OriginalOnlineOperatingSystemID) &&
      !ResolveSystem(parameters, *computer, OperationVars::OriginalOnlineOperatingSystemID,
                     OperationVars::OriginalOnlineOperatingSystemHandle,
                     objects.originalOnlineOperatingSystem))
    return Common::Error(COMMON_LINE_TAG, Codes::kOperatingSystemNotFound,
                         Common::Msg(Messages::kOperatingSystemNotFound));

  return Common::NoError;
}

Common::Error ParameterReader::GetComputer(const WiseObject<StageImpl>& stage, WiseObject<ComputerImpl>& computer) {
  if (!stage) Error::Throw(COMMON_LINE_TAG, Codes::kStageNotFound, Common::Msg(Messages::kStageNotFound));
  WeakObject<ComputerImpl> found;
  if (parameters_->Has(OperationVars::ComputerID)) {
    found = FindStageComputerById(*stage, parameters_->Get(OperationVars::ComputerID));
  } else {
    found = stage->GetLocalComputerImpl();
    if (found.expired()) ThrowInternal(COMMON_LINE_TAG);
  }
  const WiseObject<ComputerImpl> locked = found.Lock();
  if (!locked) return NotFound(COMMON_LINE_TAG, Codes::kComputerNotFound, Messages::kComputerNotFound);
  SetObjectVars(*parameters_, OperationVars::ComputerID, OperationVars::ComputerHandle, *locked);
  computer = locked;
  return Common::NoError;
}

Common::Error ParameterReader::GetComputerAndSystem(const WiseObject<StageImpl>& stage,
                                                   WiseObject<ComputerImpl>& computer,
                                                   WiseObject<OperatingSystemImpl>& system) {
  const Common::Error read = GetComputer(stage, computer);
  if (read.Code() != 0) return read;
  return GetOperatingSystem(computer, system);
}

Common::Error ParameterReader::GetOperatingSystem(const WiseObject<ComputerImpl>& computer,
                                                  WiseObject<OperatingSystemImpl>& system) {
  return ReadSystem(*parameters_, computer, OperationVars::OperatingSystemID, OperationVars::OperatingSystemHandle,
                    AlignmentKeys::kOSRecommendedAlignmentFactory, system);
}

Common::Error ParameterReader::GetOriginalOnlineOperatingSystem(const WiseObject<ComputerImpl>& computer,
                                                                WiseObject<OperatingSystemImpl>& system) {
  return ReadSystem(*parameters_, computer, OperationVars::OriginalOnlineOperatingSystemID,
                    OperationVars::OriginalOnlineOperatingSystemHandle,
                    AlignmentKeys::kOnlineOSRecommendedAlignmentFactory, system);
}

Common::Error ParameterReader::GetContext(const WiseObject<StageImpl>& stage, ComputerContext& context) {
  ComputerContext read;
  Common::Error error = GetComputer(stage, read.computer);
  if (error.Failed()) return error;
  error = GetOperatingSystem(read.computer, read.operatingSystem);
  if (error.Failed()) return error;
  error = GetOriginalOnlineOperatingSystem(read.computer, read.originalOnlineOperatingSystem);
  if (error.Failed()) return error;
  context = read;
  return Common::NoError;
}

Common::Error ParameterReader::GetPortionGroup(const WiseObject<OperatingSystemImpl>& system,
                                               WiseObject<PortionGroupImpl>& group) {
  WiseObject<PortionGroupImpl> found;
  if (parameters_->Has(OperationVars::GroupID)) {
    const InternalID id = parameters_->Get(OperationVars::GroupID);
    ComputerImpl* computer = system ? system->GetComputer() : nullptr;
    if (computer == nullptr) ThrowInternal(COMMON_LINE_TAG);
    found = computer->FindPortionGroupById(id).Lock();
  }
  // The model records no group with a system yet, so without "GroupID"
  // nothing is found.
  if (!found) return NotFound(COMMON_LINE_TAG, kGroupNotFound, kGroupNotFoundMessage);
  SetObjectVars(*parameters_, OperationVars::GroupID, OperationVars::GroupHandle, *found);
  group = found;
  return Common::NoError;
}

Common::Error ParameterReader::GetPortion(const WiseObject<ComputerImpl>& computer, WiseObject<PortionImpl>& portion) {
  WiseObject<PortionImpl> found;
  if (parameters_->Has(OperationVars::PortionID)) {
    const InternalID id = parameters_->Get(OperationVars::PortionID);
    found = FindPortionById(WeakObject<ComputerImpl>(computer), id).Lock();
  } else {
    if (!computer) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
    found = FindFreeSpace(*computer, *parameters_);
    if (!found) return NotFound(COMMON_LINE_TAG, kFreeSpaceNotFound, kFreeSpaceNotFoundMessage);
    if (!found->HasLocation()) return NotFound(COMMON_LINE_TAG, kNotSupported, kNotSupportedMessage);
  }
  if (!found) return NotFound(COMMON_LINE_TAG, Codes::kPartitionNotFound, Messages::kPartitionNotFound);
  SetObjectVars(*parameters_, OperationVars::PortionID, OperationVars::PortionHandle, *found);
  portion = found;
  return Common::NoError;
}

Common::Error FillFormatDefaults(NamedVars::VarContainer& parameters, const WeakObject<PortionImpl>& portion) {
  const WiseObject<PortionImpl> locked = portion.LockOrThrow(COMMON_LINE_TAG);
  const LocationInfo location(locked->GetPsPortion().GetLocation());
  const uint32_t sectorSize = locked->GetSectorSize();
  if (sectorSize == 0) ThrowInternal(COMMON_LINE_TAG);
  const uint64_t size = location.GetSize();
  if (!parameters.Has(FsKeys::FSType)) {
    uint32_t kind = 0;
    if (size >= GetMinimalFormatSize(sectorSize, kNtfsKind))
      kind = kNtfsKind;
    else if (size >= GetMinimalFormatSize(sectorSize, kFat16Kind))
      kind = kFat16Kind;
    parameters.Set(FsKeys::FSType, fs_type(kind));
  }
  if (parameters.GetOr(FsKeys::BlockSize, ULong32(0)) == 0) {
    const uint32_t kind = static_cast<uint32_t>(parameters.Get(FsKeys::FSType));
    parameters.Set(FsKeys::BlockSize, ULong32(GetDefaultClusterSize(size, sectorSize, kind)));
  }
  return Common::NoError;
}

void StoreFormatParameters(NamedVars::VarContainer& parameters, const FormatParameters& format) {
  // Each setter's refusal of a read-only variable is dropped.
  parameters.Set(FsKeys::FSType, format.fsType);
  parameters.Set(FsKeys::FSSize, format.fsSize);
  parameters.Set(FsKeys::BlockSize, ULong32(format.blockSize));
  parameters.Set(FsKeys::ReservedSectors, ULong32(format.reservedSectors));
  parameters.Set(FsKeys::FSOptions, ULong32(format.fsOptions));
  parameters.Set(FsKeys::FATSize, ULong32(format.fatSize));
  parameters.Set(FsKeys::FATCount, format.fatCount);
  parameters.Set(FsKeys::RootSize, ULong32(format.rootSize));
  parameters.Set(FsKeys::BytesPerInode, ULong32(format.bytesPerInode));
  size_t length = 0;
  while (length < sizeof(format.volumeLabel) / sizeof(format.volumeLabel[0]) && format.volumeLabel[length] != 0)
    ++length;
  parameters.Set(FsKeys::VolumeLabel, std::u16string(format.volumeLabel, length));
}

void StoreOnlineAlignment(NamedVars::VarContainer& parameters, const WiseObject<ComputerImpl>& computer) {
  if (!computer || parameters.Has(AlignmentKeys::kOnlineOSRecommendedAlignmentFactory)) return;
  const OSManagerImpl& manager = computer->GetOSManagerImpl();
  if (!manager.GetOnlineOperatingSystem()) return;
  const WiseObject<OperatingSystemImpl> online = manager.GetActiveOperatingSystemImpl();
  if (online)
    parameters.Set(AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
                   AlignmentKeys::FactoryRef(CreateAlignerFactoryForOs(*online)));
}

void StoreSystemAlignment(NamedVars::VarContainer& parameters, const WiseObject<ComputerImpl>& computer) {
  if (!computer || parameters.Has(AlignmentKeys::kOSRecommendedAlignmentFactory)) return;
  const OSManagerImpl& manager = computer->GetOSManagerImpl();
  const WiseObject<OperatingSystemImpl> online =
      manager.GetOnlineOperatingSystem() ? manager.GetActiveOperatingSystemImpl() : WiseObject<OperatingSystemImpl>();
  if (online && IsWindowsOsKind(online->GetKind()))
    parameters.Set(AlignmentKeys::kOSRecommendedAlignmentFactory,
                   AlignmentKeys::FactoryRef(CreateAlignerFactoryForOs(*online)));
  else
    parameters.Set(AlignmentKeys::kOSRecommendedAlignmentFactory,
                   AlignmentKeys::FactoryRef(new WholeMiBAlignerFactory()));
}

InternalID FindSchemePortionId(StageImpl& stage, InternalID disk) {
  return InternalID(GetRawPortionId(stage, disk.GetNumber()));
}

}  // namespace Operations

WiseObject<PSAlignerFactory> CreateAlignerFactoryForOs(const OperatingSystemImpl& system) {
  // Windows before Vista, or one whose version was not read, keeps to the
  // track and cylinder boundaries; every other system takes the MiB table.
  if (IsWindowsOsKind(system.GetKind()) && !WinRegistry::IsVistaOrLater(system.GetWindowsVersion()))
    return WiseObject<PSAlignerFactory>(new NormalAlignerFactory());
  return WiseObject<PSAlignerFactory>(new VistaAlignerFactory(kStandardVistaAlignmentTable));
}

}  // namespace Fdisk
