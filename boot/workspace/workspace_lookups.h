#pragma once
// Lookups over the workspace model by the keys boot data names disks and
// partitions with (identities, numbers, signatures, GUIDs, letters, file-
// system ids, Linux names), and the identity tests between model objects.
// Every search is linear in the model's own order: computers, disks,
// partitions; the first match wins.
#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace qir {

// A computer's disks, or only those of one container when the filter is set.
struct DiskScope {
  boost::shared_ptr<computer_info> computer;
  boost::shared_ptr<disk_identifier> filter;
};

using PartitionList = std::list<boost::shared_ptr<partition_info>>;
using PartitionIdentifierList = std::list<boost::shared_ptr<partition_identifier>>;
using ComputerIdentifierList = std::list<boost::shared_ptr<computer_identifier>>;

bool PartitionIdentifierEquals(const partition_info& partition, const partition_identifier& id);
bool DiskIdentifierEquals(const disk_info& disk, const disk_identifier& id);
bool ComputerIdentifierEquals(const computer_info& computer, const computer_identifier& id);
// False when `b` has no identity, even for the same object.
bool IsSamePartition(const partition_info& a, const partition_info& b);
bool IsSameDisk(const disk_info& a, const disk_info& b);
bool IsSameComputer(const computer_info& a, const computer_info& b);
// A partition's parent is its get_parent_identifier, a disk's its container.
bool IsChildOf(const partition_identifier& id, const partition_info& partition);
bool IsChildOf(const disk_identifier& id, const disk_info& disk);
bool IsChildOfAny(const PartitionIdentifierList& ids, const partition_info& partition);
bool ComputerIdentifierInList(const computer_info& computer, const ComputerIdentifierList& ids);

// Empty when nothing matches; a null iterator counts as an empty one.
boost::shared_ptr<partition_info> FindPartitionByIdentifier(const disk_info& disk, const partition_identifier& id);
boost::shared_ptr<partition_info> FindPartitionByIdentifier(const computer_info& computer,
                                                            const partition_identifier& id);
boost::shared_ptr<partition_info> FindPartitionByIdentifier(const computers_workspace& workspace,
                                                            const partition_identifier& id);
boost::shared_ptr<disk_info> FindDiskByIdentifier(const computer_info& computer, const disk_identifier& id);
boost::shared_ptr<disk_info> FindDiskByIdentifier(const computers_workspace& workspace, const disk_identifier& id);
boost::shared_ptr<partition_info> FindPartitionByFileSystemId(const disk_info& disk, const std::string& bytes);
boost::shared_ptr<partition_info> FindPartitionByFileSystemId(const computer_info& computer,
                                                              const std::string& bytes);
boost::shared_ptr<disk_info> FindDiskByNumber(const DiskScope& scope, uint32_t number);
// Numbering kind 0.
boost::shared_ptr<partition_info> FindPartitionByNumber(const disk_info& disk, uint32_t number);
PartitionList GetChildPartitions(const disk_info& disk, const partition_identifier& id);
PartitionList GetChildPartitions(const computer_info& computer, const partition_identifier& id);

// Boot data counts a partition's start in 512-byte units whatever the disk's
// sector: the partition whose start sector times its sector size is that
// many 512-byte units in, or empty. A partition that does not say its sector
// size takes its disk's, and 512 when neither does.
boost::shared_ptr<partition_info> FindPartitionByStartIn512(const disk_info& disk, uint64_t start512);

// Each resets `out` first and answers 0x600005 (no text) when the scope has
// no disk iterator or nothing matches.
Common::Error FindPartitionByGuid(const DiskScope& scope, const Guid& guid, boost::shared_ptr<partition_info>& out);
Common::Error FindDiskByNtSignature(const DiskScope& scope, uint32_t signature, boost::shared_ptr<disk_info>& out);
Common::Error FindPartitionByDriveLetter(const DiskScope& scope, char letter, boost::shared_ptr<partition_info>& out);
Common::Error FindDiskByBiosNumber(const DiskScope& scope, uint32_t number, boost::shared_ptr<disk_info>& out);
// An all-zero GUID matches a disk without GPT signature.
Common::Error FindDiskByGptSignature(const DiskScope& scope, const Guid& guid, boost::shared_ptr<disk_info>& out);
Common::Error FindPartitionByLinuxName(const DiskScope& scope, const std::string& name,
                                       boost::shared_ptr<partition_info>& out);

}  // namespace qir
