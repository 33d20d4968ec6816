#pragma once
// A parameter bag between the API's form (objects named by symbol) and the
// engine's (objects named by handle), translated in place through the
// view's symbol mapping. Only the object-naming variables are touched; a
// nested "Source" bag is translated at every depth.
#include "api/commands/symbol.h"
#include "engine/core/base/named_vars.h"

namespace Zoapi {

// A symbol naming no object, or a handle without a symbol, throws 0x360197;
// steps done before it stay done.
void ParametersToEngine(const SymbolMapping& mapping, Fdisk::NamedVars::VarContainer& parameters);
void ParametersToApi(const SymbolMapping& mapping, Fdisk::NamedVars::VarContainer& parameters);

Fdisk::ObjectHandle ToObjectHandle(const SymbolMapping& mapping, const Symbol& symbol);
Symbol ToSymbol(const SymbolMapping& mapping, const Fdisk::ObjectHandle& handle);

}  // namespace Zoapi
