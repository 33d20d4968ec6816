#pragma once
// The devices a request's bag names, as the computer's volume services walk
// them.
#include <list>

#include "engine/core/base/named_vars.h"
#include "engine/core/object_refs.h"

namespace Fdisk {

class ComputerImpl;

namespace Operations {

// The devices of "DeviceID" and "DeviceIDList" and those of the groups of
// "GroupID" and "GroupIDList", once each, in ascending id; read under the
// computer's shared lock. An id that names no device throws 0x101C07, one
// that names no group 0x101C08; a device gone meanwhile throws 0x100C01.
std::list<ObjectHandle> GetParameterDevices(const ComputerImpl& computer, const NamedVars::VarContainer& parameters);

}  // namespace Operations
}  // namespace Fdisk
