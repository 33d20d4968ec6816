#pragma once
// Builds the partition mapping of one restored Linux system from the
// restore's new-to-old partition correspondence: what each new partition
// is for, read from its file system, and every old identifier indexed.
#include <boost/shared_ptr.hpp>

#include "boot/restore_linux/disk_numbers.h"
#include "boot/restore_linux/partition_mapping.h"

class i_dir;

namespace RestoreAnywhere {

// Whether the '/'-separated path names an entry below `directory`.
bool PathExists(i_dir& directory, const std::string& path);
// What the new partition is for; a file system that cannot mount throws.
uint32_t RecognizePartition(const boost::shared_ptr<qir::partition_info>& partition);

// A mount failure of a non-swap new partition ends building (0x600000).
boost::shared_ptr<PartitionMapping> CreatePartitionMapping(const PartitionCorrespondence& correspondence,
                                                           FirmwareTypeQuery firmware);

}  // namespace RestoreAnywhere
