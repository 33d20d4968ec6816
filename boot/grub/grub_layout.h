#pragma once
// Where the pieces of a GRUB installation on a BIOS machine are looked for,
// starting from the disk whose first sector holds GRUB's first stage: the
// disk of a BIOS drive number, the partition of a GRUB number or holding a
// sector, the partition of a Linux name, and the GPT BIOS boot partition.
#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace Fdisk {
class SimpleDisk;
}

namespace qir {

class GrubLayout : public boost::enable_shared_from_this<GrubLayout> {
 public:
  virtual ~GrubLayout() = default;
  // Not owning; null when the layout holds no device.
  virtual Fdisk::SimpleDisk* GetDevice() const = 0;
  virtual boost::shared_ptr<disk_info> GetDisk() const = 0;
  virtual boost::shared_ptr<partition_info> GetBiosBootPartition() const = 0;
  // The disks handed out route sector I/O through their partitions.
  virtual boost::shared_ptr<disk_info> GetDiskByBiosNumber(uint8_t drive) const = 0;
  virtual boost::shared_ptr<partition_info> GetPartitionAtSector(const boost::shared_ptr<disk_info>& disk,
                                                                 uint64_t sector) const = 0;
  // GRUB counts partitions from 0.
  virtual boost::shared_ptr<partition_info> GetPartitionByGrubNumber(const boost::shared_ptr<disk_info>& disk,
                                                                     uint32_t number) const = 0;
  virtual boost::shared_ptr<disk_info> GetPartitionDisk(const boost::shared_ptr<partition_info>& partition) const = 0;
  virtual Common::Error FindPartitionByLinuxName(const std::string& name,
                                                 boost::shared_ptr<partition_info>& out) const = 0;
};

boost::shared_ptr<GrubLayout> CreateRegularGrubLayout(const boost::shared_ptr<disk_info>& disk,
                                                      const boost::shared_ptr<Fdisk::SimpleDisk>& device);
boost::shared_ptr<GrubLayout> CreateBiosGptGrubLayout(const boost::shared_ptr<disk_info>& disk,
                                                      const boost::shared_ptr<Fdisk::SimpleDisk>& device,
                                                      const boost::shared_ptr<partition_info>& biosBoot);

}  // namespace qir
