#include "api/commands/value_tags.h"

namespace Zoapi {
namespace Tags {
const Fdisk::NamedVars::VarKey<Symbol> kVmTagComputerSymbol("VmTagComputerSymbol");
const Fdisk::NamedVars::VarKey<Symbol> kVmTagDeviceSymbol("VmTagDeviceSymbol");
const Fdisk::NamedVars::VarKey<Symbol> kVmTagPortionSymbol("VmTagPortionSymbol");
const Fdisk::NamedVars::VarKey<Symbol> kVmTagGroupSymbol("VmTagGroupSymbol");
const Fdisk::NamedVars::VarKey<Symbol> kVmTagOperatingSystemSymbol("VmTagOperatingSystemSymbol");
}  // namespace Tags
}  // namespace Zoapi
