#pragma once
// Browsing by URI: vfs-ls lists the place an "avfs:/dmx" URI names, a
// volume of a view the disk manager hands out, through the plug-in's
// virtual file system.
#include "hostlibs/host/commands.h"

namespace Host {

int VfsList(Session& session, int argc, char** argv);

}  // namespace Host
