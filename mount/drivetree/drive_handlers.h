#pragma once
// The drives of the tree that are not volumes: a floppy drive or a
// removable disk behind one letter. The handler opens the device node
// itself (non-blocking, for direct transfers), finds a file system on the
// medium with the program's own drivers, and is the sector device those
// drivers read through. A change of medium closes the node; the next
// opening probes the new medium.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "engine/platform/simple_disk.h"
#include "mount/drivetree/linux_mount_manager.h"

class LinuxMountManager::GenericHandler : public MountManagerBase::DriveHandler,
                                          public Fdisk::SimpleDisk,
                                          public std::enable_shared_from_this<LinuxMountManager::GenericHandler> {
 public:
  explicit GenericHandler(std::string devicePath);
  ~GenericHandler() override;

  Common::Error OpenDirectory(const char16_t* path, rio_dir*& out) override;
  // Flushes the file system, then the device.
  Common::Error Flush() override;
  // Read, write and flush (the device's own barrier); transfers are split
  // at 1 GiB and go through an aligned buffer when the caller's is not.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;

  virtual FileSystemMountHandler* OpenFileSystem(uint64_t first, uint64_t count, const uint8_t* sector);
  virtual bool MediaChanged() = 0;
  virtual void AllowRemoval() {}

  // The device went: the node is closed and every transfer answers "not
  // ready" from now on.
  void MarkRemoved();
  bool IsRemoved() const noexcept { return removed_.load(std::memory_order_acquire); }
  const std::string& DevicePath() const noexcept { return devicePath_; }
  int Descriptor() const noexcept { return descriptor_; }
  bool OpenedForWriting() const noexcept { return openedForWriting_; }
  FileSystemMountHandler* FileSystem() const noexcept { return fs_; }

 protected:
  // Replaces the open node; a new one is marked close-on-exec and its
  // pending change indication is consumed.
  void SetDescriptor(int fd);
  // Releases the file system and closes the node.
  void Close();
  // The sector size the node reports (512 to 32768, else 512) and the
  // medium's size when the node tells it.
  void LearnGeometry();
  // The directory a file system opened, held by this handler for its life.
  rio_dir* Held(rio_dir* dir);
  // The probe of every driver over this device.
  FileSystemMountHandler* FullProbe(uint64_t first, uint64_t count, const uint8_t* sector);
  Common::Error Transfer(Fdisk::DiskOp op, uint64_t offset, uint8_t* buffer, uint64_t bytes);
  // A small read served from the piece read ahead of it: direct transfers
  // of a few sectors each would cost a device request apiece.
  Common::Error ReadThroughWindow(uint64_t first, uint8_t* buffer, uint64_t count);
  // Every window and the run read ahead are dropped with the descriptor
  // and by every write.
  void DropWindow() noexcept {
    for (Window& w : windows_) w.count = 0;
    DropAhead();
  }
  // A read of a long run as several pieces in flight at once; false when
  // the run is not one to split (the caller reads it in one go).
  bool ReadInPieces(uint64_t offset, uint8_t* buffer, uint64_t bytes, Common::Error& result);
  // A long read into an aligned buffer, served from the run read ahead
  // where it starts there; one that follows the long read before it has
  // the next run read ahead, as long as itself and at most 4 MiB.
  Common::Error ReadLong(uint64_t offset, uint8_t* buffer, uint64_t bytes);
  // A failed read, naming the node (`err` -1: the medium ended first).
  Common::Error ReadFailure(uint64_t tag, int err) const;

  Common::Mutex mountLock_;
  Common::Mutex descriptorLock_;
  int descriptor_ = -1;
  bool descriptorNew_ = false;
  std::string devicePath_;
  FileSystemMountHandler* fs_ = nullptr;
  bool openedForWriting_ = false;
  std::atomic<bool> removed_{false};

 private:
  class ReadPool;
  struct ReadJob;
  struct FreeBytes {
    void operator()(uint8_t* bytes) const noexcept { std::free(bytes); }
  };
  // A piece of the medium as last read ahead: sectors [first, first +
  // count). A few of them, so that the file system's tables and a file's
  // data do not push each other out.
  struct Window {
    std::unique_ptr<uint8_t, FreeBytes> bytes;
    uint32_t sectorSize = 0;
    uint64_t first = 0;
    uint64_t count = 0;
    uint64_t used = 0;
  };
  static constexpr int kWindows = 4;
  Window windows_[kWindows];
  uint64_t windowClock_ = 0;
  // Runs read ahead, each into a buffer of its own (4 MiB): the next one
  // in flight on the pool's helpers while the one before it is handed
  // out. Its bytes are good only when `ready`.
  struct Ahead {
    std::unique_ptr<uint8_t, FreeBytes> bytes;
    std::unique_ptr<ReadJob> job;
    uint32_t align = 0;
    uint64_t offset = 0, length = 0;
    bool inFlight = false, ready = false;
  };
  Ahead ahead_[2];
  // Where the last long read ended: the next one starting there is taken
  // as a file read through.
  uint64_t longEnd_ = UINT64_MAX;
  // The piece a long read is split into, the pool made at need; 0 when the
  // read goes in one request.
  uint64_t PieceOf(uint64_t bytes);
  void BeginAhead(Ahead& slot, uint64_t offset, uint64_t bytes);
  // Waits for a read ahead in flight and keeps its bytes if it succeeded.
  void Settle(Ahead& slot) noexcept;
  void DropAhead() noexcept;
  // Made at the first long read, so that a handler that never reads one
  // starts no thread.
  std::unique_ptr<ReadPool> pool_;
  bool poolFailed_ = false;
};

class LinuxMountManager::RemovableHandler : public LinuxMountManager::GenericHandler {
 public:
  explicit RemovableHandler(std::string devicePath) : GenericHandler(std::move(devicePath)) {}
  ~RemovableHandler() override { Close(); }

  uint32_t GetDriveKind() override { return DriveKinds::kRemovable; }
  // The medium as a whole first, then its first partition; FAT and NTFS
  // before ext and the kernel's mount.
  FileSystemMountHandler* OpenFileSystem(uint64_t first, uint64_t count, const uint8_t* sector) override;
  bool MediaChanged() override;
  void AllowRemoval() override;
};

class LinuxMountManager::FloppyHandler : public LinuxMountManager::GenericHandler {
 public:
  explicit FloppyHandler(std::string devicePath) : GenericHandler(devicePath), floppyPath_(std::move(devicePath)) {}
  ~FloppyHandler() override { Close(); }

  uint32_t GetDriveKind() override { return DriveKinds::kFloppy; }
  // The drivers' probe, then the drive switched to the geometry the boot
  // sector declares.
  FileSystemMountHandler* OpenFileSystem(uint64_t first, uint64_t count, const uint8_t* sector) override;
  bool MediaChanged() override;

  // Sends the geometry the boot sector declares unless the drive has it
  // already; the fuzz target reaches it too.
  void ApplyDeclaredGeometry(const uint8_t* sector, size_t size);

 private:
  std::string floppyPath_;
};
