#pragma once
// Browsing by URI: vfs-ls lists the place a URI names (a local path, the
// drive tree, a volume of a view the disk manager hands out) through the
// plug-in's virtual file system; vfs-providers shows the prefixes the
// plug-in's file-management add-on offers; vfs-du counts a tree through
// the add-on's item and vfs-info shows the item's properties;
// vfs-watch prints the change notices of a folder.
#include "hostlibs/host/commands.h"

namespace Host {

int VfsList(Session& session, int argc, char** argv);
int VfsProviders(Session& session, int argc, char** argv);
int VfsUsage(Session& session, int argc, char** argv);
int VfsInfo(Session& session, int argc, char** argv);
int VfsWatch(Session& session, int argc, char** argv);

}  // namespace Host
