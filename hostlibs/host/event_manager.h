#pragma once
// The host's event service, handed to components as service 132. It keeps
// the events it is given so the commands can say what was posted.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "hostlibs/dravenel/component_host.h"

namespace Host {

constexpr uint32_t kEventManagerService = 132;

class EventManagerStandIn : public EventManagement::EventManager, public Common::DynamicCaster {
 public:
  Common::Error Post(const std::shared_ptr<EventManagement::Event>& event) override;
  // Answers this object under the names of its two interfaces only.
  void* Cast(const char* name) const override;

  size_t PostedCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<EventManagement::Event>> posted_;
};

// Service 132 is the event manager; the host offers nothing else.
class ServiceProviderStandIn : public Core::ServiceProvider {
 public:
  explicit ServiceProviderStandIn(EventManagerStandIn& events) : events_(events) {}
  Common::DynamicCaster* GetService(uint32_t id) override;

 private:
  EventManagerStandIn& events_;
};

}  // namespace Host
