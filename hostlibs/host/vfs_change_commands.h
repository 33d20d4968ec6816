#pragma once
// Changing files by URI through the file-management add-on's manager:
// vfs-cat prints a file, vfs-put, vfs-mkdir, vfs-rm and vfs-mv change the
// tree, each only with --commit (else it says what it would do).
#include "hostlibs/host/commands.h"

namespace Host {

int VfsCat(Session& session, int argc, char** argv);
int VfsPut(Session& session, int argc, char** argv);
int VfsMkdir(Session& session, int argc, char** argv);
int VfsRemove(Session& session, int argc, char** argv);
int VfsMove(Session& session, int argc, char** argv);

}  // namespace Host
