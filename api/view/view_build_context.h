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

 private:
  const SymbolMapping* commandMapping_;
  SymbolMapping privateMapping_;
};

}  // namespace Zoapi
