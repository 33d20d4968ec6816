#pragma once
// The disk manager registers its "avfs:/dmx" provider in the virtual file
// system's registry and offers the host the way to open a URI.
#include "mount/unixtree/dmx_provider.h"
#include "vfs/provider_registry.h"

namespace FileManagement {

using VfsProvider = VFSProvider;

}  // namespace FileManagement
