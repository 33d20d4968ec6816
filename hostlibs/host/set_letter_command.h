#pragma once
// set-letter: gives a partition a drive letter in one Windows system of the
// view, or takes it away; an offline installation has it written into its
// registry.
#include "hostlibs/host/commands.h"

namespace Host {

int SetLetter(Session& session, int argc, char** argv);

}  // namespace Host
