#pragma once
// Walks down from one engine object and appends a strong reference to it and
// to every object below it to the caller's list: an archive holds computers,
// a computer holds portion groups and operating systems, a group holds
// devices and portions. The operations that bring objects into a stage run
// it over what they opened, so they know every object they brought in.
//
// The result over a computer: the computer; per group the group, its
// devices and its portions that are not free space; then its operating
// systems. Objects reachable twice are appended twice. The collector takes
// no lock; its callers hold the stage.
#include <list>

#include "common/line_tag.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/object_visitor.h"

namespace Fdisk {

class ObjectsCollector : public ObjectVisitor {
 public:
  using ObjectList = std::list<WiseObject<Object>>;

  // The list is the caller's; it is never cleared.
  explicit ObjectsCollector(ObjectList* objects) : objects_(objects) {}
  ObjectsCollector(const ObjectsCollector&) = default;
  ObjectsCollector& operator=(const ObjectsCollector&) = default;
  ~ObjectsCollector() override = default;

  // Collects the object and everything below it.
  void Collect(const WiseObject<Object>& object);

  // The same for the object a weak reference names. An empty or expired
  // reference stops the run with Common::Error 0x100C01 (its reason a second
  // 0x100C01); what was appended before stays.
  template <class T>
  void CollectWeak(const WeakObject<T>& object) {
    WiseObject<T> strong = object.Lock();
    if (!strong) ThrowExpired();
    Collect(WiseObject<Object>(strong));
  }

  void Visit(Device& device) override;
  void Visit(Portion& portion) override;
  void Visit(OperatingSystem& system) override;
  void Visit(PortionGroup& group) override;
  void Visit(Computer& computer) override;
  void Visit(Archive& archive) override;

 private:
  void Append();
  [[noreturn]] static void ThrowExpired();

  ObjectList* objects_;
  WiseObject<Object> current_;
};

}  // namespace Fdisk
