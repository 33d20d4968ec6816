#pragma once
// One writer at a time per disk, across programs: the BSD lock (flock) of
// each whole disk, on its node or its image file, the lock other Linux
// partitioning tools take too. A refresh holds each disk it reads shared
// until it is done; a commit holds every disk of the machine exclusively
// from before it reads the tables it changes until after its last barrier,
// and a change of a volume's files from before its first read until after
// its last flush. Within the process the exclusive hold covers the
// refreshes it runs.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "hostlibs/hallorn/hallorn.h"

namespace Fdisk {
namespace Platform {

namespace DiskLockCodes {
constexpr uint32_t kBusy = 0x100C0F;
// "The disk '{0}' is in use by another program."
constexpr uint32_t kBusyMessage = 2434;
// Seconds another program's hold is waited for, unless the setting says.
constexpr uint32_t kDefaultWaitSeconds = 30;
constexpr const char* kWaitSetting = "CORVANE_DISK_LOCK_SECONDS";
}  // namespace DiskLockCodes

// How long another program's hold is waited for: CORVANE_DISK_LOCK_SECONDS
// (whole seconds, 0 for one attempt), 30 seconds without it.
uint32_t DiskLockWaitMilliseconds();

// The busy error naming the disk.
Common::Error DiskBusyError(uint64_t lineTag, const std::string& disk);

// The shared holds of the loads on the calling thread. The outermost scope
// holds every disk of the device table until it ends; its constructor
// throws the busy error, holding nothing, when another program keeps one
// past the wait. A disk the table gains meanwhile is held on its first read.
class DiskLoadLocks {
 public:
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    static void HoldAll();
  };

  // Holds the disk of `device` for the running scope; outside a scope
  // nothing. The busy error when another program holds it past the wait.
  static Common::Error Hold(const DeviceId& device);
};

// Every disk of the device table held while it lives: exclusively by a
// writer, shared by a reader. Taken all at once or not at all, so a holder
// never keeps one disk while it waits for another; the constructor throws
// the busy error naming the disk still held elsewhere when the wait is
// over.
class DiskLocks {
 public:
  explicit DiskLocks(bool exclusive);
  ~DiskLocks();
  DiskLocks(const DiskLocks&) = delete;
  DiskLocks& operator=(const DiskLocks&) = delete;

  // The locked paths, in the order they were taken.
  const std::vector<std::string>& Held() const noexcept { return held_; }

 private:
  void ReleaseAll() noexcept;

  bool exclusive_;
  std::vector<std::string> held_;
};

// What a commit holds: every disk exclusively.
class DiskWriteLocks : public DiskLocks {
 public:
  DiskWriteLocks() : DiskLocks(true) {}
};

}  // namespace Platform
}  // namespace Fdisk
