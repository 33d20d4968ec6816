#pragma once
// The firmware's names of the disks on both sides of a restore: a BIOS
// number per disk (invalid ones repaired, per computer) and, on UEFI
// machines, the hard-drive node parameters of each disk's partitions.
#include <cstdint>
#include <functional>
#include <map>

#include <boost/shared_ptr.hpp>

#include "boot/restore_linux/grub_locations.h"
#include "boot/workspace/workspace_model.h"

namespace RestoreAnywhere {

constexpr uint32_t kFirmwareBios = 0;
constexpr uint32_t kFirmwareUefi = 1;
constexpr uint32_t kErrNoDiskOrComputer = 0x1D033B;
constexpr uint32_t kErrBiosNumber = 0x1D01F4;

// New partition of the restored system -> the source partition it came from,
// in the caller's order.
using PartitionCorrespondence =
    std::vector<std::pair<boost::shared_ptr<qir::partition_info>, boost::shared_ptr<qir::partition_info>>>;

// The computer record does not say its firmware; the restore does.
using FirmwareTypeQuery = std::function<uint32_t(const qir::computer_info&)>;

class DiskNumbersMapper {
 public:
  virtual ~DiskNumbersMapper() = default;
  // 0 for a disk not registered; `replaced` is then left alone.
  virtual uint32_t GetBiosNumber(const boost::shared_ptr<qir::disk_info>& disk, bool* replaced) const = 0;
  virtual UefiParameterSetPtr GetUefiLocationParameters(const boost::shared_ptr<qir::disk_info>& disk) const = 0;
  virtual uint32_t GetFirmwareType(const qir::computer_info& computer) const = 0;
};

boost::shared_ptr<DiskNumbersMapper> CreateDiskNumbersMapper(const PartitionCorrespondence& mapping,
                                                             FirmwareTypeQuery firmware);

}  // namespace RestoreAnywhere
