#pragma once
// The bootability restorer: before a layout change it records the layout
// (an offline snapshot of every computer), after the change it walks the
// new layout in a fixed order of passes and repairs what each Windows or
// Linux system needs to find its volumes again. Passes trace or drop their
// failures; only the model's exceptions leave the restorer.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/offline_workspace.h"
#include "boot/workspace/workspace_lookups.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace Fdisk {
class RegKey;
}  // namespace Fdisk

namespace qir {

class ClassInstanceNumbers;

using WorkspacePtr = boost::shared_ptr<computers_workspace>;
using PartitionIdPair = std::pair<boost::shared_ptr<partition_identifier>, boost::shared_ptr<partition_identifier>>;
using PartitionIdPairList = std::list<PartitionIdPair>;
using DiskFilterPtr = boost::shared_ptr<disk_identifier>;

class boot_restore {
 public:
  virtual ~boot_restore() = default;
  virtual void RecordBefore(const WorkspacePtr& workspace) = 0;
  virtual void RecordComputers(const WorkspacePtr& workspace, const DiskIdentifierList& extraDisks) = 0;
  virtual void SnapshotComputers(const WorkspacePtr& workspace, const ComputerIdentifierList& a,
                                 const DiskIdentifierList& extraDisks, const ComputerIdentifierList& b) = 0;
  virtual void RestoreAfter(const WorkspacePtr& workspace) = 0;
  virtual void RestoreComputers(const WorkspacePtr& workspace, const ComputerIdentifierList& computers,
                                const PartitionIdPairList& pairs) = 0;
};

boost::shared_ptr<boot_restore> CreateBootRestore();

// Where the maker's recovery loader of a computer lies.
struct RecoveryLoaderRecord {
  boost::shared_ptr<partition_identifier> partitionId;
  std::u16string directoryName;
  std::u16string fileName;
};

namespace RestoreCodes {
constexpr uint32_t kReactivationFailed = 0x390022;
constexpr uint32_t kNoDiskIterator = 0x390023;
}  // namespace RestoreCodes

// A computer's answers the restore asks by role.
inline bool IsRestoreTarget(const computer_info& computer) { return computer.reserved_flag_a(); }
inline uint32_t GetFirmwareType(const computer_info& computer) { return computer.reserved_value(); }
// A partition names what it was copied or restored from by its container's
// answer; the engine's own partitions name nothing.
inline boost::shared_ptr<partition_identifier> GetSourceIdentifier(const partition_info& partition) {
  return partition.get_parent_identifier();
}

// Sectors of a disk that does not say its size are 512 bytes.
inline uint32_t SectorSizeOf(const disk_info& disk) {
  const uint32_t size = disk.get_sector_size();
  return size == 0 ? 512 : size;
}

class boot_restore_impl;

// Every partition of every disk of the computer, in the model's order.
using PartitionVisit = std::function<void(const boost::shared_ptr<partition_info>&)>;
void ForEachPartitionOf(const computer_info& computer, const PartitionVisit& visit);

// Of the partitions made from one, the Windows partition itself, else one
// on the Windows disk, else the first.
boost::shared_ptr<partition_info> ChooseAmongCopies(const PartitionList& candidates,
                                                    const boost::shared_ptr<partition_info>& windowsPartition,
                                                    const boost::shared_ptr<disk_info>& windowsDisk);

// An instance for every partition of the computer on a disk with an NT
// signature that has none yet, copied from the volume key's first one.
void AddMissingVolumeInstances(const boost::shared_ptr<computer_info>& computer, Fdisk::RegKey& classKey,
                               ClassInstanceNumbers& numbers, Fdisk::RegKey& volumeKey);

// The passes that other pieces of the restore fill in; each is empty
// (does nothing, answers the empty record) until set.
struct BootRestorePasses {
  std::function<Common::Error(boot_restore_impl&)> recordBootEntryNumbers;
  std::function<void(boot_restore_impl&, const boost::shared_ptr<partition_info>&)> restorePartition;
  std::function<Common::Error(boot_restore_impl&)> updateBootEntriesOfChangedPartitions;
  std::function<void(boot_restore_impl&, const boost::shared_ptr<computer_info>&)> fixBootStores;
  std::function<Common::Error(const std::map<boost::shared_ptr<disk_info>, boost::shared_ptr<disk_info>>&,
                              const std::map<boost::shared_ptr<partition_info>, boost::shared_ptr<partition_info>>&,
                              const boost::shared_ptr<computer_info>&)>
      runLinuxRestore;
  std::function<RecoveryLoaderRecord(const boost::shared_ptr<computer_info>&)> findRecoveryLoaderFile;
  std::function<bool(const boost::shared_ptr<computer_info>&)> isLoaderActivated;
  std::function<Common::Error(const boost::shared_ptr<computer_info>&, const boost::shared_ptr<partition_info>&,
                              const RecoveryLoaderRecord&)>
      recoverLoaderActivation;
};

// The boot-store pass of the restorers CreateBootRestore makes. The OS
// detection installs it with itself: the stores are read through its
// parsers, which a build without the detection leaves out.
using BootStorePass = void (*)(boot_restore_impl&, const boost::shared_ptr<computer_info>&);
void SetBootStorePass(BootStorePass pass) noexcept;
// The per-partition repair pass, installed the same way.
using PartitionRestorePass = void (*)(boot_restore_impl&, const boost::shared_ptr<partition_info>&);
void SetPartitionRestorePass(PartitionRestorePass pass) noexcept;
// The two passes over the firmware's Boot#### entries, installed the same
// way.
using FirmwareEntryPass = Common::Error (*)(boot_restore_impl&);
void SetFirmwareEntryPasses(FirmwareEntryPass recordNumbers, FirmwareEntryPass updateEntries) noexcept;
// A restorer of a virtual run leaves the firmware's variables alone: they
// lie outside the stage the run changes.
void DropFirmwareEntryPasses(boot_restore& restorer);
// Nor does it edit the restored systems' hives: a dry run only looks.
void DropOfflineHiveEdits(boot_restore& restorer);
// The Linux restore of the restorers CreateBootRestore makes, installed
// with the OS detection as well.
using LinuxRestorePass = Common::Error (*)(const std::map<boost::shared_ptr<disk_info>, boost::shared_ptr<disk_info>>&,
                                           const std::map<boost::shared_ptr<partition_info>,
                                                          boost::shared_ptr<partition_info>>&,
                                           const boost::shared_ptr<computer_info>&);
void SetLinuxRestorePass(LinuxRestorePass pass) noexcept;
// The maker's loader carried over a change: its recovery file found before,
// its activation tested and recovered after; installed with the OS
// detection as well.
using FindRecoveryLoaderPass = RecoveryLoaderRecord (*)(const boost::shared_ptr<computer_info>&);
using LoaderActivatedPass = bool (*)(const boost::shared_ptr<computer_info>&);
using RecoverLoaderPass = Common::Error (*)(const boost::shared_ptr<computer_info>&,
                                            const boost::shared_ptr<partition_info>&, const RecoveryLoaderRecord&);
void SetLoaderRecoveryPasses(FindRecoveryLoaderPass find, LoaderActivatedPass activated,
                             RecoverLoaderPass recover) noexcept;

// Where the restore's warnings go; the default writes the trace.
using RestoreTraceSink = std::function<void(uint32_t level, const std::u16string& text, const Common::Error* error)>;

class boot_restore_impl : public boot_restore {
 public:
  using DiskMap = std::map<boost::shared_ptr<disk_info>, boost::shared_ptr<disk_info>>;
  using PartitionMap = std::map<boost::shared_ptr<partition_info>, boost::shared_ptr<partition_info>>;
  using ActivationMap = std::map<boost::shared_ptr<computer_identifier>, RecoveryLoaderRecord>;

  boot_restore_impl();
  ~boot_restore_impl() override;

  void RecordBefore(const WorkspacePtr& workspace) override;
  void RecordComputers(const WorkspacePtr& workspace, const DiskIdentifierList& extraDisks) override;
  void SnapshotComputers(const WorkspacePtr& workspace, const ComputerIdentifierList& a,
                         const DiskIdentifierList& extraDisks, const ComputerIdentifierList& b) override;
  void RestoreAfter(const WorkspacePtr& workspace) override;
  void RestoreComputers(const WorkspacePtr& workspace, const ComputerIdentifierList& computers,
                        const PartitionIdPairList& pairs) override;

  // Counterpart lookups between the recorded and the current layout.
  boost::shared_ptr<partition_info> FindSourcePartition(const boost::shared_ptr<partition_info>& partition) const;
  boost::shared_ptr<disk_info> FindSourceDisk(const boost::shared_ptr<disk_info>& disk) const;
  boost::shared_ptr<partition_info> FindSourcePartitionAfter(const boost::shared_ptr<partition_info>& partition) const;
  bool HasSourcePartition(const boost::shared_ptr<partition_info>& partition) const;
  boost::shared_ptr<partition_info> FindPartitionBefore(const boost::shared_ptr<partition_info>& partition) const;
  boost::shared_ptr<partition_info> FindPartitionAfter(const boost::shared_ptr<partition_info>& partition) const;
  boost::shared_ptr<disk_info> FindDiskBefore(const boost::shared_ptr<disk_info>& disk) const;
  bool IsNewPartition(const boost::shared_ptr<partition_info>& partition) const;
  bool IsPartitionTracked(const boost::shared_ptr<partition_info>& partition) const;
  void RestoreBootabilityOfAllComputers();

  // Counterparts after the change.
  PartitionList FindPartitionsMadeFrom(const boost::shared_ptr<partition_info>& old) const;
  boost::shared_ptr<partition_info> ChooseCounterpart(const boost::shared_ptr<partition_info>& old,
                                                      const boost::shared_ptr<partition_info>& windowsPartition,
                                                      const boost::shared_ptr<disk_info>& windowsDisk) const;
  boost::shared_ptr<partition_info> FindCounterpartAfter(const boost::shared_ptr<partition_info>& old,
                                                         const boost::shared_ptr<partition_info>& windowsPartition,
                                                         const boost::shared_ptr<disk_info>& windowsDisk,
                                                         bool sameIdentity) const;

  // Offline hive edits of the restored Windows systems.
  void EditOfflineHives(const ComputerIdentifierList& computers);
  void EditOfflineHivesOfComputer(const boost::shared_ptr<computer_info>& computer);
  void EditSystemHive(const boost::shared_ptr<computer_info>& computer,
                      const boost::shared_ptr<computer_info>& sourceComputer, const DiskFilterPtr& filter,
                      const boost::shared_ptr<partition_info>& windowsPartition,
                      const boost::shared_ptr<disk_info>& windowsDisk,
                      const boost::shared_ptr<partition_info>& bootPartition, bool sameIdentity,
                      Fdisk::RegKey& systemHive);

  // MountedDevices records.
  void RewriteMountedDevices(const boost::shared_ptr<computer_info>& sourceComputer, const DiskFilterPtr& filter,
                             const boost::shared_ptr<partition_info>& windowsPartition,
                             const boost::shared_ptr<disk_info>& windowsDisk, bool sameIdentity,
                             Fdisk::RegKey& mountedDevices);
  void AddBootPartitionRecord(const boost::shared_ptr<computer_info>& sourceComputer,
                              const boost::shared_ptr<computer_info>& computer,
                              const boost::shared_ptr<partition_info>& bootPartition, Fdisk::RegKey& systemHive,
                              Fdisk::RegKey& mountedDevices);

  // Volume device instances.
  void RenameVolumeInstances(const boost::shared_ptr<computer_info>& computer, const DiskFilterPtr& filter,
                             const boost::shared_ptr<partition_info>& windowsPartition,
                             const boost::shared_ptr<disk_info>& windowsDisk, bool sameIdentity,
                             Fdisk::RegKey& classKey, ClassInstanceNumbers& numbers, Fdisk::RegKey& volumeKey);

  // Loader activation carry-over.
  void RecordLoaderActivations(const WorkspacePtr& workspace, bool onlyFlagged);
  Common::Error ReactivateLoader(const boost::shared_ptr<computer_info>& computer);

  BootRestorePasses& Passes() noexcept { return passes_; }
  void SetOfflineHiveEdits(bool edit) noexcept { editHives_ = edit; }
  void SetTraceSink(RestoreTraceSink sink) { trace_ = std::move(sink); }
  // To the sink when one is set, else to the engine's trace.
  void Trace(uint32_t level, const std::u16string& text, const Common::Error* error) const;

  const WorkspacePtr& RecordedLayout() const noexcept { return recordedLayout_; }
  const WorkspacePtr& CurrentLayout() const noexcept { return currentLayout_; }
  const PartitionIdPairList& PartitionIdPairs() const noexcept { return partitionIdPairs_; }
  const ActivationMap& RecordedActivations() const noexcept { return recordedActivations_; }
  std::set<uint16_t>& ExistingBootEntryNumbers() noexcept { return existingBootEntryNumbers_; }

 private:
  // The computers of the current layout the list names that are not
  // restore targets, in the walk's order.
  std::list<boost::shared_ptr<computer_info>> RestoredComputers(const ComputerIdentifierList& computers) const;
  void RestoreComputersBootability(const ComputerIdentifierList& computers);
  void RestoreLinuxOfTargetComputer(const boost::shared_ptr<computer_info>& recorded);

  WorkspacePtr recordedLayout_;
  WorkspacePtr currentLayout_;
  PartitionIdPairList partitionIdPairs_;
  ActivationMap recordedActivations_;
  std::set<uint16_t> existingBootEntryNumbers_;
  BootRestorePasses passes_;
  RestoreTraceSink trace_;
  bool editHives_ = true;
};

}  // namespace qir
