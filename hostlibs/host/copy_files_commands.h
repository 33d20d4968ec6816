#pragma once
// copy-files: a file or a whole tree from one partition's file system into
// a directory of another's, with everything both file systems keep; the
// copy itself runs in the plug-in.
#include "hostlibs/host/commands.h"

namespace Host {

int CopyFilesBetweenPartitions(Session& session, int argc, char** argv);

}  // namespace Host
