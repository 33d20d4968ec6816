#pragma once
// The Linux half of the bootability restore, one call per restored
// computer: duplicate file-system UUIDs warned about, the old-to-new
// partition mapping built, every GRUB or ELILO that was active found
// through the old naming, re-activated on the new places and its
// configuration made to fit the new layout, then the fstab of every Linux
// root such a loader now boots.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/error.h"

namespace qir {
class computer_identifier;
class computer_info;
class disk_info;
class disk_identifier;
class partition_info;
class partition_identifier;
}  // namespace qir

namespace RestoreAnywhere {

using RestoredDiskMap = std::map<boost::shared_ptr<qir::disk_info>, boost::shared_ptr<qir::disk_info>>;
using RestoredPartitionMap = std::map<boost::shared_ptr<qir::partition_info>, boost::shared_ptr<qir::partition_info>>;

constexpr uint32_t kBootabilityFixFailed = 0x1D0333;
constexpr uint32_t kLinuxPatchFailed = 0x1D032B;
constexpr uint32_t kEqualUuids = 0x1D0337;

// Which new disks and partitions replace which old ones, searched from the
// front; each entry asks its object's identifier once.
class LayoutCorrespondence {
 public:
  LayoutCorrespondence(const RestoredDiskMap& disks, const RestoredPartitionMap& partitions);
  // New disk -> old one; empty for a replaced disk; else the disk itself.
  boost::shared_ptr<qir::disk_info> MapDiskToOld(const boost::shared_ptr<qir::disk_info>& disk) const;
  // Old partition -> new one; empty for a replacing partition; else the
  // partition itself.
  boost::shared_ptr<qir::partition_info> MapPartitionToNew(const boost::shared_ptr<qir::partition_info>& partition) const;
  bool IsMappedNewDisk(const boost::shared_ptr<qir::disk_info>& disk) const;
  bool IsReplacedDisk(const boost::shared_ptr<qir::disk_info>& disk) const;
  bool IsMappedOldPartition(const boost::shared_ptr<qir::partition_info>& partition) const;
  bool IsReplacingPartition(const boost::shared_ptr<qir::partition_info>& partition) const;
  // The new disk of the first pair whose old disk had BIOS number `bios`
  // on the old computer `computer`.
  boost::shared_ptr<qir::disk_info> FindNewDiskOfOldBiosNumber(
      uint32_t bios, const boost::shared_ptr<qir::computer_identifier>& computer) const;

 private:
  template <class Object, class Identifier>
  struct Entry {
    boost::shared_ptr<Object> first;
    mutable boost::shared_ptr<Identifier> id;
    mutable bool idRead = false;
    boost::shared_ptr<Object> second;
    const boost::shared_ptr<Identifier>& Id() const;
  };
  using DiskEntry = Entry<qir::disk_info, qir::disk_identifier>;
  using PartitionEntry = Entry<qir::partition_info, qir::partition_identifier>;
  template <class E, class Object>
  static const E* Find(const std::vector<E>& list, const boost::shared_ptr<Object>& object);

  std::vector<DiskEntry> diskPairs_;
  std::vector<DiskEntry> replacedDisks_;
  std::vector<PartitionEntry> partitionPairs_;
  std::vector<PartitionEntry> replacingPartitions_;
};

// Warnings 4749 for every UUID that more than one partition of the
// computer carries (swaps and empty texts never), then 3529; true when one
// was found.
bool WarnAboutEqualUuids(const qir::computer_info& computer);

// Empty on success; 0x1D0333 over 0x1D032B over the cause otherwise.
Common::Error RunLinuxBootabilityFix(const RestoredDiskMap& diskMap, const RestoredPartitionMap& partitionMap,
                                     const boost::shared_ptr<qir::computer_info>& computer);

// Makes the restorers run it for the restored Linux systems.
void InstallLinuxRestore() noexcept;

}  // namespace RestoreAnywhere
