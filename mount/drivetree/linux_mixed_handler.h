#pragma once
// The volume handler of Linux: ext2, ext3, ReiserFS, JFS and XFS volumes
// through the kernel (a partition of the disk's kernel view, mounted on a
// private directory under /mnt), the others, and ext2 and ext3 where the
// kernel will not, through the program's own drivers.
#include <cstdint>
#include <string>

#include "mount/drivetree/volume_handlers.h"

namespace UnixNativeMount {
class MountHandler;
}

class LinuxMixedVolHandler : public VolumeMountManager::VolHandler {
 public:
  LinuxMixedVolHandler();
  ~LinuxMixedVolHandler() override;

  // Kernel mounts for looking only: read-only, and without replaying a
  // journal or log (which would change the volume).
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

  Common::Error GetMountName(char16_t*& name) override;
  Common::Error VolLockFull() override;
  Common::Error VolUmount() override;
  Common::Error VolCreateInt(smart_op_disk* disk, uint64_t first, uint64_t length, uint8_t letter) override;
  Common::Error OpenDirectory(const char16_t* path, rio_dir*& out) override;
  uint32_t GetDriveKind() override { return driveKind_; }
  Common::Error Flush() override;

  bool IsKernelMounted() const noexcept { return kernelMounted_; }
  uint32_t MountedState() const noexcept { return mounted_; }
  const std::string& MountDirectory() const noexcept { return mountDirectory_; }
  const std::string& PartitionDevice() const noexcept { return partitionDevice_; }
  uint32_t FileSystemKind() const noexcept { return fsKind_; }

  // The kind a volume's first structures show (0 when none of those tried).
  static uint32_t DetectFsKind(Fdisk::SimpleDisk* disk, uint64_t first, uint64_t count);
  // The kernel's name of the disk's partition `number`: "sdb" gives
  // "sdb1", "loop0" and "nvme0n1" take a 'p' first, "disc" becomes "part1".
  static std::string PartitionPath(const std::string& disk, uint32_t number);
  // Where the kernel's block devices are listed (tests point it elsewhere).
  static void SetBlockClassRoot(const std::string& root);
  // The parent of the mount directories (tests point it elsewhere).
  static void SetMountParent(const std::string& parent);

 private:
  bool MountThroughKernel(const char* fsName);
  Common::Error UnmountKernel();
  // A driver of one kind over the handler itself.
  FileSystemMountHandler* MakeDriver(uint32_t kind);
  void ForgetPartition();

  bool kernelMounted_ = false;
  uint32_t mounted_ = 0;
  std::string mountDirectory_;
  std::string partitionDevice_;
  std::string diskDevice_;
  bool fsKindKnown_ = false;
  uint32_t partitionIndex_ = 0;
  // The partition was added by this handler (else it is the kernel's own).
  bool partitionAdded_ = false;
  uint32_t fsKind_ = 0;
  uint32_t driveKind_;
  bool readOnly_ = false;
  UnixNativeMount::MountHandler* tree_ = nullptr;
};

// The kernel's tree of one mounted volume, seen beneath its mount
// directory (links inside lead no further out); count 0.
UnixNativeMount::MountHandler* NewKernelTree(std::string directory, uint32_t kind);

// The manager whose volume handlers are the Linux ones.
class MixedVolumeMountManager : public VolumeMountManager {
 public:
  ~MixedVolumeMountManager() override { ReleaseAllHandlers(); }
  vol_handler* CreateVolHandler() override;
};
