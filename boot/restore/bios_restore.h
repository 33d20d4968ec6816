#pragma once
// A Windows system that moved from a GPT disk onto an MBR disk starts
// through the BIOS from then on: the disk gets MBR boot code where it has
// none, and its active FAT or NTFS partition the installation's BIOS boot
// manager, the store and, on NTFS, boot code that loads the manager; the
// store's entries are pointed at the new layout.
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/restore/boot_restore.h"
#include "boot/restore/esp_fixer_base.h"
#include "common/error.h"

class rio_dir;

namespace qir {

namespace BiosRestoreCodes {
constexpr uint32_t kNoWindows = 0x390008;
constexpr uint32_t kPartitionUnusable = 0x39000A;
constexpr uint32_t kDirectoryMissing = 0x39000E;
constexpr uint32_t kBootCode = 0x390011;
constexpr uint32_t kStoreMissing = 0x390013;
constexpr uint32_t kFilesNotInstalled = 0x390015;
}  // namespace BiosRestoreCodes

// Bytes 0-425 of the MBR program written where sector 0 holds none.
constexpr uint32_t kMbrCodeBytes = 426;
// The NTFS boot code, and its first bytes the old boot sector keeps.
constexpr uint32_t kNtfsBootCodeBytes = 4037;
constexpr uint32_t kKeptParameterFirst = 3;
constexpr uint32_t kKeptParameterEnd = 84;
// Room mkntfs leaves for the boot code at the volume's start.
constexpr uint32_t kNtfsBootAreaBytes = 8192;

// The sector-0 program the repair takes its first 426 bytes from.
std::vector<uint8_t> BiosRepairMbrCode();
// The NTFS boot code, kNtfsBootCodeBytes long.
std::vector<uint8_t> BiosRepairNtfsBootCode();

Common::Error RestoreBiosBootability(boot_restore_impl& restorer,
                                     const boost::shared_ptr<partition_info>& systemPartition);
Common::Error RestoreBiosBootabilityOfPartition(boot_restore_impl& restorer,
                                                const boost::shared_ptr<partition_info>& activePartition,
                                                const boost::shared_ptr<partition_info>& systemPartition);
// With `fix` a store copied from the installation is fixed by it before
// it takes its name (see InstallFixedStore).
Common::Error InstallBiosBootFiles(boot_restore_impl& restorer, rio_dir& root,
                                   const boost::shared_ptr<partition_info>& systemPartition,
                                   const StoreCopyFix& fix = {});

}  // namespace qir
