#pragma once
// The network shares through the virtual file system: the SMB network
// ("avfs:/smb", and "smb://" URIs) and, on the boot media only, the NFS
// exports ("avfs:/nfs", and "nfs://" URIs).
#include "common/file.h"

namespace FileManagement {

class VfsProviderRegistry;

// The network directory of the local drive tree (special directory 139);
// on the boot media its "SAMBA" or "NFS" entry, off it no NFS. Owned by the
// caller; null when there is none.
ri_dir* OpenSmbNetworkDirectory();
ri_dir* OpenNfsNetworkDirectory();

void RegisterSmbVfsProvider(VfsProviderRegistry& registry);
// Registers nothing off the boot media.
void RegisterNfsVfsProvider(VfsProviderRegistry& registry);

}  // namespace FileManagement
