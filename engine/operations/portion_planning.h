#pragma once
// Planning a scheme portion on a copy: what the computer's partition-scheme
// director would create for a bag, without changing the real layout.
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {

class ComputerImpl;
class StageImpl;

namespace PS {
class Driver;
}  // namespace PS

namespace Operations {

// The portion the director of the bag's "ComputerHandle" computer (absent:
// 0x101C03; another type: 0x100802; gone: 0x100C09) creates for a copy of
// the bag on `driver`, or on a copy of the driver of the portion the bag
// names when none is given. The driver's refusal is thrown.
PS::Portion PlanSchemePortion(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                              PS::Driver* driver);

// The stage's computer of the handle; one the stage no longer has throws
// 0x100C09.
WiseObject<ComputerImpl> LockStageComputer(const StageImpl& stage, const ObjectHandle& handle);

}  // namespace Operations
}  // namespace Fdisk
