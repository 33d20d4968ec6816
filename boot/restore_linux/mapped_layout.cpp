/*
 * Answers GRUB's questions about a restored disk by taking a detour over the old machine. A new
 * disk is mapped to the old disk whose place it took, the question is asked there by sector,
 * partition number, BIOS number or Linux name, and the partition or disk found is mapped forward
 * to the new one. The lookups that return pointers give null when either mapping has no
 * counterpart, while the Linux name lookup returns an error. The layout keeps no state of its own
 * beyond what the factory function passes in.
 */
#include "boot/restore_linux/mapped_layout.h"

#include "boot/grub/grub_messages.h"
#include "boot/restore_linux/linux_restore.h"
#include "boot/workspace/workspace_lookups.h"
#include "common/message_table.h"

namespace RestoreAnywhere {
namespace {

constexpr uint32_t kMappedNoMachine = 0x600001;
// This drive number stands for the disk the layout was made for, so it is answered without the
// correspondence and works even for a disk that replaced no old one.
constexpr uint8_t kOwnDrive = 0xFF;

class MappedLayout : public qir::GrubLayout {
 public:
  MappedLayout(const LayoutCorrespondence& correspondence, const boost::shared_ptr<qir::disk_info>& disk,
               Fdisk::SimpleDisk* device)
      : correspondence_(correspondence), disk_(disk), device_(device) {}

  Fdisk::SimpleDisk* GetDevice() const override { return device_; }
  boost::shared_ptr<qir::disk_info> GetDisk() const override { return disk_; }
  boost::shared_ptr<qir::partition_info> GetBiosBootPartition() const override { return nullptr; }

  boost::shared_ptr<qir::disk_info> GetDiskByBiosNumber(uint8_t drive) const override {
    if (drive == kOwnDrive) return disk_;
    const boost::shared_ptr<qir::disk_info> old = correspondence_.MapDiskToOld(disk_);
    if (!old) return nullptr;
    const boost::shared_ptr<qir::computer_info> computer = old->get_computer();
    // BIOS numbers repeat from machine to machine, so the search is given the identifier of the
    // machine the old disk belonged to, or null if that disk has no machine.
    return correspondence_.FindNewDiskOfOldBiosNumber(drive, computer ? computer->get_identifier() : nullptr);
  }

  boost::shared_ptr<qir::partition_info> GetPartitionAtSector(const boost::shared_ptr<qir::disk_info>& disk,
                                                              uint64_t sector) const override {
    const boost::shared_ptr<qir::disk_info> old = correspondence_.MapDiskToOld(disk);
    if (!old) return nullptr;
    // The sector is looked up in the old disk's partitioning, because the new partition may start
    // elsewhere.
    const boost::shared_ptr<qir::partition_info> found = old->find_partition_containing(sector);
    return found ? correspondence_.MapPartitionToNew(found) : nullptr;
  }

  boost::shared_ptr<qir::partition_info> GetPartitionByGrubNumber(const boost::shared_ptr<qir::disk_info>& disk,
                                                                  uint32_t number) const override {
    const boost::shared_ptr<qir::disk_info> old = correspondence_.MapDiskToOld(disk);
    if (!old) return nullptr;
    // GRUB's number here counts from 0 and the old disk's partitions from 1, so number 0 asks for
    // partition 1 and number 4 for partition 5.
    const boost::shared_ptr<qir::partition_info> found = old->find_partition_by_number(0, number + 1);
    return found ? correspondence_.MapPartitionToNew(found) : nullptr;
  }

  boost::shared_ptr<qir::disk_info> GetPartitionDisk(
      const boost::shared_ptr<qir::partition_info>& partition) const override {
    return partition ? partition->get_disk() : nullptr;
  }

  Common::Error FindPartitionByLinuxName(const std::string& name,
                                         boost::shared_ptr<qir::partition_info>& out) const override {
    const boost::shared_ptr<qir::disk_info> old = correspondence_.MapDiskToOld(disk_);
    if (!old) return Common::Error(COMMON_LINE_TAG, kMappedLayoutReplacedDisk);
    const boost::shared_ptr<qir::computer_info> computer = old->get_computer();
    if (!computer) return Common::Error(COMMON_LINE_TAG, kMappedNoMachine, Common::Msg(qir::GrubMessages::kNoMachine));
    boost::shared_ptr<qir::partition_info> found;
    const Common::Error searched =
        qir::FindPartitionByLinuxName(qir::DiskScope{computer, old->get_container()}, name, found);
    // A default-constructed error carries the success code, so any other code is a failure of the
    // search itself and goes to the caller unchanged. A search that succeeds but finds nothing is
    // handled next.
    if (searched.Code() != Common::Error().Code()) return searched;
    if (!found) return Common::Error(COMMON_LINE_TAG, kMappedLayoutNoPartition);
    const boost::shared_ptr<qir::partition_info> mapped = correspondence_.MapPartitionToNew(found);
    if (!mapped) return Common::Error(COMMON_LINE_TAG, kMappedLayoutNoPartition);
    // Written only on success; on each error return above, the caller's pointer keeps its value.
    out = mapped;
    return Common::Error();
  }

 private:
  // Held by reference, so the layout must not be used after the correspondence is gone.
  const LayoutCorrespondence& correspondence_;
  boost::shared_ptr<qir::disk_info> disk_;
  Fdisk::SimpleDisk* device_;
};

}  // namespace

boost::shared_ptr<qir::GrubLayout> CreateMappedLayout(const LayoutCorrespondence& correspondence,
                                                      const boost::shared_ptr<qir::disk_info>& disk,
                                                      Fdisk::SimpleDisk* device) {
  return boost::shared_ptr<qir::GrubLayout>(new MappedLayout(correspondence, disk, device));
}

}  // namespace RestoreAnywhere
