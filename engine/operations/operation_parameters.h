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

// The id of the first scheme portion, in the director's order, of the
// stage's local computer whose raw location lies on the disk of that id (the
// null id names no disk). No local computer: BadWeakPtr 0x100C01; a portion
// without a raw location met first: 0x100C06; no such portion: 0x101C09.
InternalID FindSchemePortionId(StageImpl& stage, InternalID disk);

}  // namespace Operations
}  // namespace Fdisk
