/*
 * Brings the plug-in's components to life and takes them down again. Load resolves the exports,
 * checks the version, lets the plug-in fill the component list and the add-ons, then initialises
 * each component; the destructor undoes this in reverse. The plug-in library has to stay open
 * longer than this object, because releasing and destroying components runs its code.
 */
#include "hostlibs/host/plugin_components.h"

#include <cstdio>

#include "common/text.h"
#include "hostlibs/host/request_context.h"

namespace Host {

namespace {

using GetPluginVersionFunction = int32_t (*)();
using InitializePluginFunction = void (*)(Core::ComponentList&);
using LoadAddonsFunction = void (*)(Core::AddonRegistry&);


}  // namespace

PluginComponents::~PluginComponents() {
  // Last initialised, first released. A component whose Initialize threw is not in this list, so
  // it is destroyed without a Release.
  for (auto it = initialized_.rbegin(); it != initialized_.rend(); ++it) (*it)->Release();
  // A stub only points at its component: it goes first.
  for (Core::ComponentList::Entry& entry : list_) entry.second.reset();
  for (Core::ComponentList::Entry& entry : list_) entry.first.reset();
}

// Takes ownership and leaves the caller's holder empty; a null holder adds nothing.
void PluginComponents::Add(std::unique_ptr<Core::Addon>& holder) {
  if (holder) addons_.push_back(std::move(holder));
}

bool PluginComponents::Load(const PluginLibrary& plugin, std::string& why) {
  auto version = plugin.FindFunction<GetPluginVersionFunction>("ComponentGetPluginVersion");
  auto initialize = plugin.FindFunction<InitializePluginFunction>("ComponentInitializePlugin");
  auto loadAddons = plugin.FindFunction<LoadAddonsFunction>("LoadAddons");
  // All three exports are checked before one is called, so a missing export leaves the lists
  // untouched.
  for (const auto& [name, address] : {std::pair<const char*, void*>{"ComponentGetPluginVersion",
                                                                     reinterpret_cast<void*>(version)},
                                      {"ComponentInitializePlugin", reinterpret_cast<void*>(initialize)},
                                      {"LoadAddons", reinterpret_cast<void*>(loadAddons)}}) {
    if (!address) {
      why = plugin.Path() + ": not exported: " + name;
      return false;
    }
  }
  // In place before the first call into the plug-in, version() included.
  RequestContext context("ComponentInitializePlugin");
  ScopedRequestContext installed(context);
  const int32_t spoken = version();
  if (spoken != kSupportedPluginVersion) {
    why = plugin.Path() + ": unsupported plugin version " + std::to_string(spoken) + " (this host speaks " +
          std::to_string(kSupportedPluginVersion) + ")";
    return false;
  }
  try {
    initialize(list_);
    loadAddons(*this);
    for (Core::ComponentList::Entry& entry : list_) {
      // An entry can lack a component; Find skips those as well.
      if (!entry.first) continue;
      entry.first->Initialize(&services_);
      initialized_.push_back(entry.first.get());
    }
  } catch (const Common::Error& e) {
    why = plugin.Path() + ": registering the components failed: " + DescribeError(e);
    return false;
  }
  return true;
}

Core::ComponentList::Entry* PluginComponents::Find(uint32_t id) {
  for (Core::ComponentList::Entry& entry : list_) {
    if (entry.first && entry.first->GetId() == id) return &entry;
  }
  return nullptr;
}

}  // namespace Host
