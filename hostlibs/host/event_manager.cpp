#include "hostlibs/host/event_manager.h"

#include <cstring>
#include <typeinfo>

namespace Host {

Common::Error EventManagerStandIn::Post(const std::shared_ptr<EventManagement::Event>& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event) posted_.push_back(event);
  return Common::Error();
}

void* EventManagerStandIn::Cast(const char* name) const {
  if (!name) return nullptr;
  // The plug-in asks by the compiler's name of the pointer type, as the
  // interface maps are keyed.
  auto* self = const_cast<EventManagerStandIn*>(this);
  if (std::strcmp(name, typeid(EventManagement::EventManager*).name()) == 0)
    return static_cast<EventManagement::EventManager*>(self);
  if (std::strcmp(name, typeid(Common::DynamicCaster*).name()) == 0)
    return static_cast<Common::DynamicCaster*>(self);
  return nullptr;
}

size_t EventManagerStandIn::PostedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posted_.size();
}

Common::DynamicCaster* ServiceProviderStandIn::GetService(uint32_t id) {
  return id == kEventManagerService ? &events_ : nullptr;
}

}  // namespace Host
