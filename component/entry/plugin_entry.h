#pragma once
// The plug-in's three entry points, the only symbols it exports. The host
// finds them by name after loading the library.
#include <cstdint>

#include "hostlibs/dravenel/component_host.h"

#define CORVANE_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

CORVANE_PLUGIN_EXPORT int32_t ComponentGetPluginVersion();
// Appends the disk manager, the sector editor and the reboot manager, in
// this order, each with its stub (the reboot manager has none).
CORVANE_PLUGIN_EXPORT void ComponentInitializePlugin(Core::ComponentList& list);
// Offers one new file-management add-on to the host's registry.
CORVANE_PLUGIN_EXPORT void LoadAddons(Core::AddonRegistry& registry);
