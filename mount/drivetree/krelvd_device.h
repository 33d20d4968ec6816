#pragma once
// The volume shown to the kernel as a block device of the snapshot module:
// the module's control device creates the device, and a serving thread
// answers each sector request of the kernel from the volume. Writes the
// kernel makes stay in memory until the first change made through our own
// view; from then on they reach the volume.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "common/thread.h"
#include "engine/platform/simple_disk.h"
#include "mount/drivetree/block_requests.h"
#include "mount/drivetree/mem_buffered_disk.h"
#include "mount/drivetree/native_mount.h"

namespace Mount {

// The calls made on the module's control device; tests answer them with a
// fake module.
struct KrelvdControl {
  int (*open)(const char* path, int flags);
  int (*ioctl)(int fd, unsigned long request, void* argument);
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* buffer, size_t size);
  void* (*mmap)(size_t length, int fd, off_t offset);
};
KrelvdControl& Control() noexcept;
const KrelvdControl& DefaultControl() noexcept;
// Where the module lists its control device ("/proc/devices").
std::string& ProcDevicesPath();

// The same over the file; throws Common::Error when it cannot be opened.
int FindControlDeviceMajor();

class KrelvdMountable : public UnixNativeMount::BlkdevMountable {
 public:
  // Creates the device and starts serving it; throws Common::Error having
  // stopped whatever it started.
  KrelvdMountable(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount);
  ~KrelvdMountable() override;

  void Unmount() override;
  void PrepareForWrite() override { disk_.EnableWriteThrough(); }
  // Ends serving; a second call does nothing; never throws.
  void Stop() noexcept;

  MemBufferedDisk& BufferedDisk() noexcept { return disk_; }
  // 0 after a stop through the pipe, 1 after a failed request; all ones
  // while it serves.
  uint32_t ServingResult() { return thread_ ? thread_->GetResult() : 0xFFFFFFFFu; }

 private:
  static uint32_t Serve(void* self);
  uint32_t ServeBlockRequests();
  void Start();
  void MakeNode(const std::string& path, mode_t type, dev_t device);

  MemBufferedDisk disk_;
  uint64_t first_;
  uint64_t count_;
  std::unique_ptr<Common::Thread> thread_;
  std::string nodePath_;
  int control_ = -1;
  // Closed by the serving thread when it ends; Stop then writes no stop byte.
  std::atomic<int> stopRead_{-1};
  int stopWrite_ = -1;
  uint8_t* buffer_ = nullptr;
  uint32_t bufferLength_ = 0;
  bool stopped_ = false;
};

// The volume mounted by the kernel; the handler has a count of 0. Throws.
UnixNativeMount::MountHandlerImpl* CreateNativeMount(Fdisk::SimpleDisk* device, uint64_t firstSector,
                                                     uint64_t sectorCount);
// The probe's last row: null when anything fails or `filterBits` is set.
FileSystemMountHandler* OpenNativeMount(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                        uint32_t cacheKey, const uint8_t* firstSectorBuffer,
                                        const uint8_t* clusterFilter, uint32_t filterBits);
// Where the module's images lie: beside the plug-in.
std::string ModuleImagePath();

}  // namespace Mount
