#pragma once
// boot-loaders: the GRUB legacy installations on the BIOS disks of the
// view; activate-loader: one of them re-activated onto a partition.
#include "hostlibs/host/commands.h"

namespace Host {

int BootLoaders(Session& session, int argc, char** argv);
int ActivateLoader(Session& session, int argc, char** argv);

}  // namespace Host
