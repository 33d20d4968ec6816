#pragma once
// The firmware's Boot#### entries after a layout change: those that named a
// deleted partition leave BootOrder (only entries that existed before the
// restore began), those that named a moved one are rewritten to its new
// place, or leave BootOrder when their loader file is gone. Only the local
// computer's partitions are looked at: the variables are its own.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "boot/restore/boot_restore.h"
#include "common/error.h"

namespace qir {

namespace UefiEntryCodes {
constexpr uint32_t kFileSystemMissing = 0x39000E;
constexpr uint32_t kNotUpdated = 0x390016;
}  // namespace UefiEntryCodes

// Installs the two passes for the restorers made from now on. They act only
// on a machine folder's variables (a probe root): the running machine's own
// are never written here.
void InstallFirmwareEntryPasses() noexcept;

Common::Error RecordBootEntryNumbers(boot_restore_impl& restorer);
Common::Error UpdateBootEntriesOfChangedPartitions(boot_restore_impl& restorer);
Common::Error RemoveBootEntriesOfDeletedPartition(boot_restore_impl& restorer,
                                                  const boost::shared_ptr<partition_info>& old);
Common::Error RetargetBootEntriesOfChangedPartition(boot_restore_impl& restorer,
                                                    const boost::shared_ptr<partition_info>& partition);

}  // namespace qir
