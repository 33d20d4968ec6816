#pragma once
// The network shares through the virtual file system: the SMB network
// ("avfs:/smb", and "smb://" URIs) and, on the boot media only, the NFS
// exports ("avfs:/nfs", and "nfs://" URIs).
namespace FileManagement {

class VfsProviderRegistry;

void RegisterSmbVfsProvider(VfsProviderRegistry& registry);
// Registers nothing off the boot media.
void RegisterNfsVfsProvider(VfsProviderRegistry& registry);

}  // namespace FileManagement
