/*
 * Turns what GRUB stores, such as a BIOS drive byte, a partition number or a sector, into disk and
 * partition objects, starting from one disk. Disks found by drive number or through a partition
 * are wrapped by CreatePartitionedIODiskInfo, while GetDisk hands back the starting disk as it was
 * given. The GPT variant differs only in the BIOS boot partition it reports. A failed lookup shows
 * as a null pointer, except for the Linux name lookup, which returns an error.
 */
#include "boot/grub/grub_layout.h"

#include "boot/grub/grub_device_names.h"
#include "boot/grub/grub_files.h"
#include "boot/workspace/workspace_lookups.h"
#include "boot/workspace/workspace_wrappers.h"
#include "boot/grub/grub_messages.h"
#include "common/line_tag.h"
#include "common/message_table.h"

namespace qir {
namespace {

constexpr uint32_t kNoMachineCode = 0x600001;

class RegularGrubLayout : public GrubLayout {
 public:
  RegularGrubLayout(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<Fdisk::SimpleDisk>& device)
      : disk_(disk), device_(device) {}
  Fdisk::SimpleDisk* GetDevice() const override { return device_.get(); }
  boost::shared_ptr<disk_info> GetDisk() const override { return disk_; }
  boost::shared_ptr<partition_info> GetBiosBootPartition() const override { return {}; }

  boost::shared_ptr<disk_info> GetDiskByBiosNumber(uint8_t drive) const override {
    boost::shared_ptr<disk_info> candidate;
    // Both the booted-drive byte and the disk's own number are answered without a search: for a
    // disk numbered 0x81, 0xFF and 0x81 give that disk, while 0x80 goes to the machine's other
    // disks.
    if (drive == kGrubBootedDrive || uint32_t(drive) == disk_->get_bios_number()) {
      candidate = disk_;
    } else {
      const boost::shared_ptr<computer_info> computer = disk_->get_computer();
      // An error drops whatever the search left in candidate, so callers can judge by the pointer
      // alone.
      if (computer && FindDiskByBiosNumber(DiskScope{computer, disk_->get_container()}, drive, candidate).Code() != 0)
        candidate.reset();
    }
    return candidate ? CreatePartitionedIODiskInfo(candidate) : candidate;
  }

  boost::shared_ptr<partition_info> GetPartitionAtSector(const boost::shared_ptr<disk_info>& disk,
                                                         uint64_t sector) const override {
    if (!disk) return {};
    // A partition covering the sector wins; the volume search runs only when there is none, and
    // its error code is ignored because the pointer tells the outcome.
    boost::shared_ptr<partition_info> found = disk->find_partition_containing(sector);
    if (found) return found;
    (void)FindVolumeByDiskSector(disk, sector, found);
    return found;
  }

  boost::shared_ptr<partition_info> GetPartitionByGrubNumber(const boost::shared_ptr<disk_info>& disk,
                                                             uint32_t number) const override {
    // The lookup counts from 1, so GRUB's partition 0 asks for number 1.
    return disk ? disk->find_partition_by_number(0, number + 1) : nullptr;
  }

  boost::shared_ptr<disk_info> GetPartitionDisk(const boost::shared_ptr<partition_info>& partition) const override {
    const boost::shared_ptr<disk_info> disk = partition ? partition->get_disk() : nullptr;
    return disk ? CreatePartitionedIODiskInfo(disk) : disk;
  }

  Common::Error FindPartitionByLinuxName(const std::string& name,
                                         boost::shared_ptr<partition_info>& out) const override {
    const boost::shared_ptr<computer_info> computer = disk_->get_computer();
    if (!computer) return Common::Error(COMMON_LINE_TAG, kNoMachineCode, Common::Msg(GrubMessages::kNoMachine));
    // The qualifier is needed: inside the class the plain name finds this member, which hides the
    // namespace function taking a scope.
    return qir::FindPartitionByLinuxName(DiskScope{computer, disk_->get_container()}, name, out);
  }

 private:
  boost::shared_ptr<disk_info> disk_;
  boost::shared_ptr<Fdisk::SimpleDisk> device_;
};

class BiosGptGrubLayout : public RegularGrubLayout {
 public:
  BiosGptGrubLayout(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<Fdisk::SimpleDisk>& device,
                    const boost::shared_ptr<partition_info>& biosBoot)
      : RegularGrubLayout(disk, device), biosBoot_(biosBoot) {}
  boost::shared_ptr<partition_info> GetBiosBootPartition() const override { return biosBoot_; }

 private:
  boost::shared_ptr<partition_info> biosBoot_;
};

}  // namespace

boost::shared_ptr<GrubLayout> CreateRegularGrubLayout(const boost::shared_ptr<disk_info>& disk,
                                                      const boost::shared_ptr<Fdisk::SimpleDisk>& device) {
  return boost::shared_ptr<GrubLayout>(new RegularGrubLayout(disk, device));
}

boost::shared_ptr<GrubLayout> CreateBiosGptGrubLayout(const boost::shared_ptr<disk_info>& disk,
                                                      const boost::shared_ptr<Fdisk::SimpleDisk>& device,
                                                      const boost::shared_ptr<partition_info>& biosBoot) {
  return boost::shared_ptr<GrubLayout>(new BiosGptGrubLayout(disk, device, biosBoot));
}

}  // namespace qir
