#pragma once
// What one build of a view shares between its creators: the symbol of every
// engine object it shows. An object the stored commands know keeps their
// symbol from build to build; any other gets a random one that holds for
// this build only, so a device space and its device, reached apart, still
// agree on the device's symbol.
#include "api/commands/symbol.h"
#include "engine/core/base/object_bases.h"

namespace Zoapi {

class ViewBuildContext {
 public:
  // The command mapping is not owned and must outlive the context.
  explicit ViewBuildContext(const SymbolMapping* commandMapping);

  Symbol GetSymbol(const Fdisk::ObjectHandle& handle);
  // 0x360258 when neither mapping knows the symbol.
  Fdisk::ObjectHandle ResolveSymbol(Symbol symbol) const;
  // The symbol either mapping holds for the handle; null when neither does.
  Symbol FindSymbol(const Fdisk::ObjectHandle& handle) const;
  // Makes `symbol` the handle's for this build, as an object kept from the
  // build before shows it: false, with nothing changed, when the handle has
  // another symbol or the symbol names another object.
  bool Adopt(const Fdisk::ObjectHandle& handle, Symbol symbol);

 private:
  const SymbolMapping* commandMapping_;
  SymbolMapping privateMapping_;
};

}  // namespace Zoapi
