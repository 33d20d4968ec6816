#pragma once
// The device fields of a restored system's etc/fstab made to name the new
// partitions, found through the partition mapping; entries that name
// nothing found stop being checked at boot (pass 0).
#include <string>

#include "common/error.h"

class rio_dir;

namespace RestoreAnywhere {

class PartitionMapping;

// `root` is the root directory of the restored root file system; `diskName`
// is the disk the lookups by label and UUID prefer. A second call of the
// same process over an fstab it saved changes nothing. Errors: 0x1D032B
// with the cause as reason (0x1D0323 when there is no etc/fstab).
Common::Error RewriteFstab(rio_dir& root, const PartitionMapping& mapping, const std::u16string& diskName);

// The text this process writes as the change id of the files it rewrites.
const std::string& FstabRunId();

}  // namespace RestoreAnywhere
