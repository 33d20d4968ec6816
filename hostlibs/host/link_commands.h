#pragma once
// The file commands on links and on what an entry carries besides its
// data: ln (hard and symbolic links), chmod, chown and touch, which write
// only with --commit, through whatever the partition's driver offers.
#include "hostlibs/host/commands.h"

namespace Host {

int MakeLink(Session& session, int argc, char** argv);
int ChangeMode(Session& session, int argc, char** argv);
int ChangeOwner(Session& session, int argc, char** argv);
int TouchEntry(Session& session, int argc, char** argv);

}  // namespace Host
