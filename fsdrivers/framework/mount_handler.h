#pragma once
// The counted handler a probe hands back for a volume it recognised, the
// count every handler and shared cache keeps, and the probe itself.
#include <atomic>
#include <cstdint>
#include <functional>
#include <new>

#include "common/file.h"

namespace Fdisk {
class SimpleDisk;
}
namespace Common {
class Mutex;
}

class ReferenceCount {
 public:
  ReferenceCount() noexcept : refs_(0) {}
  ReferenceCount(const ReferenceCount&) = delete;
  ReferenceCount& operator=(const ReferenceCount&) = delete;
  virtual ~ReferenceCount() = default;

  uint32_t AddRef() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Destroys the object at its last release.
  uint32_t Release() noexcept {
    const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  uint32_t Count() const noexcept { return refs_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint32_t> refs_;
};

class FileSystemMountHandler : public ReferenceCount {
 public:
  FileSystemMountHandler() noexcept : cookie_(0) {}

  virtual void Flush() {}
  // New directory objects owned by the caller; they keep the handler alive.
  virtual rio_dir* OpenRoot() = 0;
  virtual rio_dir* OpenDirectory(const char16_t* path) = 0;

  // Whoever made the handler may keep a value here; 0 for none.
  uint32_t OwnerCookie() const noexcept { return cookie_; }
  void SetOwnerCookie(uint32_t cookie) noexcept { cookie_ = cookie; }

 private:
  uint32_t cookie_;
};

// Guards the registries of shared block caches.
Common::Mutex& FrameworkGlobalMutex() noexcept;

// A new handler with count 0, or null when the volume is not of its kind.
using FileSystemHandlerFactory = FileSystemMountHandler* (*)(Fdisk::SimpleDisk* device, uint64_t firstSector,
                                                             uint64_t sectorCount, uint32_t cacheKey,
                                                             const uint8_t* firstSectorBuffer,
                                                             const uint8_t* clusterFilter, uint32_t filterBits);

// The rows of the probe, in the order they are tried.
enum class ProbeRow : uint32_t { kFat = 0, kNtfs, kRefs, kExt, kHfsPlus, kKernelMount, kCount };

// Installs the factory of one row (drivers do at load); null makes the row
// decline every volume again.
void SetProbeFactory(ProbeRow row, FileSystemHandlerFactory factory) noexcept;
// The factory of one row (null when none is installed), for a caller that
// already knows the volume's kind.
FileSystemHandlerFactory ProbeFactory(ProbeRow row) noexcept;

// Reads the first sector once (unless the caller gives it) and offers the
// volume to each row in order; the first handler made wins. Null when the
// first sector cannot be read or every row declines.
FileSystemMountHandler* OpenFileSystemHandler(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                              uint32_t cacheKey, const uint8_t* firstSectorBuffer,
                                              const uint8_t* clusterFilter, uint32_t filterBits);

// Probes with `factory`, opens the root and drops the handler; the root keeps
// its own reference. Null when nothing took the volume or the root failed.
rio_dir* OpenFileSystemRoot(FileSystemHandlerFactory factory, Fdisk::SimpleDisk* device, uint64_t firstSector,
                            uint64_t sectorCount);

void ReleaseFileSystemHandler(FileSystemMountHandler* handler) noexcept;

// Runs `call` so that a failing allocation comes out as 0x40006 "Not enough
// memory to complete the operation." rather than std::bad_alloc.
void RunUnderOutOfMemoryGuard(const std::function<void()>& call);
[[noreturn]] void ThrowOutOfMemory();
// The same without a function object, for the calls made per operation.
template <class F>
void UnderOutOfMemoryGuard(F&& call) {
  try {
    call();
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory();
  }
}

// A driver factory: a constructor throwing Common::Error declines the volume;
// anything else passes on.
template <class Driver, class... Args>
FileSystemMountHandler* MakeDriverOrNull(Args&&... args) {
  try {
    return new Driver(std::forward<Args>(args)...);
  } catch (const Common::Error&) {
    return nullptr;
  }
}
