#pragma once
// The machine's drive tree: drive-ls lists the drive letters with their
// kinds, or a directory of one drive; drive-cat prints a file. On the Linux
// boot media the tree is its devices and network, named as the tree names
// them ("sdb1:/docs"). Both only look.
#include "hostlibs/host/commands.h"

namespace Host {

int DriveList(Session& session, int argc, char** argv);
int DriveCat(Session& session, int argc, char** argv);

}  // namespace Host
