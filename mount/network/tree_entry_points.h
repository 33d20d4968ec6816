#pragma once
// The browse tree's "Network" container: "smb://" and "nfs://", each
// opening what the share routing opens for its URIs (the workgroups or the
// NFS servers at the top, a host's shares, a directory of a share).
namespace UnixTree {
class ContainerDirManager;
}

namespace SmbNfs {

// Appends both entry points to `network`, which owns them from then on.
void MakeNetworkEntryPoints(UnixTree::ContainerDirManager* network);

}  // namespace SmbNfs
