#pragma once
// The symbol-valued tags by which a command's parameter bag names the
// view's objects.
#include "api/commands/symbol.h"
#include "engine/core/base/named_vars.h"

namespace Zoapi {
namespace Tags {
extern const Fdisk::NamedVars::VarKey<Symbol> kVmTagComputerSymbol;
extern const Fdisk::NamedVars::VarKey<Symbol> kVmTagDeviceSymbol;
extern const Fdisk::NamedVars::VarKey<Symbol> kVmTagPortionSymbol;
extern const Fdisk::NamedVars::VarKey<Symbol> kVmTagGroupSymbol;
extern const Fdisk::NamedVars::VarKey<Symbol> kVmTagOperatingSystemSymbol;
}  // namespace Tags
}  // namespace Zoapi
