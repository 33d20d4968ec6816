#pragma once
// A restricted view of the restored machine: partitions are collected
// together with their disks and computers, and the collected computers are
// handed out wrapped so that every enumeration or navigation that starts
// from them yields collected objects only. Objects count as one when their
// identifiers are equal, never by pointer.
#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"

namespace RestoreAnywhere {

constexpr uint32_t kDispatchNoMachine = 0x1D0002;

class PartitionsDispatcher {
 public:
  virtual ~PartitionsDispatcher() = default;
  // The partition, its disk and its computer; a partition without a disk
  // or a computer is warned about and nothing is collected.
  virtual void DispatchPartition(const boost::shared_ptr<qir::partition_info>& partition) = 0;
  // Every disk and partition of the collected computers, disks without
  // partitions too.
  virtual void DispatchAllDisks() = 0;
  // Every partition of the collected computers' disks; a disk joins only
  // with one of its partitions.
  virtual void DispatchRestPartitions() = 0;
  // The collected computers, wrapped; later dispatching does not change an
  // iterator already handed out.
  virtual boost::shared_ptr<qir::computer_iterator> EnumerateComputers() = 0;
};

boost::shared_ptr<PartitionsDispatcher> CreatePartitionsDispatcher();

}  // namespace RestoreAnywhere
