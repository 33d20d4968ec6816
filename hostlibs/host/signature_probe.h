#pragma once
// What libblkid finds on a stretch of an image before the host writes there:
// a file system or a RAID / volume-manager member that another program would
// still take for its own, and, where a whole stretch is to be overwritten,
// also swap, encrypted volumes and the like. Partition tables are left out:
// the engine reads those itself.
#include <cstdint>
#include <string>
#include <vector>

namespace Host {

struct Signature {
  std::string type;     // libblkid's name: "vfat", "exfat", "linux_raid_member", "LVM2_member", ...
  std::string usage;    // "filesystem", "raid", "crypto" or "other"
  uint64_t offset = 0;  // of the signature's magic, in bytes from the start of the image
};

// Which signatures a probe reports: those of file systems and RAID members,
// or every kind libblkid knows (swap, crypto_LUKS, ... too).
enum class SignatureKinds { kFileSystemsAndRaid, kEvery };

// Probes bytes [offset, offset + size) of the file at `path`; size 0 runs to
// the end of the file. False with the reason when the file cannot be probed;
// otherwise `found` holds every signature of the kinds asked for there
// (several when they disagree).
bool ProbeSignatures(const std::string& path, uint64_t offset, uint64_t size, std::vector<Signature>& found,
                     std::string& why, SignatureKinds kinds = SignatureKinds::kFileSystemsAndRaid);

// The file system libblkid finds on a stretch, as blkid -p names it.
struct ProbedFileSystem {
  std::string type;      // "ext4", "exfat", "btrfs", ...; empty when none is found
  std::string version;   // "FAT32", "1.0", ...
  std::string label;
  std::string uuid;
  uint64_t blockSize = 0;  // 0 where libblkid gives none
};

// The first file system libblkid finds in bytes [offset, offset + size) of
// the file at `path`; false when the file cannot be probed or holds none
// there.
bool ProbeFileSystem(const std::string& path, uint64_t offset, uint64_t size, ProbedFileSystem& found);

// "a vfat file system", "an LVM2_member RAID signature", "a swap signature",
// "a crypto_LUKS encryption signature", ...
std::string DescribeSignature(const Signature& signature);

}  // namespace Host
