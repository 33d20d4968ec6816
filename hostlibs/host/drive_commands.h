#pragma once
// The machine's volumes as drive letters: drive-ls lists the letters with
// their kinds, or a directory of one drive; drive-cat prints a file. Both
// only look.
#include "hostlibs/host/commands.h"

namespace Host {

int DriveList(Session& session, int argc, char** argv);
int DriveCat(Session& session, int argc, char** argv);

}  // namespace Host
