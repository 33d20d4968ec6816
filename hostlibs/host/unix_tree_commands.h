#pragma once
// The commands on the local drive tree the plug-in shows (on the Linux boot
// media its devices and network): tree-ls lists a directory of it, tree-cat
// prints a file. Paths are the tree's own ("sdb1:/docs").
#include "hostlibs/host/commands.h"

namespace Host {

int TreeList(Session& session, int argc, char** argv);
int TreeCat(Session& session, int argc, char** argv);

}  // namespace Host
