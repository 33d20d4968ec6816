#pragma once
// A partition of the workspace paired with the name under which one detected
// system mounts it (a drive-letter root or a volume path).
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"

namespace qir {

class MountedPartition {
 public:
  virtual ~MountedPartition() = default;
  virtual boost::shared_ptr<partition_info> GetPartition() const = 0;
  virtual std::u16string GetMountPoint() const = 0;
};

class MountedPartitionImpl : public MountedPartition {
 public:
  MountedPartitionImpl(boost::shared_ptr<partition_info> partition, std::u16string mountPoint)
      : partition_(std::move(partition)), mountPoint_(std::move(mountPoint)) {}
  boost::shared_ptr<partition_info> GetPartition() const override { return partition_; }
  std::u16string GetMountPoint() const override { return mountPoint_; }

 private:
  const boost::shared_ptr<partition_info> partition_;
  const std::u16string mountPoint_;
};

}  // namespace qir
