#include "engine/operations/open_state.h"

#include "engine/core/objects_collector.h"
#include "engine/core/object_visitor.h"
#include "engine/model/computer.h"

namespace Fdisk {
namespace Operations {

void OpenState::Add(const WiseObject<Object>& object) {
  if (!object) return;
  const std::string id = object->GetPersistentID();
  opened_[id] = object;
  loaded_.insert(id);
}

void OpenState::AddComputerObjects(const WiseObject<ComputerImpl>& computer) {
  if (!computer) return;
  ObjectsCollector::ObjectList objects;
  ObjectsCollector collector(&objects);
  collector.Collect(WiseObject<Object>(computer));
  for (const WiseObject<Object>& object : objects) Add(object);
}

OpenState::IdSet OpenState::GetIds() const {
  IdSet ids;
  for (const auto& entry : opened_) ids.insert(entry.first);
  return ids;
}

std::list<ObjectHandle> OpenState::GetHandles() const {
  std::list<ObjectHandle> handles;
  for (const auto& entry : opened_) handles.push_back(entry.second->GetHandle());
  return handles;
}

}  // namespace Operations
}  // namespace Fdisk
