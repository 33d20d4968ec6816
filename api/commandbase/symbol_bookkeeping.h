#pragma once
// After an engine operation has run, the objects it made, replaced, copied
// or opened get their symbols, and the command records in its own bag which
// symbols it gave, so that a replay on another stage gives the new objects
// the same symbols.
#include "api/commands/symbol.h"
#include "engine/core/base/named_vars.h"

namespace Fdisk {
namespace Operations {
class ModifyOperation;
class OpenOperation;
}  // namespace Operations
}  // namespace Fdisk

namespace Zoapi {

// A recorded list of another length than the new objects throws 0x360069
// before anything is bound; a replaced or copied object without a symbol
// throws 0x360258. Nothing is rolled back.
void AssignResultSymbols(SymbolMapping& mapping, Fdisk::NamedVars::VarContainer& parameters,
                         Fdisk::Operations::ModifyOperation& operation);
void AssignOpenedObjectSymbols(SymbolMapping& mapping, Fdisk::NamedVars::VarContainer& parameters,
                               Fdisk::Operations::OpenOperation& operation);

}  // namespace Zoapi
