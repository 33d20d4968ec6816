#pragma once
// The partitions of some disks, found by the names Linux configuration files
// give them: the stored text A (a label), the file-system UUID text, the
// Linux device name; and the lists of partitions holding "etc/issue" and of
// swap partitions. Disks are only queued when added and indexed at the first
// question, each partition once (its root mounted once).
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"

namespace qir {

class PartitionSet {
 public:
  virtual ~PartitionSet() = default;
  virtual void AddPartition(const boost::shared_ptr<partition_info>& partition) = 0;
  virtual void AddDisk(const boost::shared_ptr<disk_info>& disk) = 0;
  // From the iterator's position to its end.
  virtual void AddDisks(disk_iterator& disks) = 0;
  virtual std::list<boost::shared_ptr<partition_info>> GetEtcIssuePartitions() = 0;
  virtual std::list<boost::shared_ptr<partition_info>> GetSwapPartitions() = 0;
  virtual boost::shared_ptr<partition_info> FindByIdentifier(const partition_identifier& identifier) = 0;
  virtual boost::shared_ptr<partition_info> FindByTextA(const std::string& key) = 0;
  virtual boost::shared_ptr<partition_info> FindByFileSystemUuid(const std::string& key) = 0;
  // "mapper/vg-root" is looked up as "vg-root", "mpath/x" as "x".
  virtual boost::shared_ptr<partition_info> FindByLinuxName(const std::string& name) = 0;

  // The names the detection's callers use.
  boost::shared_ptr<partition_info> FindByLabel(const std::string& key) { return FindByTextA(key); }
  boost::shared_ptr<partition_info> FindByUuid(const std::string& key) { return FindByFileSystemUuid(key); }
  boost::shared_ptr<partition_info> FindByDeviceName(const std::string& name) { return FindByLinuxName(name); }
  std::list<boost::shared_ptr<partition_info>> GetRootCandidates() { return GetEtcIssuePartitions(); }
};

boost::shared_ptr<PartitionSet> CreatePartitionSet();

// The key a Linux name is stored under.
std::string NormalizeLinuxName(const std::string& name);

}  // namespace qir
