#include "api/view/view_build_context.h"

#include <boost/make_shared.hpp>

#include "api/view/api_error.h"
#include "common/line_tag.h"

namespace Zoapi {

ViewBuildContext::ViewBuildContext(const SymbolMapping* commandMapping)
    : commandMapping_(commandMapping), privateMapping_(boost::make_shared<RandomSymbolGenerator>()) {}

Symbol ViewBuildContext::GetSymbol(const Fdisk::ObjectHandle& handle) {
  if (commandMapping_ != nullptr) {
    const Symbol known = commandMapping_->FindSymbol(handle);
    if (!known.IsNull()) return known;
  }
  return privateMapping_.GetOrCreateSymbol(handle);
}

Fdisk::ObjectHandle ViewBuildContext::ResolveSymbol(Symbol symbol) const {
  if (commandMapping_ != nullptr) {
    const Fdisk::ObjectHandle known = commandMapping_->FindObject(symbol);
    if (known.IsValid()) return known;
  }
  const Fdisk::ObjectHandle own = privateMapping_.FindObject(symbol);
  if (!own.IsValid()) ThrowError(COMMON_LINE_TAG, Codes::kSymbolUnresolved, Messages::kSymbolUnresolved);
  return own;
}

Symbol ViewBuildContext::FindSymbol(const Fdisk::ObjectHandle& handle) const {
  if (commandMapping_ != nullptr) {
    const Symbol known = commandMapping_->FindSymbol(handle);
    if (!known.IsNull()) return known;
  }
  return privateMapping_.FindSymbol(handle);
}

bool ViewBuildContext::Adopt(const Fdisk::ObjectHandle& handle, Symbol symbol) {
  const Symbol known = FindSymbol(handle);
  if (!known.IsNull()) return known == symbol;
  if (symbol.IsNull()) return false;
  if (commandMapping_ != nullptr && commandMapping_->FindObject(symbol).IsValid()) return false;
  if (privateMapping_.FindObject(symbol).IsValid()) return false;
  (void)privateMapping_.SetSymbol(handle, symbol);
  return true;
}

}  // namespace Zoapi
