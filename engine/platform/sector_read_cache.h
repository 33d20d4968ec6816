#pragma once
// The reads of one refresh, kept so that every walk over a disk's tables
// asks the disk once: the disk list, the platform disk, the raw probe and
// the table loads all read sector 0. A refresh opens a scope on its thread;
// the cache goes with the outermost scope, so the next refresh reads the
// disks again. A write through the cache's users drops what it overlaps.
// The scope is also the refresh's span for the disks' shared locks.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/platform/disk_locks.h"

namespace Fdisk {

class SectorReadCache {
 public:
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Platform::DiskLoadLocks::Scope locks_;
  };

  // False when no scope is open on the calling thread: nothing is kept.
  static bool Active() noexcept;
  // Fills `buffer` from one kept read that covers [first, first + count)
  // of the device; false when none does.
  static bool Find(const std::string& device, uint32_t sectorSize, uint64_t first, uint64_t count, void* buffer);
  // Keeps a read that succeeded (small ones only, up to a bound in all).
  static void Keep(const std::string& device, uint32_t sectorSize, uint64_t first, uint64_t count,
                   const void* buffer);
  // Drops the kept reads that overlap [first, first + count).
  static void Forget(const std::string& device, uint64_t first, uint64_t count);
};

}  // namespace Fdisk
