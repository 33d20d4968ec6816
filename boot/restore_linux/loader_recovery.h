#pragma once
// Carrying the maker's loader over a layout change: before the change,
// where an activated computer's recovery loader file lies (its loader
// folder, spelt as the volume stores it); after it, the re-activation from
// that file on the partition that now carries it.
#include <boost/shared_ptr.hpp>

#include "boot/activation/loader_boot_partition.h"
#include "boot/restore/boot_restore.h"
#include "common/error.h"

namespace RestoreAnywhere {

// The file an activation leaves for recovering it, in the loader folder.
constexpr char16_t kRecoveryLoaderFile[] = u"wkln.bin";
constexpr char16_t kLoaderFolder[] = u"pelmora";

// Whether the loader is active on the computer; a failure to tell is no.
bool IsLoaderActivated(const boost::shared_ptr<qir::computer_info>& computer,
                       const LoaderActivator::BiosDiskLookup& lookup = LoaderActivator::DiskByBiosNumber);

// The empty record when the loader is not active or its folder holds no
// recovery file.
qir::RecoveryLoaderRecord FindRecoveryLoaderFile(
    const boost::shared_ptr<qir::computer_info>& computer,
    const LoaderActivator::BiosDiskLookup& lookup = LoaderActivator::DiskByBiosNumber);

// Re-activates the loader of `computer` from the recorded folder and file
// on `partition`; nothing is opened while the loader is still active.
Common::Error RecoverLoaderActivation(const boost::shared_ptr<qir::computer_info>& computer,
                                      const boost::shared_ptr<qir::partition_info>& partition,
                                      const qir::RecoveryLoaderRecord& record,
                                      const LoaderActivator::BiosDiskLookup& lookup = LoaderActivator::DiskByBiosNumber);

// Makes the restorers record and recover the loader with these.
void InstallLoaderRecovery() noexcept;

}  // namespace RestoreAnywhere
