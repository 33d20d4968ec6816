#include "engine/platform/bios_disk_extension.h"

#include "common/endian.h"

namespace Fdisk {

BiosDriveRecord DecodeBiosExtendedBlock(const BiosExtendedBlock& block) {
  return BiosDriveRecord{Common::GetLE64(block.data() + 19), Common::GetLE16(block.data() + 27)};
}

void OwnedBiosExtension::SetExtendedBlock(const BiosExtendedBlock& block) {
  extendedBlock_ = block;
  decoded_ = DecodeBiosExtendedBlock(block);
  drive = &decoded_;
}

void OwnedBiosExtension::ClearBlocks() {
  extendedBlock_.reset();
  deviceBlock_.reset();
  drive = nullptr;
  biosApplied = 0;
}

}  // namespace Fdisk
