#pragma once
// The file commands on links and on what an entry carries besides its
// data: ln (hard and symbolic links), chmod, chown and touch, which write
// only with --commit, through whatever the partition's driver offers.
#include "hostlibs/host/commands.h"

namespace Host {

int MakeLink(Session& session, int argc, char** argv);
int ChangeMode(Session& session, int argc, char** argv);
int ChangeOwner(Session& session, int argc, char** argv);
int TouchEntry(Session& session, int argc, char** argv);

// A time as ISO 8601 UTC ("2024-05-06T07:08:09Z", seconds and "Z" optional,
// a fraction kept to the millisecond) or whole seconds since 1970, as ms
// since 1970; false for anything else or a time before 1970.
bool ParseTimeMs(const std::string& text, uint64_t& ms);

}  // namespace Host
