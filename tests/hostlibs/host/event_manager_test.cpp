// The host's services as a component finds them: service 132 answers the
// event manager under its mangled pointer name, and nothing else is offered.
#include <gtest/gtest.h>

#include <memory>

#include "hostlibs/host/event_manager.h"

namespace {

TEST(HostServicesTest, EventManagerIsService132) {
  Host::EventManagerStandIn events;
  Host::ServiceProviderStandIn services(events);
  EXPECT_EQ(services.GetService(131), nullptr);
  EXPECT_EQ(services.GetService(0), nullptr);
  Common::DynamicCaster* service = services.GetService(132);
  ASSERT_NE(service, nullptr);
  auto* manager = static_cast<EventManagement::EventManager*>(service->Cast("PN15EventManagement12EventManagerE"));
  ASSERT_EQ(manager, static_cast<EventManagement::EventManager*>(&events));
  EXPECT_EQ(service->Cast("PN6Common13DynamicCasterE"), service);
  for (const char* other : {"PN19ComponentManagement9ComponentE", "", "PN15EventManagement12EventManager"})
    EXPECT_EQ(service->Cast(other), nullptr) << other;
  EXPECT_EQ(service->Cast(nullptr), nullptr);

  EXPECT_FALSE(manager->Post(std::make_shared<EventManagement::Event>()).Failed());
  EXPECT_FALSE(manager->Post(nullptr).Failed());
  EXPECT_EQ(events.PostedCount(), 1u);
}

}  // namespace
