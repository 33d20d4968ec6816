#include "boot/restore/boot_restore.h"

namespace qir {

namespace {

boost::shared_ptr<partition_info> FindIn(const WorkspacePtr& layout, const partition_identifier& id) {
  if (!layout) return boost::shared_ptr<partition_info>();
  return FindPartitionByIdentifier(*layout, id);
}

}  // namespace

void ForEachPartitionOf(const computer_info& computer, const PartitionVisit& visit) {
  const boost::shared_ptr<disk_iterator> disks = computer.get_disks_filtered(DiskFilterPtr());
  for (; disks && disks->is_valid(); disks->next()) {
    const boost::shared_ptr<disk_info> disk = disks->get();
    if (!disk) continue;
    const boost::shared_ptr<partition_iterator> partitions = disk->get_partitions();
    for (; partitions && partitions->is_valid(); partitions->next()) {
      const boost::shared_ptr<partition_info> partition = partitions->get();
      if (partition) visit(partition);
    }
  }
}

boost::shared_ptr<partition_info> boot_restore_impl::FindSourcePartition(
    const boost::shared_ptr<partition_info>& partition) const {
  if (!partition) return boost::shared_ptr<partition_info>();
  const boost::shared_ptr<partition_identifier> source = GetSourceIdentifier(*partition);
  if (!source) return boost::shared_ptr<partition_info>();
  return FindIn(recordedLayout_, *source);
}

boost::shared_ptr<disk_info> boot_restore_impl::FindSourceDisk(const boost::shared_ptr<disk_info>& disk) const {
  if (!disk || !recordedLayout_) return boost::shared_ptr<disk_info>();
  const boost::shared_ptr<disk_identifier> source = disk->get_source_identifier();
  if (!source) return boost::shared_ptr<disk_info>();
  return FindDiskByIdentifier(*recordedLayout_, *source);
}

boost::shared_ptr<partition_info> boot_restore_impl::FindSourcePartitionAfter(
    const boost::shared_ptr<partition_info>& partition) const {
  if (!partition) return boost::shared_ptr<partition_info>();
  const boost::shared_ptr<partition_identifier> source = GetSourceIdentifier(*partition);
  if (!source) return boost::shared_ptr<partition_info>();
  return FindIn(currentLayout_, *source);
}

bool boot_restore_impl::HasSourcePartition(const boost::shared_ptr<partition_info>& partition) const {
  return partition && GetSourceIdentifier(*partition);
}

namespace {

// The partition of the same identity in `layout`, else the one the first
// pair naming that identity on side `from` names on the other side.
boost::shared_ptr<partition_info> FindByIdentity(const WorkspacePtr& layout, const PartitionIdPairList& pairs,
                                                 const boost::shared_ptr<partition_info>& partition, bool fromFirst) {
  if (!partition) return boost::shared_ptr<partition_info>();
  const boost::shared_ptr<partition_identifier> id = partition->get_identifier();
  if (!id) return boost::shared_ptr<partition_info>();
  const boost::shared_ptr<partition_info> found = FindIn(layout, *id);
  if (found) return found;
  for (const PartitionIdPair& pair : pairs) {
    const boost::shared_ptr<partition_identifier>& from = fromFirst ? pair.first : pair.second;
    const boost::shared_ptr<partition_identifier>& to = fromFirst ? pair.second : pair.first;
    if (!from || !id->equals(*from)) continue;
    return to ? FindIn(layout, *to) : boost::shared_ptr<partition_info>();
  }
  return boost::shared_ptr<partition_info>();
}

}  // namespace

boost::shared_ptr<partition_info> boot_restore_impl::FindPartitionBefore(
    const boost::shared_ptr<partition_info>& partition) const {
  return FindByIdentity(recordedLayout_, partitionIdPairs_, partition, true);
}

boost::shared_ptr<partition_info> boot_restore_impl::FindPartitionAfter(
    const boost::shared_ptr<partition_info>& partition) const {
  return FindByIdentity(currentLayout_, partitionIdPairs_, partition, false);
}

boost::shared_ptr<disk_info> boot_restore_impl::FindDiskBefore(const boost::shared_ptr<disk_info>& disk) const {
  if (!disk) return boost::shared_ptr<disk_info>();
  const boost::shared_ptr<disk_identifier> id = disk->get_identifier();
  if (!id) return boost::shared_ptr<disk_info>();
  if (recordedLayout_) {
    const boost::shared_ptr<disk_info> found = FindDiskByIdentifier(*recordedLayout_, *id);
    if (found) return found;
  }
  const boost::shared_ptr<computer_info> computer = disk->get_computer();
  if (!computer) return boost::shared_ptr<disk_info>();
  const boost::shared_ptr<disk_iterator> disks = computer->get_disks_filtered(DiskFilterPtr());
  for (; disks && disks->is_valid(); disks->next()) {
    const boost::shared_ptr<disk_info> candidate = disks->get();
    // The same identifier object, not an equal one.
    if (candidate && candidate->get_identifier() == id) return candidate;
  }
  return boost::shared_ptr<disk_info>();
}

bool boot_restore_impl::IsNewPartition(const boost::shared_ptr<partition_info>& partition) const {
  return !HasSourcePartition(partition) && !FindPartitionBefore(partition);
}

bool boot_restore_impl::IsPartitionTracked(const boost::shared_ptr<partition_info>& partition) const {
  if (!partition) return false;
  if (GetSourceIdentifier(*partition)) return true;
  for (const PartitionIdPair& pair : partitionIdPairs_) {
    const boost::shared_ptr<partition_identifier> id = partition->get_identifier();
    if (!id) return false;
    if (pair.first && id->equals(*pair.first)) return true;
  }
  return false;
}

void boot_restore_impl::RestoreBootabilityOfAllComputers() {
  if (!currentLayout_) return;
  const boost::shared_ptr<computer_iterator> computers = currentLayout_->get_computers();
  for (; computers && computers->is_valid(); computers->next()) {
    const boost::shared_ptr<computer_info> computer = computers->get();
    if (!computer) break;
    if (IsRestoreTarget(*computer)) continue;
    if (!passes_.restorePartition) continue;
    ForEachPartitionOf(*computer, [&](const boost::shared_ptr<partition_info>& partition) {
      passes_.restorePartition(*this, partition);
    });
  }
}

PartitionList boot_restore_impl::FindPartitionsMadeFrom(const boost::shared_ptr<partition_info>& old) const {
  PartitionList made;
  if (!old || !currentLayout_) return made;
  const boost::shared_ptr<partition_identifier> id = old->get_identifier();
  if (!id) return made;
  const boost::shared_ptr<computer_iterator> computers = currentLayout_->get_computers();
  for (; computers && computers->is_valid(); computers->next()) {
    const boost::shared_ptr<computer_info> computer = computers->get();
    if (!computer) break;
    ForEachPartitionOf(*computer, [&](const boost::shared_ptr<partition_info>& partition) {
      const boost::shared_ptr<partition_identifier> source = GetSourceIdentifier(*partition);
      if (source && source->equals(*id)) made.push_back(partition);
    });
  }
  return made;
}

boost::shared_ptr<partition_info> boot_restore_impl::ChooseCounterpart(
    const boost::shared_ptr<partition_info>& old, const boost::shared_ptr<partition_info>& windowsPartition,
    const boost::shared_ptr<disk_info>& windowsDisk) const {
  return ChooseAmongCopies(FindPartitionsMadeFrom(old), windowsPartition, windowsDisk);
}

boost::shared_ptr<partition_info> ChooseAmongCopies(const PartitionList& candidates,
                                                    const boost::shared_ptr<partition_info>& windowsPartition,
                                                    const boost::shared_ptr<disk_info>& windowsDisk) {
  if (candidates.empty()) return boost::shared_ptr<partition_info>();
  if (candidates.size() == 1) return candidates.front();
  if (windowsPartition)
    for (const boost::shared_ptr<partition_info>& candidate : candidates)
      if (IsSamePartition(*candidate, *windowsPartition)) return candidate;
  if (windowsDisk)
    for (const boost::shared_ptr<partition_info>& candidate : candidates) {
      const boost::shared_ptr<disk_info> disk = candidate->get_disk();
      if (disk && IsSameDisk(*disk, *windowsDisk)) return candidate;
    }
  return candidates.front();
}

boost::shared_ptr<partition_info> boot_restore_impl::FindCounterpartAfter(
    const boost::shared_ptr<partition_info>& old, const boost::shared_ptr<partition_info>& windowsPartition,
    const boost::shared_ptr<disk_info>& windowsDisk, bool sameIdentity) const {
  if (sameIdentity) return FindPartitionAfter(old);
  return ChooseCounterpart(old, windowsPartition, windowsDisk);
}

}  // namespace qir
