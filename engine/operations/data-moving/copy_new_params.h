#pragma once
// The parameters of a copied volume's new location: where it starts, how
// long it is, its file-system kind and the scheme attributes it carries
// over (MBR type, primary flag and slot; GPT type), with where the copy is
// predicted to lie and the free spaces left after it.
#include <list>

#include "engine/core/base/named_vars.h"
#include "engine/operations/disk_space.h"

namespace Fdisk {

class StageImpl;

namespace Operations {

// The parameter bag completed; failures are thrown. A requested size below
// the source file system's minimum throws 0x100404.
NamedVars::VarContainer BuildNewLocation(StageImpl& stage, const NamedVars::VarContainer& source,
                                         const NamedVars::VarContainer& parameters);

// The spaces the copy may use: "FilteredNewSpacePool", else the target
// portion's own extent.
std::list<DiskSpace> SpacePool(StageImpl& stage, const NamedVars::VarContainer& parameters);

}  // namespace Operations
}  // namespace Fdisk
