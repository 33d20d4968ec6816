#pragma once
// The numbers the partitions of one disk have as Linux names their devices,
// the numbers every host command that names a partition takes: on a dos
// table the primary entries 1-4 by their slot in the MBR (the extended
// container among them), the logical ones from 5 in the order of the chain;
// on a GPT the entry's index + 1.
#include <cstdint>
#include <map>
#include <string>

#include "hostlibs/host/view_records.h"

namespace Host {

// Number -> partition of `disk` (pointers into it). The engine's own
// numbers are taken where the view carries them; a view without them
// numbers by start: primaries (and the container) from 1, logical
// partitions from 5, GPT entries from 1.
std::map<uint32_t, const Extent*> NumberPartitions(const DiskListing& disk);

// The partition with that number, or null.
const Extent* FindPartition(const DiskListing& disk, uint32_t number);

// The device name the partition gets for an image or device path, as
// sfdisk and the kernel write it: "disk.img5", "/dev/nvme0n1p5" (a "p"
// when the path ends in a digit).
std::string PartitionDeviceName(const std::string& disk, uint32_t number);

}  // namespace Host
