#pragma once
// The BIOS side of a platform disk: the drive record the BIOS reported for
// it, if any, and whether its size has been applied to the disk's geometry.
#include <array>
#include <cstdint>
#include <optional>

#include "engine/platform/disk_properties.h"

namespace Fdisk {

struct BiosDriveRecord {
  uint64_t totalSectors;
  uint16_t bytesPerSector;
};

// A disk geometry as the platform keeps it.
using DiskGeometryRecord = AdvancedLocus;

// The firmware's two data blocks of a drive, as the BIOS drive table carries
// them: 33 bytes of extended drive parameters and a 16-byte device record.
using BiosExtendedBlock = std::array<uint8_t, 33>;
using BiosDeviceBlock = std::array<uint8_t, 16>;

// The sector count (u64 at byte 19) and bytes per sector (u16 at byte 27) of
// an extended block.
BiosDriveRecord DecodeBiosExtendedBlock(const BiosExtendedBlock& block);

struct BiosDiskExtension {
  const BiosDriveRecord* drive = nullptr;  // not owned; null without a BIOS record
  uint8_t biosApplied = 0;

  // Grows the geometry to the BIOS total when that is larger; false when the
  // geometry has no sectors per track.
  bool ApplyBiosSize(DiskGeometryRecord& geometry, uint32_t sectorSize);
};

// The BIOS side a Linux disk owns: copies of the blocks the firmware gave
// for it, the decoded first block and the check's state.
class OwnedBiosExtension : public BiosDiskExtension {
 public:
  OwnedBiosExtension() = default;
  OwnedBiosExtension(const OwnedBiosExtension&) = delete;
  OwnedBiosExtension& operator=(const OwnedBiosExtension&) = delete;

  void SetExtendedBlock(const BiosExtendedBlock& block);
  void SetDeviceBlock(const BiosDeviceBlock& block) { deviceBlock_ = block; }
  // Forgets both blocks.
  void ClearBlocks();
  const std::optional<BiosExtendedBlock>& GetExtendedBlock() const noexcept { return extendedBlock_; }
  const std::optional<BiosDeviceBlock>& GetDeviceBlock() const noexcept { return deviceBlock_; }

 private:
  std::optional<BiosExtendedBlock> extendedBlock_;
  std::optional<BiosDeviceBlock> deviceBlock_;
  BiosDriveRecord decoded_{0, 0};
};

}  // namespace Fdisk
