/*
 * Turns installed pass functions into a restorer and drives a restore through its steps in a fixed
 * order. The setters fill process-wide atomic slots, and CreateBootRestore copies what they hold,
 * so installation has to come first. RestoreComputers sets the lookup state, runs the firmware
 * passes around the repair of all computers, handles stores, Linux and loader activation in one
 * loop over the listed computers, and ends with the hives. The Linux and loader steps need what
 * was recorded before the change and are skipped without it.
 */
#include "boot/restore/boot_restore.h"

#include <atomic>
#include <string>

#include "boot/qir/os_detection.h"
#include "common/trace.h"

namespace qir {

namespace {

constexpr uint32_t kRestoreComponent = 57;

// Every computer's identifier, in the workspace's order.
ComputerIdentifierList ComputerIdentifiers(const computers_workspace& workspace) {
  ComputerIdentifierList ids;
  const boost::shared_ptr<computer_iterator> computers = workspace.get_computers();
  for (; computers && computers->is_valid(); computers->next()) {
    const boost::shared_ptr<computer_info> computer = computers->get();
    if (!computer) continue;
    const boost::shared_ptr<computer_identifier> id = computer->get_identifier();
    if (id) ids.push_back(id);
  }
  return ids;
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::u16string DescribeDiskText(const disk_info& disk) {
  const std::string name = disk.get_name();
  if (!name.empty()) return Widen(name);
  return u"disk " + Widen(std::to_string(disk.get_disk_number()));
}

// A static inside a function exists from its first use, so a setter may run during another file's
// static initialisation.
std::atomic<BootStorePass>& InstalledBootStorePass() {
  static std::atomic<BootStorePass> pass{nullptr};
  return pass;
}

std::atomic<PartitionRestorePass>& InstalledPartitionPass() {
  static std::atomic<PartitionRestorePass> pass{nullptr};
  return pass;
}

std::atomic<FirmwareEntryPass>& InstalledRecordNumbers() {
  static std::atomic<FirmwareEntryPass> pass{nullptr};
  return pass;
}

std::atomic<FirmwareEntryPass>& InstalledUpdateEntries() {
  static std::atomic<FirmwareEntryPass> pass{nullptr};
  return pass;
}

std::atomic<LinuxRestorePass>& InstalledLinuxRestorePass() {
  static std::atomic<LinuxRestorePass> pass{nullptr};
  return pass;
}

struct LoaderRecoveryPasses {
  std::atomic<FindRecoveryLoaderPass> find{nullptr};
  std::atomic<LoaderActivatedPass> activated{nullptr};
  std::atomic<RecoverLoaderPass> recover{nullptr};
};

LoaderRecoveryPasses& InstalledLoaderRecovery() {
  static LoaderRecoveryPasses passes;
  return passes;
}

}  // namespace

void SetLoaderRecoveryPasses(FindRecoveryLoaderPass find, LoaderActivatedPass activated,
                             RecoverLoaderPass recover) noexcept {
  InstalledLoaderRecovery().find.store(find);
  InstalledLoaderRecovery().activated.store(activated);
  InstalledLoaderRecovery().recover.store(recover);
}

void SetBootStorePass(BootStorePass pass) noexcept { InstalledBootStorePass().store(pass); }
void SetLinuxRestorePass(LinuxRestorePass pass) noexcept { InstalledLinuxRestorePass().store(pass); }

void SetPartitionRestorePass(PartitionRestorePass pass) noexcept { InstalledPartitionPass().store(pass); }

void SetFirmwareEntryPasses(FirmwareEntryPass recordNumbers, FirmwareEntryPass updateEntries) noexcept {
  InstalledRecordNumbers().store(recordNumbers);
  InstalledUpdateEntries().store(updateEntries);
}

// Empties the copies in this restorer only; the installed slots still serve the next one created.
// RestoreComputers tests both passes before calling them, so call this before the restore starts.
void DropFirmwareEntryPasses(boot_restore& restorer) {
  boot_restore_impl* impl = dynamic_cast<boot_restore_impl*>(&restorer);
  if (impl == nullptr) return;
  impl->Passes().recordBootEntryNumbers = nullptr;
  impl->Passes().updateBootEntriesOfChangedPartitions = nullptr;
}

void DropOfflineHiveEdits(boot_restore& restorer) {
  boot_restore_impl* impl = dynamic_cast<boot_restore_impl*>(&restorer);
  if (impl != nullptr) impl->SetOfflineHiveEdits(false);
}

// The slots are read once, here: a pass set later reaches only restorers made after it. A null
// slot leaves its std::function empty; calling that would throw, so the steps in this file test
// first.
boost::shared_ptr<boot_restore> CreateBootRestore() {
  const boost::shared_ptr<boot_restore_impl> restorer(new boot_restore_impl());
  BootRestorePasses& passes = restorer->Passes();
  if (const BootStorePass pass = InstalledBootStorePass().load()) passes.fixBootStores = pass;
  if (const PartitionRestorePass pass = InstalledPartitionPass().load()) passes.restorePartition = pass;
  if (const FirmwareEntryPass pass = InstalledRecordNumbers().load()) passes.recordBootEntryNumbers = pass;
  if (const FirmwareEntryPass pass = InstalledUpdateEntries().load())
    passes.updateBootEntriesOfChangedPartitions = pass;
  if (const LinuxRestorePass pass = InstalledLinuxRestorePass().load()) passes.runLinuxRestore = pass;
  if (const FindRecoveryLoaderPass pass = InstalledLoaderRecovery().find.load()) passes.findRecoveryLoaderFile = pass;
  if (const LoaderActivatedPass pass = InstalledLoaderRecovery().activated.load()) passes.isLoaderActivated = pass;
  if (const RecoverLoaderPass pass = InstalledLoaderRecovery().recover.load()) passes.recoverLoaderActivation = pass;
  return restorer;
}

boot_restore_impl::boot_restore_impl() = default;

boot_restore_impl::~boot_restore_impl() {
  // Members are destroyed in reverse order of declaration, which would let go of the recorded
  // layout last; resetting it here puts it first.
  recordedLayout_.reset();
  recordedActivations_.clear();
}

// A sink gets text and error in one call, and the engine's trace then gets nothing. Without a sink
// they become two records; an empty text writes none, which lets callers report a bare error.
void boot_restore_impl::Trace(uint32_t level, const std::u16string& text, const Common::Error* error) const {
  if (trace_) {
    trace_(level, text, error);
    return;
  }
  if (!text.empty()) Common::Trace(static_cast<int32_t>(level), kRestoreComponent, 0, text.c_str());
  if (error != nullptr) Common::TraceError(static_cast<int32_t>(level), *error);
}

void boot_restore_impl::RecordBefore(const WorkspacePtr& workspace) {
  RecordComputers(workspace, DiskIdentifierList());
}

// SnapshotComputers takes two computer lists, and this way in passes the same full list as both. A
// null workspace gives two empty lists, and the call is still made.
void boot_restore_impl::RecordComputers(const WorkspacePtr& workspace, const DiskIdentifierList& extraDisks) {
  ComputerIdentifierList a;
  if (workspace) a = ComputerIdentifiers(*workspace);
  const ComputerIdentifierList b = a;
  SnapshotComputers(workspace, a, extraDisks, b);
}

void boot_restore_impl::RestoreAfter(const WorkspacePtr& workspace) {
  ComputerIdentifierList ids;
  if (workspace) ids = ComputerIdentifiers(*workspace);
  RestoreComputers(workspace, ids, PartitionIdPairList());
}

void boot_restore_impl::RestoreComputers(const WorkspacePtr& workspace, const ComputerIdentifierList& computers,
                                         const PartitionIdPairList& pairs) {
  // The firmware passes receive only the restorer, so the pairs and the layout they can read
  // through its accessors are set before the first one runs.
  partitionIdPairs_ = pairs;
  if (workspace) workspace->reserved_action_a();
  currentLayout_ = workspace;
  if (currentLayout_) currentLayout_->reserved_action_b();
  // Cleared even when no recording pass is installed, or a second run would still hold the first
  // run's numbers.
  existingBootEntryNumbers_.clear();
  // A failed firmware pass does not stop the restore: its result is dropped, here and after the
  // repair.
  if (passes_.recordBootEntryNumbers) (void)passes_.recordBootEntryNumbers(*this);
  RestoreBootabilityOfAllComputers();
  if (passes_.updateBootEntriesOfChangedPartitions) (void)passes_.updateBootEntriesOfChangedPartitions(*this);
  RestoreComputersBootability(computers);
  EditOfflineHives(computers);
  if (workspace) workspace->reserved_action_c();
}

// The layout is walked and the list only asked, so a computer listed twice comes out once and one
// the layout lacks is dropped without an error. Gathering them first means this walk is over
// before any repair starts.
std::list<boost::shared_ptr<computer_info>> boot_restore_impl::RestoredComputers(
    const ComputerIdentifierList& computers) const {
  std::list<boost::shared_ptr<computer_info>> restored;
  if (!currentLayout_) return restored;
  const boost::shared_ptr<computer_iterator> walk = currentLayout_->get_computers();
  for (; walk && walk->is_valid(); walk->next()) {
    const boost::shared_ptr<computer_info> computer = walk->get();
    if (!computer || IsRestoreTarget(*computer)) continue;
    if (ComputerIdentifierInList(*computer, computers)) restored.push_back(computer);
  }
  return restored;
}

void boot_restore_impl::RestoreComputersBootability(const ComputerIdentifierList& computers) {
  for (const boost::shared_ptr<computer_info>& computer : RestoredComputers(computers)) {
    if (passes_.fixBootStores) passes_.fixBootStores(*this, computer);
    // Restore targets are left out of the outer loop but looked up here, in the recorded layout;
    // the break limits the step to the first one found.
    if (recordedLayout_) {
      const boost::shared_ptr<computer_iterator> recorded = recordedLayout_->get_computers();
      for (; recorded && recorded->is_valid(); recorded->next()) {
        const boost::shared_ptr<computer_info> target = recorded->get();
        if (!target || !IsRestoreTarget(*target)) continue;
        RestoreLinuxOfTargetComputer(target);
        break;
      }
    }
    if (!recordedActivations_.empty()) {
      // A default-built error carries the success code. A real failure is traced, and the next
      // computer still gets its turn.
      const Common::Error error = ReactivateLoader(computer);
      if (error.Code() != Common::Error().Code()) Trace(3, std::u16string(), &error);
    }
  }
}

void boot_restore_impl::RestoreLinuxOfTargetComputer(const boost::shared_ptr<computer_info>& recorded) {
  // Both maps lead from an object of the walked computer to its counterpart, not the other way
  // round.
  DiskMap diskMap;
  PartitionMap partitionMap;
  const boost::shared_ptr<disk_iterator> disks = recorded->get_disks_filtered(DiskFilterPtr());
  for (; disks && disks->is_valid(); disks->next()) {
    const boost::shared_ptr<disk_info> disk = disks->get();
    if (!disk) continue;
    // What a disk was made from counts before what it was earlier: when both lookups would answer,
    // the source is mapped. Partitions follow the same order.
    boost::shared_ptr<disk_info> old = FindSourceDisk(disk);
    if (!old) old = FindDiskBefore(disk);
    if (old) {
      Trace(1, u"Mapping from " + DescribeDiskText(*old) + u" to " + DescribeDiskText(*disk), nullptr);
      diskMap.insert(DiskMap::value_type(disk, old));
    }
    // Partitions are walked even if their disk got no counterpart, since one may have a source of
    // its own.
    const boost::shared_ptr<partition_iterator> partitions = disk->get_partitions();
    for (; partitions && partitions->is_valid(); partitions->next()) {
      const boost::shared_ptr<partition_info> partition = partitions->get();
      if (!partition) continue;
      boost::shared_ptr<partition_info> before = FindSourcePartition(partition);
      if (!before) before = FindPartitionBefore(partition);
      if (before) partitionMap.insert(PartitionMap::value_type(partition, before));
    }
  }
  // Mapped disks alone are not enough: without at least one mapped partition the pass is not
  // called.
  if (partitionMap.empty() || !passes_.runLinuxRestore) return;
  const Common::Error error = passes_.runLinuxRestore(diskMap, partitionMap, recorded);
  if (error.Code() != 0) Trace(3, std::u16string(), &error);
}

}  // namespace qir
