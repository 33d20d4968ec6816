#pragma once
// Lookups that turn the ids of an operation's parameters into the objects
// of its stage.
#include "common/error.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class StageImpl;
class ComputerImpl;
class OperatingSystemImpl;

namespace Operations {

// What ResolveComputerVars found; each reference may be empty. The members
// go in reverse order, the systems before their computer.
struct ComputerVarObjects {
  WiseObject<ComputerImpl> computer;
  WiseObject<OperatingSystemImpl> operatingSystem;
  WiseObject<OperatingSystemImpl> originalOnlineOperatingSystem;
};

// Finds the computer of "ComputerID" on the stage and, when named, the
// systems of "OperatingSystemID" and "OriginalOnlineOperatingSystemID" on
// it; writes their ids and handles back and keeps them in `objects`. The
// first lookup that fails ends the walk and its error (0x101C05, 0x101C0F)
// is returned; type errors of the bag are thrown.
Common::Error ResolveComputerVars(NamedVars::VarContainer& parameters, const WiseObject<StageImpl>& stage,
                                  ComputerVarObjects& objects);

// The id of the raw-layer scheme portion of the stage's local computer that
// lies on the disk of that id (GetRawPortionId).
InternalID FindSchemePortionId(StageImpl& stage, InternalID disk);

}  // namespace Operations
}  // namespace Fdisk
