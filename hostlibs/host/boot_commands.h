#pragma once
// boot-entries: the machine's firmware boot entries, listed and changed.
#include "hostlibs/host/commands.h"
#include "hostlibs/host/plugin_components.h"

namespace ComponentManagement {
class BootAccess;
}

namespace Host {

// The disk manager's access to boot entries and configurations, or null
// after the error line.
ComponentManagement::BootAccess* FindBootAccess(Session& session, PluginComponents& components);

int BootEntries(Session& session, int argc, char** argv);

}  // namespace Host
