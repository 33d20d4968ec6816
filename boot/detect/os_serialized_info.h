#pragma once
// One operating system as a backup's stored description gives it: a plain
// record with value semantics. A detected-system object made from it keeps
// its own copy.
#include <cstdint>
#include <list>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "boot/workspace/mounted_partition.h"
#include "boot/workspace/workspace_model.h"

namespace qir {

struct OsSerializedInfo {
  std::u16string name;
  boost::shared_ptr<partition_info> bootPartition;
  boost::shared_ptr<partition_info> systemPartition;
  std::list<boost::shared_ptr<partition_info>> swapPartitions;
  std::u16string bootConfigPath;
  std::u16string systemRoot;
  uint32_t osType = 0;
  std::list<boost::shared_ptr<MountedPartition>> mountedPartitions;
  bool isServerOs = false;
  uint32_t systemPlatform = 0;
  bool canBootFromBios = false;
  // Unset when the backup did not record it.
  boost::optional<bool> canBootFromUefi;
};

}  // namespace qir
