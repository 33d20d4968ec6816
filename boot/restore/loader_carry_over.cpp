/*
 * Remembers which partition held the recovery loader on each computer, and later activates the
 * loader again on the partition made from it. SnapshotComputers and RecordLoaderActivations fill
 * `recordedActivations_`, which ReactivateLoader reads, so recording has to come first or there is
 * nothing to carry over. The loader-specific work is done by callbacks in `passes_`, each tested
 * before it is called.
 */
#include "boot/restore/boot_restore.h"

namespace qir {

void boot_restore_impl::SnapshotComputers(const WorkspacePtr& workspace, const ComputerIdentifierList& a,
                                          const DiskIdentifierList& extraDisks, const ComputerIdentifierList& b) {
  // The two lists are simply joined, `a` first; duplicates are not removed.
  ComputerIdentifierList all = a;
  all.insert(all.end(), b.begin(), b.end());
  // Only computers flagged as restore targets are recorded here.
  if (workspace) RecordLoaderActivations(workspace, true);
  if (workspace) {
    recordedLayout_ = CreateOfflineComputersWorkspace(*workspace, all, extraDisks);
    return;
  }
  // An empty workspace snapshots to an empty one.
  class Empty : public computers_workspace_base {
   public:
    boost::shared_ptr<computer_iterator> get_computers() const override {
      return boost::shared_ptr<computer_iterator>();
    }
    void retain_partition(const partition_info*, uint32_t) override {}
  };
  const Empty empty;
  // With no workspace the layout is still replaced, so one from an earlier snapshot can't linger.
  recordedLayout_ = CreateOfflineComputersWorkspace(empty, all, extraDisks);
}

void boot_restore_impl::RecordLoaderActivations(const WorkspacePtr& workspace, bool onlyFlagged) {
  if (!workspace || !passes_.findRecoveryLoaderFile) return;
  const boost::shared_ptr<computer_iterator> computers = workspace->get_computers();
  for (; computers && computers->is_valid(); computers->next()) {
    const boost::shared_ptr<computer_info> computer = computers->get();
    if (!computer) continue;
    if (onlyFlagged && !IsRestoreTarget(*computer)) continue;
    RecoveryLoaderRecord record = passes_.findRecoveryLoaderFile(computer);
    // A computer where no loader was found gets no entry, and an entry it already had stays. A new
    // find under the same key replaces the old one.
    if (!record.partitionId) continue;
    const boost::shared_ptr<computer_identifier> key = computer->get_identifier();
    if (!key) continue;
    recordedActivations_[key] = std::move(record);
  }
}

// Success also covers having nothing to do: no computer, a firmware type other than 0, a loader
// already active, or no recorded partition with a counterpart here. Only a missing disk iterator
// or a failed activation is an error.
Common::Error boot_restore_impl::ReactivateLoader(const boost::shared_ptr<computer_info>& computer) {
  Common::Error result;
  if (!computer || GetFirmwareType(*computer) != 0) return result;
  if (passes_.isLoaderActivated && passes_.isLoaderActivated(computer)) return result;
  const boost::shared_ptr<disk_iterator> disks = computer->get_disks_filtered(DiskFilterPtr());
  if (!disks) return Common::Error(COMMON_LINE_TAG, RestoreCodes::kNoDiskIterator);
  // Set once a matching partition is found, which ends both loops, so activation is attempted at
  // most once per call.
  bool called = false;
  for (; !called && disks->is_valid(); disks->next()) {
    const boost::shared_ptr<disk_info> disk = disks->get();
    if (!disk) continue;
    const boost::shared_ptr<disk_info> oldDisk = FindSourceDisk(disk);
    if (!oldDisk) continue;
    const boost::shared_ptr<computer_info> oldComputer = oldDisk->get_computer();
    if (!oldComputer) continue;
    const RecoveryLoaderRecord* entry = nullptr;
    // Compared with equals instead of a map lookup, so another identifier object for the same
    // computer still matches.
    for (const ActivationMap::value_type& recorded : recordedActivations_) {
      const boost::shared_ptr<computer_identifier> oldId = oldComputer->get_identifier();
      if (oldId && recorded.first && oldId->equals(*recorded.first)) {
        entry = &recorded.second;
        break;
      }
    }
    if (entry == nullptr || !entry->partitionId) continue;
    const boost::shared_ptr<partition_info> oldLoader = FindPartitionByIdentifier(*oldComputer, *entry->partitionId);
    if (!oldLoader) continue;
    for (const boost::shared_ptr<partition_info>& candidate : FindPartitionsMadeFrom(oldLoader)) {
      const boost::shared_ptr<disk_info> candidateDisk = candidate->get_disk();
      if (!candidateDisk) continue;
      const boost::shared_ptr<computer_info> owner = candidateDisk->get_computer();
      // One old partition may have been restored to several places, other computers included; the
      // first one on this computer is taken.
      if (!owner || !IsSameComputer(*owner, *computer)) continue;
      if (passes_.recoverLoaderActivation) result = passes_.recoverLoaderActivation(computer, candidate, *entry);
      called = true;
      break;
    }
  }
  // The activation's own error is kept as the reason beneath the general code.
  if (result.Code() != Common::Error().Code()) {
    Common::Error wrapped(COMMON_LINE_TAG, RestoreCodes::kReactivationFailed);
    wrapped.SetReason(result);
    return wrapped;
  }
  return result;
}

}  // namespace qir
