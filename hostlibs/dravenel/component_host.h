#pragma once
// The host's side of the component protocol: the list the plug-in fills with
// its components and their stubs, the routine objects a stub hands out, the
// reply handler, the add-on registry, the service provider and the event
// service. The host program implements these and the plug-in calls them, so
// both compile this one declaration and agree on the order of operations.
#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/guid.h"

namespace Common {

// Root of every object that crosses between host and plug-in: asked for an
// interface by the mangled name of a pointer type, it answers that pointer
// or null.
class DynamicCaster {
 public:
  virtual ~DynamicCaster() = default;
  virtual void* Cast(const char* name) const = 0;
};

}  // namespace Common

namespace ComponentManagement {
class Component;
}

namespace Core {

class ComponentInfo;

// Receives one routine's reply. The packet belongs to the routine and lives
// only for the call; the handler copies what it keeps.
class ReplyHandler {
 public:
  virtual void OnReply(const Common::Error& result, const uint8_t* packet, uint32_t size) = 0;
  virtual ~ReplyHandler() = default;
};

// One call of one routine, its arguments already read from the request.
class Routine {
 public:
  virtual Common::Error Invoke() = 0;
  virtual ~Routine() = default;
};

// The host's handle for calling one component's routines by number. The
// routine keeps only a weak reference to the handler.
class ComponentStub {
 public:
  virtual const ComponentInfo& GetInfo() const = 0;
  virtual std::unique_ptr<Routine> GetRoutine(uint32_t routine, const uint8_t* request, uint32_t size,
                                              uint64_t version,
                                              const std::shared_ptr<ReplyHandler>& handler) const = 0;
  virtual ~ComponentStub() = default;
};

// A component's way to the host's services by number; null for a service
// the host does not offer.
class ServiceProvider {
 public:
  virtual Common::DynamicCaster* GetService(uint32_t id) = 0;

 protected:
  ~ServiceProvider() = default;
};

// What the plug-in offers through LoadAddons.
class Addon : public virtual Common::DynamicCaster {};

class AddonRegistry {
 public:
  // Takes the add-on by emptying the holder; an add-on left in it stays the
  // caller's.
  virtual void Add(std::unique_ptr<Addon>& holder) = 0;

 protected:
  ~AddonRegistry() = default;
};

// The components the plug-in registers, each beside its stub (or none). A
// template only so that this header needs no more than the component's
// declaration; every user takes ComponentList.
template <class Component>
class BasicComponentList {
 public:
  using ComponentHolder = std::unique_ptr<Component>;
  using StubHolder = std::unique_ptr<ComponentStub>;
  struct Entry {
    ComponentHolder first;
    StubHolder second;
  };

  // The holders are emptied only once the entry is in the list, so a failure
  // leaves both objects with the caller.
  void Append(ComponentHolder& component, StubHolder& stub) {
    entries_.emplace_back();
    entries_.back().first = std::move(component);
    entries_.back().second = std::move(stub);
  }

  size_t Size() const { return entries_.size(); }
  typename std::list<Entry>::iterator begin() { return entries_.begin(); }
  typename std::list<Entry>::iterator end() { return entries_.end(); }
  typename std::list<Entry>::const_iterator begin() const { return entries_.begin(); }
  typename std::list<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::list<Entry> entries_;
};

using ComponentList = BasicComponentList<ComponentManagement::Component>;

}  // namespace Core

namespace EventManagement {

// The host's event record; the plug-in fills it and the host reads it.
struct Event {
  Common::Guid Id;
  uint32_t First = 0;
  uint32_t Second = 0;
  std::array<uint32_t, 12> Words{};
  std::u16string Text;
  std::vector<uint8_t> Data;
  std::map<std::string, std::u16string> Values;
};

class EventManager {
 public:
  virtual ~EventManager() = default;
  virtual Common::Error Post(const std::shared_ptr<Event>& event) = 0;
};

}  // namespace EventManagement
