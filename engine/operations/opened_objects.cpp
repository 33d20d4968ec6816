#include "engine/operations/opened_objects.h"

#include <utility>
#include <vector>

#include "engine/core/base/handle_registry.h"
#include "engine/core/external_identifier.h"
#include "engine/core/objects_collector.h"
#include "engine/core/object_visitor.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"

namespace Fdisk {
namespace Operations {
namespace {

// The object and everything the collector finds below it; none for none.
ObjectsCollector::ObjectList CollectTree(const WiseObject<Object>& root) {
  ObjectsCollector::ObjectList objects;
  if (!root) return objects;
  ObjectsCollector collector(&objects);
  collector.Collect(root);
  return objects;
}

}  // namespace

ObjectRegistry::ObjectRegistry(const WiseObject<StageImpl>& stage, const IdSet& ids) : stage_(stage), given_(ids) {}

void ObjectRegistry::Register(const WiseObject<Object>& object) {
  if (!object) return;
  Keep(object->GetPersistentID(), object);
}

void ObjectRegistry::Keep(std::string id, const WiseObject<Object>& object) { registered_[std::move(id)] = object; }

void ObjectRegistry::Register(const std::list<WiseObject<Object>>& objects) {
  // Registering reads the model and changes nothing of it: one identifier
  // table serves the whole list.
  const ExtIdQueryBatch batch;
  for (const WiseObject<Object>& object : objects) Register(object);
}

void ObjectRegistry::RegisterComputer(const WiseObject<ComputerImpl>& computer) {
  Register(CollectTree(WiseObject<Object>(computer)));
}

void ObjectRegistry::RegisterArchive(const WiseObject<ArchiveImpl>& archive) {
  Register(CollectTree(WiseObject<Object>(archive)));
}

std::list<ObjectHandle> ObjectRegistry::GetHandles() const {
  std::list<ObjectHandle> handles;
  for (const auto& entry : registered_) handles.push_back(entry.second->GetHandle());
  return handles;
}

void ObjectRegistry::FindFirstPlaces(std::map<InternalID, int32_t>& places) const {
  int32_t place = 0;
  for (const auto& entry : registered_) {
    const auto found = places.find(Registry::ToInternalID(entry.second->GetHandle()));
    if (found != places.end() && found->second < 0) found->second = place;
    ++place;
  }
}

ObjectRegistry::IdSet ObjectRegistry::GetIds() const {
  IdSet ids = given_;
  for (const auto& entry : registered_) ids.insert(entry.first);
  return ids;
}

OpenedObjects::OpenedObjects(const WiseObject<StageImpl>& stage, const IdSet& ids)
    : stage_(stage), ids_(ids), current_(stage, IdSet()), saved_(stage, ids) {}

// Both registries file an object under the one id asked of it: asked
// alone, each question would build the stage's whole table again.
void OpenedObjects::Register(const WiseObject<Object>& object) {
  if (!object) return;
  std::string id = object->GetPersistentID();
  current_.Keep(id, object);
  saved_.Keep(std::move(id), object);
}

// The tree is walked once for both registries: a model that changes
// between two walks would leave them disagreeing.
void OpenedObjects::RegisterComputer(const WiseObject<ComputerImpl>& computer) {
  RegisterInBoth(CollectTree(WiseObject<Object>(computer)));
}

void OpenedObjects::RegisterComputer(const WiseObject<ComputerImpl>& computer,
                                     std::list<WiseObject<Object>>& walked) {
  std::list<WiseObject<Object>> objects = CollectTree(WiseObject<Object>(computer));
  RegisterInBoth(objects);
  walked.splice(walked.end(), objects);
}

void OpenedObjects::RegisterArchive(const WiseObject<ArchiveImpl>& archive) {
  RegisterInBoth(CollectTree(WiseObject<Object>(archive)));
}

// Each id is asked once, as the current registry takes its object; the
// saved registry takes them all after it, as if it had asked again.
void OpenedObjects::RegisterInBoth(const std::list<WiseObject<Object>>& objects) {
  const ExtIdQueryBatch batch;
  // Two registries that filed nothing yet file alike: the saved one copies
  // the current one's filing instead of searching its place per object.
  if (current_.registered_.empty() && saved_.registered_.empty()) {
    current_.Register(objects);
    saved_.registered_ = current_.registered_;
    return;
  }
  std::vector<std::pair<std::string, const WiseObject<Object>*>> asked;
  asked.reserve(objects.size());
  for (const WiseObject<Object>& object : objects) {
    if (!object) continue;
    asked.emplace_back(object->GetPersistentID(), &object);
    current_.Keep(asked.back().first, object);
  }
  for (auto& entry : asked) saved_.Keep(std::move(entry.first), *entry.second);
}

}  // namespace Operations
}  // namespace Fdisk
