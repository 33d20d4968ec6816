#pragma once
// Browsing by URI: vfs-ls lists the place a URI names (a local path, the
// drive tree, a volume of a view the disk manager hands out) through the
// plug-in's virtual file system; vfs-providers shows the prefixes the
// plug-in's file-management add-on offers; vfs-du counts a tree through
// the add-on's item and vfs-info shows the item's properties;
// vfs-watch prints the change notices of a folder.
#include <boost/shared_ptr.hpp>
#include <string>

#include "hostlibs/host/commands.h"
#include "hostlibs/host/plugin_components.h"
#include "vfs/addon/addon.h"

namespace Host {

int VfsList(Session& session, int argc, char** argv);
int VfsProviders(Session& session, int argc, char** argv);
int VfsUsage(Session& session, int argc, char** argv);
int VfsInfo(Session& session, int argc, char** argv);
int VfsWatch(Session& session, int argc, char** argv);

// The engine's text of an error with its code, then each reason's.
std::string DescribeVfsError(const Session& session, const Common::Error& error);
// The add-on's manager of the provider serving the URI and the path text it
// takes for it; false after the error line when no provider serves it, else
// `failed` says.
bool ManagerOf(Session& session, PluginComponents& components, const std::string& uri,
               boost::shared_ptr<FileManagement::Addon::VfsManager>& manager, std::u16string& path,
               Common::Error& failed);

}  // namespace Host
