#include "engine/core/object_refs.h"

#include "engine/core/base/handle_registry.h"

namespace Fdisk {

namespace NamedVars {

void HandleToId(VarContainer& bag, const VarKey<ObjectHandle>& handleKey,
                const VarKey<InternalID>& idKey) {
  if (!bag.Has(handleKey)) return;
  const ObjectHandle handle = bag.GetRequired(handleKey);
  const InternalID id = Registry::ToInternalID(handle);
  bag.Set(idKey, id);  // a read-only id keeps its value
}

void HandleListToIdList(VarContainer& bag, const VarKey<std::list<ObjectHandle>>& handleKey,
                        const VarKey<std::list<InternalID>>& idKey) {
  if (!bag.Has(handleKey)) return;
  const std::list<ObjectHandle> handles = bag.GetRequired(handleKey);
  std::list<InternalID> ids;
  for (const ObjectHandle& handle : handles) ids.push_back(Registry::ToInternalID(handle));
  bag.Set(idKey, ids);
}

}  // namespace NamedVars

bool OSLocation::operator==(const OSLocation& other) const noexcept {
  return computer == other.computer && portion == other.portion && path == other.path;
}

bool OSLocation::operator<(const OSLocation& other) const noexcept {
  if (computer != other.computer) return computer < other.computer;
  if (portion != other.portion) return portion < other.portion;
  // char16_t compares as unsigned 16-bit units.
  return path.compare(other.path) < 0;
}

namespace {
const NamedVars::VarKey<int> kBiosNumber("BIOS_NUMBER");
}  // namespace

int ReadBiosNumber(const NamedVars::VarContainer& properties, int* out) {
  const int number = properties.GetOr(kBiosNumber, 0);
  if (out != nullptr) *out = number;
  return number;
}

}  // namespace Fdisk
