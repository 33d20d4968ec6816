#pragma once
// convert-disk: one disk to another partition scheme, its volumes kept.
#include "hostlibs/host/commands.h"

namespace Host {

int ConvertDisk(Session& session, int argc, char** argv);

}  // namespace Host
