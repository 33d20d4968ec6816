#pragma once
// The two whole operations of the framework: the online status of a disk
// and the evacuation of a disk.
//
// Each operation X is the interface X its callers see and the implementation
// XImpl a stage builds. An XImpl becomes buildable once it has its two
// constructors (real stage, parameters, observer) and (virtual stage,
// parameters, observer); until then the stage's factory refuses it with
// "The code is not implemented." after binding the parameters.
#include "engine/operations/operation.h"

namespace Fdisk {
namespace Operations {

class ChangeDiskOnlineStatus : public virtual ModifyOperation {};
class ChangeDiskOnlineStatusImpl : public ChangeDiskOnlineStatus, public OperationImpl {};

class Evacuate : public virtual ModifyOperation {};
class EvacuateImpl : public Evacuate, public OperationImpl {};

}  // namespace Operations
}  // namespace Fdisk
