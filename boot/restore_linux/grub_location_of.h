#pragma once
// How a GRUB configuration names a partition of the restored layout: md
// array or LVM volume from its Linux name, else its disk's BIOS number or
// UEFI node parameters as the disk numbers mapper assigns them.
#include <boost/shared_ptr.hpp>

#include "boot/restore_linux/disk_numbers.h"
#include "boot/restore_linux/grub_locations.h"
#include "boot/workspace/workspace_model.h"

namespace RestoreAnywhere {

// The empty location when nothing can be told; never throws for that.
GrubLocation GrubLocationOf(const boost::shared_ptr<qir::partition_info>& partition, const DiskNumbersMapper& mapper);

}  // namespace RestoreAnywhere
