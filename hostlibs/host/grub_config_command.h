#pragma once
// grub-config: a partition's GRUB legacy, GRUB 2 or ELILO configuration
// file shown (dialect, line ending, commands and menu entries) and edited;
// the text goes back through the plug-in's file-system driver only with
// --commit.
#include "hostlibs/host/commands.h"

namespace Host {

int GrubConfig(Session& session, int argc, char** argv);

}  // namespace Host
