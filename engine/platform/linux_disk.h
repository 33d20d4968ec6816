#pragma once
// A block device of the local Linux machine as a platform disk: its
// properties, its sector device and its BIOS side.
#include <cstdint>
#include <set>

#include "engine/platform/bios_disk_extension.h"
#include "engine/platform/linux_disk_list.h"
#include "engine/platform/platform_disk.h"

namespace Fdisk {

namespace LinuxDiskCodes {
constexpr uint32_t kRereadNotFound = 0x10C805;
constexpr uint32_t kRereadNotFoundMessage = 3338;
}  // namespace LinuxDiskCodes

class DiskLinux : public Platform::Disk, public OwnedBiosExtension {
 public:
  // Checksums of sector 0 that more than one disk of the machine has; such
  // a disk gets no BIOS position, which would only be a guess.
  using Checksums = std::set<uint32_t>;

  explicit DiskLinux(const LinuxDiskEntry& entry, const Checksums& ambiguous = Checksums());

  bool IsRemoved() const override;
  bool IsOnline() const override { return true; }
  WeakObject<SimpleDisk> GetSimpleDisk() override { return device_; }
  Common::Error RereadPartitionTable() override;
  Common::Error Reread() override { return RereadPartitionTable(); }

  uint32_t GetMajor() const noexcept { return major_; }
  uint32_t GetMinor() const noexcept { return minor_; }
  uint32_t GetFirstSectorChecksum() const noexcept { return checksum_; }

 private:
  bool FindDevice(DeviceId& device) const;

  WiseObject<SimpleDisk> device_;
  uint32_t major_;
  uint32_t minor_;
  uint32_t checksum_;
};

}  // namespace Fdisk
