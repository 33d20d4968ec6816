// The network directories of the local drive tree that the share VFSes
// stand on.
#include <memory>

#include "filecopy/file_tree_utils.h"
#include "mount/drivetree/drive_tree_root.h"
#include "vfs/network/share_vfs.h"

namespace FileManagement {

namespace {

constexpr int32_t kNetworkDirectory = 139;

ri_dir* OpenDriveTreeShares() {
  std::unique_ptr<rio_dir> root(OpenDriveTreeRoot(false));
  return root ? root->OpenSpecialDirectory(kNetworkDirectory) : nullptr;
}

}  // namespace

ri_dir* OpenSmbNetworkDirectory() { return OpenSambaContainer(OpenDriveTreeShares()); }

ri_dir* OpenNfsNetworkDirectory() { return OpenNfsContainer(OpenDriveTreeShares()); }

}  // namespace FileManagement
