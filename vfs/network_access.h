#pragma once
// Whether a VFS handed to the host needs a user name: VFSes without the
// "net" property never do; network ones do unless they stand for the root
// of SMB browsing, the SMB form with a fragment, or NFS.
#include "common/error.h"
#include "vfs/vfs.h"

namespace FileManagement {

// The empty record when access may go on; 0x40014 when a user name is
// needed and the credentials carry none. Errors of the VFS pass through.
Common::Error CheckNetworkAccess(VFS& vfs, const LoginCredentials& credentials);
// Whether the VFS carries the "net" property (only those are checked).
bool IsNetworkVfs(VFS& vfs);

}  // namespace FileManagement
