#pragma once
// copy-volume and move-volume: a partition copied, or moved, into a free
// space of the same disk or of another one.
#include "hostlibs/host/commands.h"

namespace Host {

int CopyVolume(Session& session, int argc, char** argv);
int MoveVolume(Session& session, int argc, char** argv);
// copy-disk: every partition of one disk onto another, emptied first.
int CopyDisk(Session& session, int argc, char** argv);

}  // namespace Host
