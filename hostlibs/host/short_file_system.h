#pragma once
// A partition whose file system ends well short of it: what a grow leaves
// when it is cut after its table write and before the file system grew
// (and a shift cut while its entry spans both places). The view names such
// a partition, a resize to the partition's own extent grows the file
// system to fill it, and every other command that writes the partition
// waits for --force.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hostlibs/host/commands.h"
#include "hostlibs/host/view_records.h"

namespace Host {

// More of the partition lies past the file system than its own rules
// leave unused (a last part-block, a last group too small for its
// metadata).
bool FileSystemShort(const DiskListing& disk, const Extent& p);
// The sectors the file system covers.
uint64_t FileSystemSectors(const DiskListing& disk, const Extent& p);
// "partition P: the file system fills X of its Y sectors: run `...` to
// grow it".
std::string ShortFileSystemNote(uint64_t diskIndex, const DiskListing& disk, const Extent& p);
// The view's line for each such partition.
void PrintShortFileSystems(FILE* out, const std::vector<DiskListing>& disks);
// True when `p` may be written: its file system fills it, or `force`;
// else false after the error line.
bool ShortFileSystemAllowsWrite(Session& session, uint64_t diskIndex, const DiskListing& disk, const Extent& p,
                                bool force);

}  // namespace Host
