#pragma once
// A writable scratch image that only this machine reads: the real tools and
// later mounts all read it through the page cache, so its flushes need not
// wait for the machine's disk (a test that commits thousands of changes
// otherwise spends most of its time in fdatasync on a busy disk).
#include <cstdint>

#include "tests/support/file_simple_disk.h"

namespace TestSupport {

inline FileSimpleDisk::Options ScratchDisk(uint32_t sectorSize = 512, bool writable = true) {
  FileSimpleDisk::Options options;
  options.sectorSize = sectorSize;
  options.writable = writable;
  options.syncOnFlush = false;
  return options;
}

}  // namespace TestSupport
