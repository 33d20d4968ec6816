#pragma once
// A GRUB layout of one place of the restored layout that answers GRUB's
// questions in the old machine's naming (BIOS numbers, partition numbers,
// Linux device names) with the new disks and partitions that took the old
// ones' places. Used to find a loader; re-activation goes through a
// regular layout over the same place.
#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_layout.h"

namespace RestoreAnywhere {

class LayoutCorrespondence;

constexpr uint32_t kMappedLayoutReplacedDisk = 0x39000A;
constexpr uint32_t kMappedLayoutNoPartition = 0x600003;

// `correspondence` and `device` outlive the layout.
boost::shared_ptr<qir::GrubLayout> CreateMappedLayout(const LayoutCorrespondence& correspondence,
                                                      const boost::shared_ptr<qir::disk_info>& disk,
                                                      Fdisk::SimpleDisk* device);

}  // namespace RestoreAnywhere
