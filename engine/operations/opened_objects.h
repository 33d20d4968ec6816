#pragma once
// What an open operation opened, by the objects' persistent ids, kept
// twice: the registry of the current run, and the registry restored from a
// saved state, which also takes every object registered since.
#include <list>
#include <map>
#include <set>
#include <string>

#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class ArchiveImpl;
class ComputerImpl;
class Object;
class StageImpl;

namespace Operations {

// The registry of opened objects: persistent text ids to handles. Made from
// a set of ids (those of a saved state), which it keeps without handles
// until they are registered.
class ObjectRegistry {
 public:
  using IdSet = std::set<std::string>;

  ObjectRegistry(const WiseObject<StageImpl>& stage, const IdSet& ids);

  void Register(const WiseObject<Object>& object);
  void Register(const std::list<WiseObject<Object>>& objects);
  // The computer and every object below it.
  void RegisterComputer(const WiseObject<ComputerImpl>& computer);
  // The archive and every object below it.
  void RegisterArchive(const WiseObject<ArchiveImpl>& archive);
  // The handles of the registered objects, in ascending id order.
  std::list<ObjectHandle> GetHandles() const;
  // Gives each object of `places` whose place is still negative its first
  // place in GetHandles()'s order, in one pass without making the list;
  // others stay. A device's order number is its place.
  void FindFirstPlaces(std::map<InternalID, int32_t>& places) const;
  // Every id the registry knows: given at construction or registered.
  IdSet GetIds() const;
  bool Contains(const std::string& id) const { return GetIds().count(id) != 0; }

 private:
  friend class OpenedObjects;
  // Files the object under an id already asked of it.
  void Keep(std::string id, const WiseObject<Object>& object);

  WiseObject<StageImpl> stage_;
  IdSet given_;
  std::map<std::string, WiseObject<Object>> registered_;
};

class OpenedObjects {
 public:
  using IdSet = ObjectRegistry::IdSet;

  OpenedObjects(const WiseObject<StageImpl>& stage, const IdSet& ids);

  // Each registration goes to the current registry, then the saved one.
  void Register(const WiseObject<Object>& object);
  void RegisterComputer(const WiseObject<ComputerImpl>& computer);
  // The same, and appends what the walk found to `walked`, as the
  // collector appends it: an opening keeps that list too.
  void RegisterComputer(const WiseObject<ComputerImpl>& computer, std::list<WiseObject<Object>>& walked);
  void RegisterArchive(const WiseObject<ArchiveImpl>& archive);
  // The current registry's.
  std::list<ObjectHandle> GetHandles() const { return current_.GetHandles(); }
  IdSet GetIds() const { return current_.GetIds(); }

  const ObjectRegistry& GetCurrentRegistry() const noexcept { return current_; }
  const ObjectRegistry& GetSavedRegistry() const noexcept { return saved_; }
  const IdSet& GetGivenIds() const noexcept { return ids_; }
  const WiseObject<StageImpl>& GetStage() const noexcept { return stage_; }

 private:
  void RegisterInBoth(const std::list<WiseObject<Object>>& objects);

  WiseObject<StageImpl> stage_;
  IdSet ids_;
  ObjectRegistry current_;
  ObjectRegistry saved_;
};

using OpenState = OpenedObjects;

}  // namespace Operations
}  // namespace Fdisk
