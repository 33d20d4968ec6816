#pragma once
// What libblkid finds on a stretch of an image before the host writes there:
// a file system or a RAID / volume-manager member that another program would
// still take for its own. Partition tables are left out: the engine reads
// those itself.
#include <cstdint>
#include <string>
#include <vector>

namespace Host {

struct Signature {
  std::string type;     // libblkid's name: "vfat", "exfat", "linux_raid_member", "LVM2_member", ...
  std::string usage;    // "filesystem" or "raid"
  uint64_t offset = 0;  // of the signature's magic, in bytes from the start of the image
};

// Probes bytes [offset, offset + size) of the file at `path`; size 0 runs to
// the end of the file. False with the reason when the file cannot be probed;
// otherwise `found` holds every signature of a file system or RAID member
// there (several when they disagree).
bool ProbeSignatures(const std::string& path, uint64_t offset, uint64_t size, std::vector<Signature>& found,
                     std::string& why);

// "a vfat file system", "an LVM2_member RAID signature", ...
std::string DescribeSignature(const Signature& signature);

}  // namespace Host
