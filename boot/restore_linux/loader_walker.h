#pragma once
// The two walks of the Linux restore over the dispatched view: the GRUB
// activator finds every GRUB, GRUB 2 or ELILO through the old naming of the
// restored places, re-activates it on the new ones and repoints its boot
// entries; the OS activator only collects the loaders installed now and the
// partitions the operating-system enumeration may consider. Both share one
// traversal and one choice of the disks and partitions to try.
#include <list>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_loader.h"
#include "boot/restore_linux/disk_numbers.h"
#include "boot/workspace/partition_set.h"
#include "boot/workspace/workspace_model.h"

class i_dir;

namespace Fdisk {
class SimpleDisk;
}

namespace RestoreAnywhere {

class LayoutCorrespondence;
class PartitionMapping;

constexpr uint32_t kEspNotMounted = 0x1D033C;
constexpr uint32_t kEspNoEfiDirectory = 0x1D033D;

class DiskSubsystemVisitor {
 public:
  virtual ~DiskSubsystemVisitor() = default;
  // True: walk its disks.
  virtual bool VisitComputer(const boost::shared_ptr<qir::computer_info>& computer) = 0;
  // True: walk its partitions.
  virtual bool VisitDisk(const boost::shared_ptr<qir::computer_info>& computer,
                         const boost::shared_ptr<qir::disk_info>& disk) = 0;
  virtual void VisitPartition(const boost::shared_ptr<qir::computer_info>& computer,
                              const boost::shared_ptr<qir::disk_info>& disk,
                              const boost::shared_ptr<qir::partition_info>& partition) = 0;
};

// BIOS firmware: the disk of BIOS number 0x80 first, then the others;
// otherwise every disk in iteration order. `firmware` none: what the
// machine has.
void WalkComputer(const boost::shared_ptr<qir::computer_info>& computer, DiskSubsystemVisitor& walker,
                  const FirmwareTypeQuery& firmware = FirmwareTypeQuery());

class LoaderWalker : public DiskSubsystemVisitor {
 public:
  // Both outlive the walker; `firmware` goes on to the boot-entry fix-up.
  LoaderWalker(const LayoutCorrespondence& correspondence, const PartitionMapping& mapping,
               const FirmwareTypeQuery& firmware = FirmwareTypeQuery())
      : correspondence_(correspondence), mapping_(mapping), firmware_(firmware) {}
  bool VisitComputer(const boost::shared_ptr<qir::computer_info>& computer) override;
  bool VisitDisk(const boost::shared_ptr<qir::computer_info>& computer,
                 const boost::shared_ptr<qir::disk_info>& disk) override;
  void VisitPartition(const boost::shared_ptr<qir::computer_info>& computer,
                      const boost::shared_ptr<qir::disk_info>& disk,
                      const boost::shared_ptr<qir::partition_info>& partition) override;

  virtual void ActivateOnDisk(const boost::shared_ptr<qir::disk_info>& disk);
  virtual void ActivateOnPartition(const boost::shared_ptr<qir::disk_info>& disk,
                                   const boost::shared_ptr<qir::partition_info>& partition);
  virtual void ScanEfiDirectory(const boost::shared_ptr<qir::disk_info>& disk,
                                const boost::shared_ptr<qir::partition_info>& partition, i_dir& efi);
  virtual void TryUefiLoader(const boost::shared_ptr<qir::disk_info>& disk,
                             const boost::shared_ptr<qir::partition_info>& esp, i_dir& directory) = 0;
  virtual void TryBiosLoader(const boost::shared_ptr<qir::disk_info>& disk,
                             const boost::shared_ptr<Fdisk::SimpleDisk>& device) = 0;

 protected:
  const LayoutCorrespondence& Correspondence() const { return correspondence_; }
  const PartitionMapping& Mapping() const { return mapping_; }
  const FirmwareTypeQuery& Firmware() const { return firmware_; }

 private:
  const LayoutCorrespondence& correspondence_;
  const PartitionMapping& mapping_;
  FirmwareTypeQuery firmware_;
};

// Re-activates what was active before and repoints its boot entries.
class GrubActivator : public LoaderWalker {
 public:
  using LoaderWalker::LoaderWalker;
  void TryUefiLoader(const boost::shared_ptr<qir::disk_info>& disk, const boost::shared_ptr<qir::partition_info>& esp,
                     i_dir& directory) override;
  void TryBiosLoader(const boost::shared_ptr<qir::disk_info>& disk,
                     const boost::shared_ptr<Fdisk::SimpleDisk>& device) override;
};

// Changes nothing: collects the loaders installed now, in the order found,
// and the partitions of interest.
class OSActivator : public LoaderWalker {
 public:
  OSActivator(const LayoutCorrespondence& correspondence, const PartitionMapping& mapping,
              const FirmwareTypeQuery& firmware = FirmwareTypeQuery());
  ~OSActivator() override;
  bool VisitDisk(const boost::shared_ptr<qir::computer_info>& computer,
                 const boost::shared_ptr<qir::disk_info>& disk) override;
  void ActivateOnPartition(const boost::shared_ptr<qir::disk_info>& disk,
                           const boost::shared_ptr<qir::partition_info>& partition) override;
  void TryUefiLoader(const boost::shared_ptr<qir::disk_info>& disk, const boost::shared_ptr<qir::partition_info>& esp,
                     i_dir& directory) override;
  void TryBiosLoader(const boost::shared_ptr<qir::disk_info>& disk,
                     const boost::shared_ptr<Fdisk::SimpleDisk>& device) override;

  const std::list<boost::shared_ptr<qir::GrubLoader>>& Loaders() const { return loaders_; }
  const boost::shared_ptr<qir::PartitionSet>& Partitions() const { return partitions_; }

 private:
  std::list<boost::shared_ptr<qir::GrubLoader>> loaders_;
  boost::shared_ptr<qir::PartitionSet> partitions_;
};

}  // namespace RestoreAnywhere
