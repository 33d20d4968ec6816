/*
 * Defines the shared key objects, each tying a variable's name string to the type of its value.
 * CopyVarIfAbsent tests for presence by that string, not by the C++ identifier. BindOperationVars
 * reads handle keys and writes the id keys of the same kind.
 */
#include "engine/core/engine_keys.h"

namespace Fdisk {
namespace EngineKeys {

// A const object at namespace scope has internal linkage by default; the extern declarations in
// the included header are what let other files link to these. BindOperationVars fills StageID from
// the stage itself, not from StageHandle.
const NamedVars::VarKey<InternalID> StageID("StageID");
const NamedVars::VarKey<IDList> StageIDList("StageIDList");
const NamedVars::VarKey<ObjectHandle> StageHandle("StageHandle");

// Its presence after handle conversion makes BindOperationVars resolve the computer's variables,
// so a bag that carries only the id triggers that too.
const NamedVars::VarKey<InternalID> ComputerID("ComputerID");
const NamedVars::VarKey<IDList> ComputerIDList("ComputerIDList");
const NamedVars::VarKey<ObjectHandle> ComputerHandle("ComputerHandle");
const NamedVars::VarKey<HandleList> ComputerHandleList("ComputerHandleList");

const NamedVars::VarKey<InternalID> OperatingSystemID("OperatingSystemID");
const NamedVars::VarKey<IDList> OperatingSystemIDList("OperatingSystemIDList");
const NamedVars::VarKey<ObjectHandle> OperatingSystemHandle("OperatingSystemHandle");
const NamedVars::VarKey<HandleList> OperatingSystemHandleList("OperatingSystemHandleList");

const NamedVars::VarKey<InternalID> OriginalOnlineOperatingSystemID("OriginalOnlineOperatingSystemID");
// Binding hands this to a nested source bag whenever the outer bag has it, while
// OperatingSystemHandle is passed down only if both bags name the same computer.
const NamedVars::VarKey<ObjectHandle> OriginalOnlineOperatingSystemHandle("OriginalOnlineOperatingSystemHandle");

const NamedVars::VarKey<InternalID> DiskID("DiskID");
const NamedVars::VarKey<IDList> DiskIDList("DiskIDList");
// A bag with only DiskHandle gains DiskID, DeviceHandle and DeviceID when bound.
const NamedVars::VarKey<ObjectHandle> DiskHandle("DiskHandle");
const NamedVars::VarKey<HandleList> DiskHandleList("DiskHandleList");

const NamedVars::VarKey<InternalID> GroupID("GroupID");
const NamedVars::VarKey<IDList> GroupIDList("GroupIDList");
const NamedVars::VarKey<ObjectHandle> GroupHandle("GroupHandle");
const NamedVars::VarKey<HandleList> GroupHandleList("GroupHandleList");

// There is no handle form here, so binding derives neither of these.
const NamedVars::VarKey<InternalID> DriverID("DriverID");
const NamedVars::VarKey<IDList> DriverIDList("DriverIDList");

const NamedVars::VarKey<InternalID> PortionID("PortionID");
const NamedVars::VarKey<IDList> PortionIDList("PortionIDList");
const NamedVars::VarKey<ObjectHandle> PortionHandle("PortionHandle");
const NamedVars::VarKey<HandleList> PortionHandleList("PortionHandleList");

const NamedVars::VarKey<InternalID> DeviceID("DeviceID");
const NamedVars::VarKey<IDList> DeviceIDList("DeviceIDList");
const NamedVars::VarKey<ObjectHandle> DeviceHandle("DeviceHandle");
const NamedVars::VarKey<HandleList> DeviceHandleList("DeviceHandleList");

const NamedVars::VarKey<ObjectHandle> ArchiveHandle("ArchiveHandle");

const NamedVars::VarKey<IDList> BootPortionIDList("BootPortionIDList");
const NamedVars::VarKey<IDList> SystemPortionIDList("SystemPortionIDList");
const NamedVars::VarKey<IDList> OnlineOSPortionIDList("OnlineOSPortionIDList");

const NamedVars::VarKey<PS::Type> PSType("PSType");
const NamedVars::VarKey<::Fdisk::Operations::Observer*> Observer("Observer");
// Inside EngineKeys the plain name ProgressObserver finds this key and hides the class, so the
// type needs its namespace.
const NamedVars::VarKey<::Fdisk::ProgressObserver*> ProgressObserver("ProgressObserver");
const NamedVars::VarKey<bool> SystemRestoreEnable("SystemRestoreEnable");
const NamedVars::VarKey<bool> DiskOnlineStatus("DiskOnlineStatus");
const NamedVars::VarKey<bool> Evacuate("Evacuate");
const NamedVars::VarKey<bool> CreateNewGroupInOnlineOS("CreateNewGroupInOnlineOS");
const NamedVars::VarKey<bool> IsInternalOperation("IsInternalOperation");
const NamedVars::VarKey<bool> Split("Split");

}  // namespace EngineKeys
}  // namespace Fdisk
