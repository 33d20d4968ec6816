#pragma once
// loader-files: the files of the maker's loader installed on the machine,
// as the loader record in sector 0 of BIOS disk 0x80 leads to them; one
// printed, or rewritten in place in every copy of the loader area.
#include "hostlibs/host/commands.h"

namespace Host {

int LoaderFiles(Session& session, int argc, char** argv);

}  // namespace Host
