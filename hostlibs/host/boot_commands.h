#pragma once
// boot-entries: the machine's firmware boot entries, listed and changed.
#include "hostlibs/host/commands.h"
#include "hostlibs/host/plugin_components.h"

namespace ComponentManagement {
class BootAccess;
}

namespace Host {

int BootEntries(Session& session, int argc, char** argv);

// The disk manager's boot access; null, said on the session, when the
// plug-in offers none.
ComponentManagement::BootAccess* FindBootAccess(Session& session, PluginComponents& components);

}  // namespace Host
