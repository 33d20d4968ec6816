#include "api/commandbase/symbol_bookkeeping.h"

#include <map>
#include <utility>
#include <vector>

#include "api/commandbase/error_translation.h"
#include "api/commandbase/parameter_types.h"
#include "api/commands/command_data_holder.h"
#include "common/line_tag.h"
#include "engine/core/external_identifier.h"
#include "engine/core/object_visitor.h"
#include "engine/operations/operation.h"

namespace Zoapi {
namespace {

using HandleMap = std::map<Fdisk::ObjectHandle, Fdisk::ObjectHandle>;

HandleMap ToHandles(const Fdisk::Operations::ObjectMap& objects) {
  HandleMap handles;
  for (const auto& entry : objects) handles.emplace(entry.first->GetHandle(), entry.second->GetHandle());
  return handles;
}

Symbol KnownSymbol(const SymbolMapping& mapping, const Fdisk::ObjectHandle& handle) {
  const Symbol symbol = mapping.FindSymbol(handle);
  if (symbol.IsNull()) ThrowError(COMMON_LINE_TAG, Codes::kSymbolUnresolved, Messages::kSymbolUnresolved);
  return symbol;
}

}  // namespace

void AssignResultSymbols(SymbolMapping& mapping, Fdisk::NamedVars::VarContainer& parameters,
                         Fdisk::Operations::ModifyOperation& operation) {
  const std::list<Fdisk::ObjectHandle> created = operation.GetNewHandlesOrder();
  if (parameters.Has(VmTagNewOrderedSymbolList.name)) {
    const SymbolList recorded = parameters.Get(VmTagNewOrderedSymbolList);
    if (recorded.size() != created.size())
      ThrowError(COMMON_LINE_TAG, Codes::kBadNewHandlesOrder, Messages::kBadNewHandlesOrder);
    auto symbol = recorded.begin();
    for (const Fdisk::ObjectHandle& handle : created) mapping.SetSymbol(handle, *symbol++);
  } else {
    for (const Fdisk::ObjectHandle& handle : created) mapping.GetOrCreateSymbol(handle);
  }
  SymbolList ordered;
  for (const Fdisk::ObjectHandle& handle : created) ordered.push_back(mapping.FindSymbol(handle));
  (void)parameters.Set(VmTagNewOrderedSymbolList, ordered);

  for (const auto& replaced : ToHandles(operation.GetReplacedObjects())) {
    if (replaced.first == replaced.second) continue;
    mapping.ReplaceObject(replaced.first, replaced.second);
  }

  const HandleMap copied = ToHandles(operation.GetCopiedObjects());
  if (parameters.Has(VmTagCopiedSymbolsMap.name)) {
    const SymbolMap recorded = parameters.Get(VmTagCopiedSymbolsMap);
    for (const auto& copy : copied) {
      const auto known = recorded.find(KnownSymbol(mapping, copy.first));
      if (known != recorded.end())
        mapping.SetSymbol(copy.second, known->second);
      else
        mapping.GetOrCreateSymbol(copy.second);
    }
  } else {
    for (const auto& copy : copied) mapping.GetOrCreateSymbol(copy.second);
  }
  SymbolMap record;
  for (const auto& copy : copied) record.emplace(mapping.FindSymbol(copy.first), mapping.FindSymbol(copy.second));
  (void)parameters.Set(VmTagCopiedSymbolsMap, record);
}

void AssignOpenedObjectSymbols(SymbolMapping& mapping, Fdisk::NamedVars::VarContainer& parameters,
                               Fdisk::Operations::OpenOperation& operation) {
  // Binding changes no engine object, so one identifier table of the stage
  // answers for every opened object, and each is asked its id once.
  const Fdisk::ExtIdQueryBatch batch;
  std::vector<std::pair<Fdisk::PersistentID, Fdisk::ObjectHandle>> opened;
  for (const auto& object : operation.GetOpenedObjects())
    opened.emplace_back(object->GetPersistentID(), object->GetHandle());
  std::vector<size_t> remaining;
  remaining.reserve(opened.size());
  if (parameters.Has(VmTagPersistentIDToSymbolMap.name)) {
    const PersistentIdSymbolMap recorded = parameters.Get(VmTagPersistentIDToSymbolMap);
    for (size_t i = 0; i < opened.size(); ++i) {
      const auto known = recorded.find(opened[i].first);
      if (known != recorded.end())
        mapping.SetSymbol(opened[i].second, known->second);
      else
        remaining.push_back(i);
    }
  } else {
    for (size_t i = 0; i < opened.size(); ++i) remaining.push_back(i);
  }
  for (const size_t i : remaining) mapping.GetOrCreateSymbol(opened[i].second);
  // Of objects sharing an id the last opened is recorded; the ids are not
  // needed after this, so they move into the record.
  PersistentIdSymbolMap record;
  for (auto& entry : opened) record[std::move(entry.first)] = mapping.FindSymbol(entry.second);
  (void)parameters.Set(VmTagPersistentIDToSymbolMap, record);
  OpenedIdTableHold::KeepCurrentBatch();
}

namespace {
thread_local OpenedIdTableHold* innermostHold = nullptr;
}  // namespace

OpenedIdTableHold::OpenedIdTableHold() noexcept : outer_(innermostHold) { innermostHold = this; }

OpenedIdTableHold::~OpenedIdTableHold() {
  kept_.reset();
  innermostHold = outer_;
}

void OpenedIdTableHold::KeepCurrentBatch() {
  if (innermostHold != nullptr && !innermostHold->kept_) innermostHold->kept_.reset(new Fdisk::ExtIdQueryBatch());
}

void OpenedIdTableHold::ReleaseAll() noexcept {
  for (OpenedIdTableHold* hold = innermostHold; hold != nullptr; hold = hold->outer_) hold->kept_.reset();
}

bool OpenedIdTableHold::KeepsBatch() noexcept {
  for (const OpenedIdTableHold* hold = innermostHold; hold != nullptr; hold = hold->outer_)
    if (hold->kept_) return true;
  return false;
}

}  // namespace Zoapi
