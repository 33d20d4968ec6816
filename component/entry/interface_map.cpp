/*
 * Answers interface requests by looking up an exact name in a per-object map of untyped pointers.
 */
#include "component/entry/interface_map.h"

namespace Common {

DynamicCasterImpl::DynamicCasterImpl() {
  // The cast precedes storage because void* keeps no type to adjust by later.
  Register(InterfaceName<DynamicCaster>(), static_cast<DynamicCaster*>(this));
}

void* DynamicCasterImpl::Cast(const char* name) const {
  if (name == nullptr) return nullptr;
  const auto found = map_.find(name);
  return found == map_.end() ? nullptr : found->second;
}

void DynamicCasterImpl::Register(const std::string& name, void* pointer) { map_[name] = pointer; }

}  // namespace Common
