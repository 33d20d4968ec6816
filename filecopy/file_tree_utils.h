#pragma once
// Helpers that work on any file tree through the abstract interfaces, and
// the clocks the trees stamp their entries with.
#include <cstdint>

#include "common/error.h"
#include "common/file.h"

// Copies the source to its end in blocks of `bufferSize` bytes; `copied`
// counts what the target took. A target that takes less than a block is
// full: "The disk is full.". The errors are moved out of the files.
Common::Error CopyStreamCounted(i_file* source, o_file* target, uint64_t& copied, uint32_t bufferSize);
Common::Error CopyStream(i_file* source, o_file* target, uint32_t bufferSize);

// Removes everything below `dir` and, unless `keepRoot`, `dir` itself,
// depth first without recursion. Links to directories are removed, never
// entered. Failures stay pending on the directory objects involved.
void RemoveDirectoryTree(rio_dir* dir, bool keepRoot);

// The inode flags of the entry `name`, read without taking a lock.
Common::Error GetFileFlags(i_dir* dir, const char16_t* name, uint32_t& flags);

// The containers of the network shares in the drive tree; null while the
// drive tree offers none. Owned by the caller.
ri_dir* OpenSambaContainer();
ri_dir* OpenNfsContainer();
// The same within the drive tree's network directory (owned; null gives
// null), for a caller that reaches the tree.
ri_dir* OpenSambaContainer(ri_dir* shares);
ri_dir* OpenNfsContainer(ri_dir* shares);

// Milliseconds since 1970-01-01 00:00 UTC.
int64_t CurrentTimeMs();
