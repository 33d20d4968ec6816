#pragma once
// A Windows system that moved from an MBR disk onto a GPT disk starts
// through UEFI from then on: every EFI system partition of its new disk
// gets the installation's boot manager files, the fallback loader, the BIOS
// installation's store and a firmware entry, and the store's entries are
// pointed at the new layout.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "boot/restore/boot_restore.h"
#include "boot/restore/esp_fixer_base.h"
#include "common/error.h"

class rio_dir;

namespace qir {

namespace UefiRestoreCodes {
constexpr uint32_t kPartitionUnusable = 0x39000A;
constexpr uint32_t kDirectoryMissing = 0x39000E;
constexpr uint32_t kStoreMissing = 0x390013;
constexpr uint32_t kFilesNotInstalled = 0x390015;
}  // namespace UefiRestoreCodes

// Only the walks are reported: what one ESP's repair answers is dropped.
Common::Error RestoreUefiBootability(boot_restore_impl& restorer,
                                     const boost::shared_ptr<partition_info>& systemPartition);
Common::Error RestoreUefiBootabilityOfPartition(boot_restore_impl& restorer, const boost::shared_ptr<partition_info>& esp,
                                                const boost::shared_ptr<partition_info>& systemPartition);
// `efi` is the ESP's "EFI" directory. Nothing is written when the ESP's
// boot manager is as new as the installation's. With `fix` a store copied
// from the installation is fixed by it before it takes its name (see
// InstallFixedStore).
Common::Error InstallUefiBootFiles(boot_restore_impl& restorer, const boost::shared_ptr<partition_info>& esp,
                                   rio_dir& efi, const boost::shared_ptr<partition_info>& systemPartition,
                                   const StoreCopyFix& fix = {});

}  // namespace qir
