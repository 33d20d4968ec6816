#pragma once
// A FAT or NTFS file system known only by its boot sector, as a partition
// of the workspace model: it answers the layout figures the sector holds
// and a neutral value to everything else.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace qir {

namespace WorkspaceCodes {
constexpr uint32_t kInvalidBootSector = 0x600001;
}  // namespace WorkspaceCodes

// 0x600001 "Invalid bootsector".
Common::Error InvalidBootSectorError(uint64_t lineTag);
// 0x600000 "Unsupported".
Common::Error UnsupportedError(uint64_t lineTag);

// `size` a non-zero multiple of 512 ending the first sector with 0xAA55 at
// 510; `fsKind` 13 (FAT16), 14 (FAT32) or 10 (NTFS) takes the figures, any
// other kind is kept with all of them 0. `view` is null unless this
// succeeds.
Common::Error CreateBootSectorPartitionInfo(const uint8_t* sector, uint32_t size, uint32_t fsKind,
                                            boost::shared_ptr<partition_info>& view);
// The disk's sector at `sector`, read and viewed as above.
Common::Error ReadBootSectorPartitionInfo(const disk_info& disk, uint64_t sector, uint32_t fsKind,
                                          boost::shared_ptr<partition_info>& view);

}  // namespace qir
