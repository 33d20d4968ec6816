#pragma once
// The machine's whole disks as the device table lists them, each with a
// geometry guessed from its partition table, and the sector device through
// which every sector of a Linux disk moves.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "engine/platform/linux_volume_info.h"
#include "engine/platform/simple_disk.h"
#include "hostlibs/hallorn/hallorn.h"

namespace Fdisk {

namespace LinuxCodes {
// A device that the table no longer (or never) listed.
constexpr uint32_t kLegacyIo = 0x100406;
}  // namespace LinuxCodes

// The geometry implied by the four partition entries of a sector 0; false
// when no entry has a type or the entries disagree.
bool GuessGeometry(const uint8_t* sector0, uint64_t lastSector, Locus& locus);

// The device table, read first when no one has read it yet; null when it
// cannot be.
DeviceTable* DeviceTableOrBuild();

// DeviceId::Transfer, through the read cache of the refresh running on
// this thread when there is one; such a refresh reads under the disk's
// shared lock.
Common::Error TransferThroughCache(const DeviceId& device, DiskOp op, uint64_t first, void* buffer, uint64_t count);

// The device table's change stamp of the image file that keeps the
// device's sectors; 0 when it cannot tell (a block device, memory, a file
// the table does not serve), and while a change holds writes back or
// stages sectors in memory, which the file does not show.
uint64_t SourceStampOf(const SimpleDisk& device);

class LinuxDiskEntry {
 public:
  // Throws when the information object or one of its properties cannot be
  // made; the list then leaves the device out.
  explicit LinuxDiskEntry(const DeviceId& device);
  LinuxDiskEntry(const LinuxDiskEntry&) = delete;
  LinuxDiskEntry& operator=(const LinuxDiskEntry&) = delete;

  uint32_t GetMajor() const noexcept { return identity_.Major; }
  uint32_t GetMinor() const noexcept { return identity_.Minor; }
  const std::string& GetDevName() const noexcept { return identity_.DevName; }
  std::string GetModel() const { return identity_.Model; }
  uint32_t GetInterfaceType() const noexcept { return identity_.InterfaceType; }
  uint32_t GetBus() const noexcept { return identity_.Bus; }
  uint32_t GetHost() const noexcept { return identity_.Host; }
  uint32_t GetTarget() const noexcept { return identity_.Target; }
  bool IsRemovable() const noexcept { return identity_.IsRemovable; }
  uint32_t GetSectorSize() const noexcept { return identity_.SectorSize; }
  uint64_t GetMaxAbsSector() const noexcept { return identity_.LastSector; }
  const Locus& GetMaxLocus() const noexcept { return maxLocus_; }
  const DeviceId& GetIdentity() const noexcept { return identity_; }
  const VolumeInfoLinux::Info& GetInfo() const noexcept { return *info_; }

 private:
  DeviceId identity_;
  std::unique_ptr<VolumeInfoLinux::Info> info_;
  Locus maxLocus_;
};

// In ascending table index; owns its entries.
class LinuxDiskList : public std::list<std::unique_ptr<LinuxDiskEntry>> {
 public:
  // Builds the table first when there is none; an empty list when that fails.
  LinuxDiskList();
};

// Opens the node read-only and reads up to 512 bytes: false when it cannot
// be opened or yields nothing (an empty drive).
bool IsDeviceReadable(const LinuxDiskEntry& entry);

class LinuxSimpleDisk : public SimpleDisk {
 public:
  struct Geometry {
    Locus maxLocus;
    uint64_t lastSector;
  };

  // Never fails: a name the table does not know makes every IoOp fail.
  LinuxSimpleDisk(const std::string& deviceName, uint32_t sectorSize, const Geometry& geometry);

  // Looks the device up again for every request.
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  // The node's device number, or the image file's device and inode, as the
  // node or file was when the device was made: what names the disk to a
  // later process. Its own address when the node could not be examined.
  SectorOrigin GetOrigin() const noexcept override;
  // Cleared in place by the device table where the image or device can.
  Common::Error ZeroSectors(uint64_t first, uint64_t count) override;

  uint32_t GetIndex() const noexcept { return index_; }

 private:
  uint32_t index_;
  SectorOrigin origin_;
  bool originKnown_ = false;
};

}  // namespace Fdisk
