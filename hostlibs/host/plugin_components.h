#pragma once
// What the host does after loading the plug-in: checks its interface
// version, has it register its components and add-ons, and initialises each
// component with the host's services. The components are released and
// destroyed, stubs first, when the set goes.
#include <memory>
#include <string>
#include <vector>

#include "component/entry/interface_map.h"
#include "hostlibs/dravenel/component_host.h"
#include "hostlibs/host/event_manager.h"
#include "hostlibs/host/plugin_library.h"
#include "hostlibs/host/request_context.h"

namespace Host {

constexpr int32_t kSupportedPluginVersion = 1;
constexpr uint32_t kDiskManagerId = 187;
constexpr uint32_t kSectoriaManagerId = 367;
constexpr uint32_t kRebootManagerId = 207;

class PluginComponents : public Core::AddonRegistry {
 public:
  PluginComponents() : services_(events_) {}
  ~PluginComponents();
  PluginComponents(const PluginComponents&) = delete;
  PluginComponents& operator=(const PluginComponents&) = delete;

  // False with the reason in `why` when an export is missing, the version is
  // not the one this host speaks, or registering threw.
  bool Load(const PluginLibrary& plugin, std::string& why);

  Core::ComponentList& List() { return list_; }
  // The entry of the component with this id, null when there is none.
  Core::ComponentList::Entry* Find(uint32_t id);
  const std::vector<std::unique_ptr<Core::Addon>>& Addons() const { return addons_; }
  EventManagerStandIn& Events() { return events_; }

  void Add(std::unique_ptr<Core::Addon>& holder) override;

 private:
  EventManagerStandIn events_;
  ServiceProviderStandIn services_;
  Core::ComponentList list_;
  std::vector<std::unique_ptr<Core::Addon>> addons_;
  std::vector<ComponentManagement::Component*> initialized_;
};

}  // namespace Host
