#pragma once
// The names of the bag variables that say which engine objects an
// operation works on, and the few flags several operations share. One
// object per name for the whole engine, the operations, the API commands
// and the component's codecs; each holds exactly the value type declared
// here, and the typed reads refuse any other with 0x100802.
//
// Per kind of object: kind + "ID" (InternalID), + "IDList" (list of
// InternalID), + "Handle" (ObjectHandle), + "HandleList" (list of
// ObjectHandle), where the kind has them.
#include <list>

#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {

class ProgressObserver;

namespace Operations {
class Observer;
}  // namespace Operations

namespace EngineKeys {

using IDList = std::list<InternalID>;
using HandleList = std::list<ObjectHandle>;

extern const NamedVars::VarKey<InternalID> StageID;
extern const NamedVars::VarKey<IDList> StageIDList;
extern const NamedVars::VarKey<ObjectHandle> StageHandle;

extern const NamedVars::VarKey<InternalID> ComputerID;
extern const NamedVars::VarKey<IDList> ComputerIDList;
extern const NamedVars::VarKey<ObjectHandle> ComputerHandle;
extern const NamedVars::VarKey<HandleList> ComputerHandleList;

extern const NamedVars::VarKey<InternalID> OperatingSystemID;
extern const NamedVars::VarKey<IDList> OperatingSystemIDList;
extern const NamedVars::VarKey<ObjectHandle> OperatingSystemHandle;
extern const NamedVars::VarKey<HandleList> OperatingSystemHandleList;

extern const NamedVars::VarKey<InternalID> OriginalOnlineOperatingSystemID;
extern const NamedVars::VarKey<ObjectHandle> OriginalOnlineOperatingSystemHandle;

extern const NamedVars::VarKey<InternalID> DiskID;
extern const NamedVars::VarKey<IDList> DiskIDList;
extern const NamedVars::VarKey<ObjectHandle> DiskHandle;
extern const NamedVars::VarKey<HandleList> DiskHandleList;

extern const NamedVars::VarKey<InternalID> GroupID;
extern const NamedVars::VarKey<IDList> GroupIDList;
extern const NamedVars::VarKey<ObjectHandle> GroupHandle;
extern const NamedVars::VarKey<HandleList> GroupHandleList;

extern const NamedVars::VarKey<InternalID> DriverID;
extern const NamedVars::VarKey<IDList> DriverIDList;

extern const NamedVars::VarKey<InternalID> PortionID;
extern const NamedVars::VarKey<IDList> PortionIDList;
extern const NamedVars::VarKey<ObjectHandle> PortionHandle;
extern const NamedVars::VarKey<HandleList> PortionHandleList;

extern const NamedVars::VarKey<InternalID> DeviceID;
extern const NamedVars::VarKey<IDList> DeviceIDList;
extern const NamedVars::VarKey<ObjectHandle> DeviceHandle;
extern const NamedVars::VarKey<HandleList> DeviceHandleList;

extern const NamedVars::VarKey<ObjectHandle> ArchiveHandle;

// Portions by the role they play for the operating systems.
extern const NamedVars::VarKey<IDList> BootPortionIDList;
extern const NamedVars::VarKey<IDList> SystemPortionIDList;
extern const NamedVars::VarKey<IDList> OnlineOSPortionIDList;

// A single partition-scheme kind, e.g. the target of a disk conversion.
extern const NamedVars::VarKey<PS::Type> PSType;
// Attached to an operation, detached when it is destroyed; the bag never
// owns either observer.
extern const NamedVars::VarKey<::Fdisk::Operations::Observer*> Observer;
extern const NamedVars::VarKey<::Fdisk::ProgressObserver*> ProgressObserver;
extern const NamedVars::VarKey<bool> SystemRestoreEnable;
extern const NamedVars::VarKey<bool> DiskOnlineStatus;
extern const NamedVars::VarKey<bool> Evacuate;
extern const NamedVars::VarKey<bool> CreateNewGroupInOnlineOS;
extern const NamedVars::VarKey<bool> IsInternalOperation;
extern const NamedVars::VarKey<bool> Split;

}  // namespace EngineKeys
}  // namespace Fdisk
