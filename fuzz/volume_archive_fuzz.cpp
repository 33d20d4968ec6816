// libFuzzer target of the host's volume-archive reader: the input is the
// archive, held in a memory file. Open checks the layout; when it passes,
// every query keeps inside the file and the records it named: each volume
// lies on a disk the archive holds, reads of its first and last sectors
// and Validate answer without reading past the file, and a restore of a
// small volume into a second memory file writes only its own range.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostlibs/host/volume_archive.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A restore target up to this size; larger volumes are only read.
constexpr uint64_t kMostRestoredBytes = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("volume_archive_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  Host::BackupImageReader reader;
  std::string why;
  if (!reader.OpenDescriptor(fd, why)) {
    Check(!why.empty());
    Check(reader.GetRecordCount() == 0 || !why.empty());
    close(fd);
    return 0;
  }
  const uint32_t count = reader.GetRecordCount();
  Check(count <= size / 24);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t kind = reader.GetRecordKind(i);
    Check(kind >= Host::kArchiveComputer && kind <= Host::kArchiveVolume);
    Check((reader.GetComputerName(i) != nullptr) == (kind == Host::kArchiveComputer));
  }
  Check(reader.GetRecordKind(count) == 0);
  (void)reader.Validate(why);
  std::vector<uint8_t> buffer;
  for (const Host::ArchiveVolume& v : reader.Volumes()) {
    const Host::ArchiveDisk* disk = reader.FindDisk(v.place.diskOrderNumber);
    Check(disk != nullptr);
    Check(v.place.start <= disk->place.sectors && v.place.sectors <= disk->place.sectors - v.place.start);
    Check(v.place.fileSystemSectors <= v.place.sectors);
    const uint64_t ss = disk->record.sectorSize;
    buffer.assign(2 * ss, 0xAA);
    (void)reader.ReadSectors(v.index, 0, 1, buffer.data(), why);
    (void)reader.ReadSectors(v.index, v.place.sectors - 1, 1, buffer.data(), why);
    Check(!reader.ReadSectors(v.index, v.place.sectors, 1, buffer.data(), why));
    if (v.place.fileSystemSectors * ss > kMostRestoredBytes) continue;
    const int target = memfd_create("volume_archive_target", MFD_CLOEXEC);
    if (target < 0) continue;
    const uint64_t bytes = v.place.fileSystemSectors * ss;
    Check(ftruncate(target, static_cast<off_t>(bytes + 2 * ss)) == 0);
    const std::vector<uint8_t> mark(ss, 0x5C);
    Check(pwrite(target, mark.data(), ss, 0) == static_cast<ssize_t>(ss));
    Check(pwrite(target, mark.data(), ss, static_cast<off_t>(bytes + ss)) == static_cast<ssize_t>(ss));
    Host::FileArchiveTarget file(target);
    (void)reader.Restore(v.index, file, ss, v.place.fileSystemSectors, false, why);
    // The sectors either side are the restore's neighbours: untouched.
    std::vector<uint8_t> got(ss);
    Check(pread(target, got.data(), ss, 0) == static_cast<ssize_t>(ss) && got == mark);
    Check(pread(target, got.data(), ss, static_cast<off_t>(bytes + ss)) == static_cast<ssize_t>(ss) && got == mark);
    close(target);
  }
  // A disk's device reads its partitions' records inside its own region.
  for (const Host::ArchiveDisk& d : reader.Disks()) {
    const uint64_t ss = d.record.sectorSize;
    if (d.place.sectors == 0 || ss == 0) continue;
    buffer.assign(2 * ss, 0xAA);
    (void)reader.ReadDiskSectors(d, 0, 1, buffer.data(), why);
    (void)reader.ReadDiskSectors(d, d.place.sectors - 1, 1, buffer.data(), why);
    Check(!reader.ReadDiskSectors(d, d.place.sectors, 1, buffer.data(), why));
  }
  close(fd);
  return 0;
}
