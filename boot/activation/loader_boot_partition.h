#pragma once
// From a computer to its installed loader area: the first BIOS disk's loader
// record names the disk and the sector of the loader's boot sector, which
// lies inside the loader's boot partition.
#include <cstdint>
#include <functional>

#include <boost/shared_ptr.hpp>

#include "boot/activation/loader_directory.h"
#include "boot/workspace/workspace_model.h"
#include "engine/platform/simple_disk.h"

namespace LoaderActivator {

// The computer's disk with a BIOS drive number; null when it has none.
using BiosDiskLookup =
    std::function<boost::shared_ptr<qir::disk_info>(const boost::shared_ptr<qir::computer_info>&, uint32_t)>;
// The lookup by the disks' own BIOS numbers.
boost::shared_ptr<qir::disk_info> DiskByBiosNumber(const boost::shared_ptr<qir::computer_info>& computer,
                                                   uint32_t number);

// Disk 0x80; throws "Disk with BIOS number 128 not found".
boost::shared_ptr<qir::disk_info> FindBiosBootDisk(const boost::shared_ptr<qir::computer_info>& computer,
                                                   const BiosDiskLookup& lookup = DiskByBiosNumber);

// The partition holding the loader's boot sector, the first sector of its
// volume and the boot sector's place in it; throws the activation's errors.
boost::shared_ptr<qir::partition_info> FindLoaderBootPartition(const boost::shared_ptr<qir::computer_info>& computer,
                                                               uint32_t& firstSector, uint32_t& offset,
                                                               const BiosDiskLookup& lookup = DiskByBiosNumber);

// Sectors [first, first + count) of a disk as a device of their own; one
// made for looking refuses every write.
class PartitionWindow : public Fdisk::SimpleDisk {
 public:
  PartitionWindow(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t first, uint64_t count, bool writable);
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  Fdisk::SectorOrigin GetOrigin() const noexcept override;

 private:
  boost::shared_ptr<Fdisk::SimpleDisk> disk_;
  uint64_t first_;
  uint64_t count_;
  bool writable_;
};

// The loader directory of the computer's installed loader; an object even
// when there is none, answering every call with the reason.
LoaderDirImpl* CreateLoaderDir(const boost::shared_ptr<qir::computer_info>& computer,
                               const BiosDiskLookup& lookup = DiskByBiosNumber, bool writable = true);

}  // namespace LoaderActivator
