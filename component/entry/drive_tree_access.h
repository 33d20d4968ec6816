#pragma once
// What the host's tree commands open the local drive tree by: the disk
// manager hands out the tree's root, which the host finds in its interface
// map.
#include "common/file.h"

namespace ComponentManagement {

class DriveTreeAccess {
 public:
  // A new root directory, owned by the caller; null when no tree is present.
  virtual rio_dir* OpenDriveTree() = 0;

 protected:
  ~DriveTreeAccess() = default;
};

}  // namespace ComponentManagement
