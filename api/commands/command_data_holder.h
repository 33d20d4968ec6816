#pragma once
// An API command as data: a name and a bag of named variables in which
// model objects appear by symbol (the value tags below), so that a queued
// command stays meaningful when the view is rebuilt or replayed.
#include <cstdint>

#include "api/commandbase/parameter_types.h"
#include "api/commands/symbol.h"
#include "common/guid.h"
#include "engine/core/base/named_vars.h"

namespace Zoapi {

class CommandDataHolder {
 public:
  // A deep copy of the bag; a command without parameters passes an empty one.
  explicit CommandDataHolder(const Fdisk::NamedVars::VarContainer& parameters) : parameters_(parameters) {}
  virtual ~CommandDataHolder();

  // The command's name, a static text.
  virtual const char* GetName() const = 0;

  Fdisk::NamedVars::VarContainer& GetParameters() noexcept { return parameters_; }
  const Fdisk::NamedVars::VarContainer& GetParameters() const noexcept { return parameters_; }

 private:
  Fdisk::NamedVars::VarContainer parameters_;
};

// The value tags: the API's own parameter keys, all mode 0.
extern const Fdisk::NamedVars::VarKey<uint32_t> VmTagArchiveExternalID;
// The record index of an opened archive's disk description: a restore's source.
extern const Fdisk::NamedVars::VarKey<uint32_t> VmTagArchiveDiskRecord;
// The record index of an opened archive's volume: a restore's source partition.
extern const Fdisk::NamedVars::VarKey<uint32_t> VmTagArchiveVolumeRecord;
// A sector of the target disk's free space a restore goes into: free
// spaces are made anew by each refresh, so a symbol would not outlive the
// archive's opening in the same queue.
extern const Fdisk::NamedVars::VarKey<uint64_t> VmTagFreeSpaceSector;
extern const Fdisk::NamedVars::VarKey<Common::Guid> VmTagForeignComputerExternalID;
extern const Fdisk::NamedVars::VarKey<Symbol> VmTagComputerSymbol;
extern const Fdisk::NamedVars::VarKey<Symbol> VmTagDeviceSymbol;
extern const Fdisk::NamedVars::VarKey<Symbol> VmTagPortionSymbol;
extern const Fdisk::NamedVars::VarKey<Symbol> VmTagGroupSymbol;
extern const Fdisk::NamedVars::VarKey<Symbol> VmTagOperatingSystemSymbol;
extern const Fdisk::NamedVars::VarKey<Symbol> VmTagOriginalOnlineOperatingSystemSymbol;
extern const Fdisk::NamedVars::VarKey<SymbolList> VmTagComputerSymbolList;
extern const Fdisk::NamedVars::VarKey<SymbolList> VmTagDeviceSymbolList;
extern const Fdisk::NamedVars::VarKey<SymbolList> VmTagPortionSymbolList;
extern const Fdisk::NamedVars::VarKey<SymbolList> VmTagGroupSymbolList;
extern const Fdisk::NamedVars::VarKey<SymbolList> VmTagOperatingSystemSymbolList;
extern const Fdisk::NamedVars::VarKey<LdmOpRequestList> VmTagLdmOpRequestList;
extern const Fdisk::NamedVars::VarKey<PersistentIdSymbolMap> VmTagPersistentIDToSymbolMap;
extern const Fdisk::NamedVars::VarKey<SymbolList> VmTagNewOrderedSymbolList;
extern const Fdisk::NamedVars::VarKey<SymbolMap> VmTagCopiedSymbolsMap;
extern const Fdisk::NamedVars::VarKey<DiskRangeSet> VmTagAnalysisPlacement;

}  // namespace Zoapi
