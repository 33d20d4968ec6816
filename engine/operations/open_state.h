#pragma once
// What an open operation opened, by the objects' persistent ids: the
// objects opened now, and the ids a saved state named (those loaded, and
// those opened since).
#include <list>
#include <map>
#include <set>
#include <string>

#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class ComputerImpl;
class Object;
class StageImpl;

namespace Operations {

class OpenState {
 public:
  using IdSet = std::set<std::string>;

  OpenState(const WiseObject<StageImpl>& stage, const IdSet& loaded) : stage_(stage), loaded_(loaded) {}

  // Records the object in both registers.
  void Add(const WiseObject<Object>& object);
  // Records the computer and everything on it.
  void AddComputerObjects(const WiseObject<ComputerImpl>& computer);
  // The ids of the objects opened now, in ascending byte order.
  IdSet GetIds() const;
  std::list<ObjectHandle> GetHandles() const;
  // The ids read from a saved state, with those recorded since.
  const IdSet& GetLoadedIds() const noexcept { return loaded_; }
  const WiseObject<StageImpl>& GetStage() const noexcept { return stage_; }

 private:
  WiseObject<StageImpl> stage_;
  std::map<std::string, WiseObject<Object>> opened_;
  IdSet loaded_;
};

}  // namespace Operations
}  // namespace Fdisk
