#include "api/commands/command_data_holder.h"

namespace Zoapi {


CommandDataHolder::~CommandDataHolder() = default;

const Fdisk::NamedVars::VarKey<uint32_t> VmTagArchiveExternalID("VmTagArchiveExternalID");
const Fdisk::NamedVars::VarKey<uint32_t> VmTagArchiveDiskRecord("VmTagArchiveDiskRecord");
const Fdisk::NamedVars::VarKey<uint32_t> VmTagArchiveVolumeRecord("VmTagArchiveVolumeRecord");
const Fdisk::NamedVars::VarKey<uint64_t> VmTagFreeSpaceSector("VmTagFreeSpaceSector");
const Fdisk::NamedVars::VarKey<Common::Guid> VmTagForeignComputerExternalID("VmTagForeignComputerExternalID");
const Fdisk::NamedVars::VarKey<Symbol> VmTagComputerSymbol("VmTagComputerSymbol");
const Fdisk::NamedVars::VarKey<Symbol> VmTagDeviceSymbol("VmTagDeviceSymbol");
const Fdisk::NamedVars::VarKey<Symbol> VmTagPortionSymbol("VmTagPortionSymbol");
const Fdisk::NamedVars::VarKey<Symbol> VmTagGroupSymbol("VmTagGroupSymbol");
const Fdisk::NamedVars::VarKey<Symbol> VmTagOperatingSystemSymbol("VmTagOperatingSystemSymbol");
const Fdisk::NamedVars::VarKey<Symbol> VmTagOriginalOnlineOperatingSystemSymbol(
    "VmTagOriginalOnlineOperatingSystemSymbol");
const Fdisk::NamedVars::VarKey<SymbolList> VmTagComputerSymbolList("VmTagComputerSymbolList");
const Fdisk::NamedVars::VarKey<SymbolList> VmTagDeviceSymbolList("VmTagDeviceSymbolList");
const Fdisk::NamedVars::VarKey<SymbolList> VmTagPortionSymbolList("VmTagPortionSymbolList");
const Fdisk::NamedVars::VarKey<SymbolList> VmTagGroupSymbolList("VmTagGroupSymbolList");
const Fdisk::NamedVars::VarKey<SymbolList> VmTagOperatingSystemSymbolList("VmTagOperatingSystemSymbolList");
const Fdisk::NamedVars::VarKey<LdmOpRequestList> VmTagLdmOpRequestList("VmTagLdmOpRequestList");
const Fdisk::NamedVars::VarKey<PersistentIdSymbolMap> VmTagPersistentIDToSymbolMap("VmTagPersistentIDToSymbolMap");
const Fdisk::NamedVars::VarKey<SymbolList> VmTagNewOrderedSymbolList("VmTagNewOrderedSymbolList");
const Fdisk::NamedVars::VarKey<SymbolMap> VmTagCopiedSymbolsMap("VmTagCopiedSymbolsMap");

}  // namespace Zoapi
