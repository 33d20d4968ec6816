#include "hostlibs/host/short_file_system.h"

#include <algorithm>
#include <cinttypes>

namespace Host {

namespace {

bool IsExtKind(const std::string& fileSystem) {
  return fileSystem == "FS_EXT2FS" || fileSystem == "FS_EXT3FS" || fileSystem == "FS_EXT4FS";
}

}  // namespace

bool FileSystemShort(const DiskListing& disk, const Extent& p) {
  if (!p.haveFileSystem || !p.fsError.empty() || p.fsBytes == 0 || p.fileSystem.empty() ||
      p.fileSystem == "FS_NONE" || disk.sectorSize == 0)
    return false;
  const uint64_t bytes = p.size * disk.sectorSize;
  if (p.fsBytes >= bytes) return false;
  // mke2fs and resize2fs drop a last group too small for its bitmaps,
  // inode table and descriptor copies: less than an eighth of a group
  // (blocks per group: 8 x the block size) in the layouts they make. Other
  // kinds leave a part-cluster and a little alignment.
  const uint64_t slack = IsExtKind(p.fileSystem) ? std::max<uint64_t>(uint64_t(1) << 20, p.blockSize * p.blockSize)
                                                 : std::max<uint64_t>(uint64_t(1) << 20, 2 * p.blockSize);
  return bytes - p.fsBytes > slack;
}

uint64_t FileSystemSectors(const DiskListing& disk, const Extent& p) {
  return disk.sectorSize == 0 ? 0 : (p.fsBytes + disk.sectorSize - 1) / disk.sectorSize;
}

std::string ShortFileSystemNote(uint64_t diskIndex, const DiskListing& disk, const Extent& p) {
  char text[320];
  std::snprintf(text, sizeof text,
                "partition %u: the file system fills %" PRIu64 " of its %" PRIu64
                " sectors: run `corvane_host resize-volume --disk %" PRIu64 " --partition %u --size %" PRIu64
                "` to grow it",
                p.number, FileSystemSectors(disk, p), p.size, diskIndex, p.number, p.size);
  return text;
}

void PrintShortFileSystems(FILE* out, const std::vector<DiskListing>& disks) {
  for (size_t d = 0; d < disks.size(); ++d)
    for (const Extent& p : disks[d].partitions)
      if (p.kind != "extended" && FileSystemShort(disks[d], p))
        std::fprintf(out, "%s\n", ShortFileSystemNote(d, disks[d], p).c_str());
}

bool ShortFileSystemAllowsWrite(Session& session, uint64_t diskIndex, const DiskListing& disk, const Extent& p,
                                bool force) {
  if (force || !FileSystemShort(disk, p)) return true;
  ReportError(session, session.subject, ShortFileSystemNote(diskIndex, disk, p) + " first (or give --force)");
  return false;
}

}  // namespace Host
