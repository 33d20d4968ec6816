#pragma once
// boot-entries: the machine's firmware boot entries, listed and changed.
#include "hostlibs/host/commands.h"

namespace Host {

int BootEntries(Session& session, int argc, char** argv);

}  // namespace Host
