#pragma once
// The commands on network shares, served by the plug-in's share browsers:
// net-ls lists what a share URI or a path of the network branch names,
// net-cat prints a file of a share (mounting it for the read).
#include "hostlibs/host/commands.h"

namespace Host {

int NetList(Session& session, int argc, char** argv);
int NetCat(Session& session, int argc, char** argv);

}  // namespace Host
