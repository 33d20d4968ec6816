#pragma once
// A volume the kernel mounts for us: a block device node the kernel's own
// driver mounts on a private directory, browsed through the directory
// view; the registry of the live handlers; the sector device over an open
// block device through which the file system is identified.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/platform/simple_disk.h"
#include "mount/drivetree/native_mount_handler.h"
#include "resizer/partition_information.h"

namespace UnixNativeMount {

// A block device given by its node path; identified once, then mounted by
// the handler and unmounted here.
class BlkdevMountable {
 public:
  BlkdevMountable() = default;
  BlkdevMountable(const BlkdevMountable&) = delete;
  BlkdevMountable& operator=(const BlkdevMountable&) = delete;
  virtual ~BlkdevMountable() = default;

  // The way it was mounted chooses the way back; throws Common::Error.
  virtual void Unmount();
  virtual void PrepareForWrite() {}

  // Reads the file-system information once; throws Common::Error.
  void Probe();

  std::string devicePath;
  std::string mountDirectory;
  resizer::PartitionInformation information;
  bool informationRead = false;
  bool mounted = false;
};

class MountHandlerImpl : public MountHandler {
 public:
  // Makes the mount directory, takes the mountable out of the holder and
  // mounts it; throws Common::Error, having destroyed what it took.
  explicit MountHandlerImpl(std::unique_ptr<BlkdevMountable>& holder);
  ~MountHandlerImpl() override;

  rio_dir* OpenRoot() override;
  rio_dir* OpenDirectory(const char16_t* path) override;
  const std::string& GetMountDirectory() const override { return mountDirectory_; }
  const char16_t* GetVolumeLabel() override;
  uint32_t GetFileSystemType() override;
  void PrepareForWrite() override { mountable_->PrepareForWrite(); }

 private:
  std::string mountDirectory_;
  std::unique_ptr<BlkdevMountable> mountable_;
};

// The process-wide list of live handlers by device path.
namespace NativeMountRegistry {
void Register(const std::string& devicePath, MountHandlerImpl* handler);
void Forget(MountHandlerImpl* handler);
// The handler registered for the path, or null.
MountHandlerImpl* Find(const std::string& devicePath);
}  // namespace NativeMountRegistry

// Throws Common::Error.
void MakeTempMountDir(std::string& path);
// Never throws; a failure is traced.
void RemoveMountDir(const std::string& path) noexcept;

}  // namespace UnixNativeMount

namespace Mount {

// Sectors of an open block device, whose descriptor it owns.
class DiskFromUnixBlkdev : public Fdisk::SimpleDisk {
 public:
  // Transfers are cut into pieces of at most this many bytes.
  static constexpr uint64_t kMaxTransfer = 1ull << 30;

  DiskFromUnixBlkdev(int fd, uint32_t sectorSize, uint64_t lastSector, bool readOnly);
  ~DiskFromUnixBlkdev() override;
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;

 private:
  int fd_;
  bool readOnly_;
};

}  // namespace Mount
