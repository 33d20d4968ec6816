#pragma once
// An optical drive: the disc is mounted by the kernel first (UDF, then ISO
// 9660) on a private folder made once for the handler's life, rewritable
// discs read-write through the kernel's packet device; only when no kernel
// mount takes the disc is it served by the program's own drivers, as a
// removable disk is. A change of disc unmounts and starts again.
#include <cstdint>
#include <string>

#include "mount/drivetree/drive_handlers.h"

namespace UnixNativeMount {
class MountHandler;
}

class LinuxMountManager::CDROMHandler : public LinuxMountManager::RemovableHandler {
 public:
  enum State : uint32_t { kNothing = 0, kKernel = 1, kDrivers = 2, kUnmountPending = 3, kCloseDrivers = 4 };

  CDROMHandler(std::string devicePath, const Mount::OpticalDriveRecord& record);
  ~CDROMHandler() override;

  Common::Error OpenDirectory(const char16_t* path, rio_dir*& out) override;
  uint32_t GetDriveKind() override { return DriveKinds::kCdrom; }
  // Also takes the kernel's mount down and closes the node.
  Common::Error Flush() override;
  void Eject() override;
  void AllowRemoval() override;

  uint32_t MountState() const noexcept { return state_; }
  const std::string& MountDirectory() const noexcept { return mountDirectory_; }
  bool Writable() const noexcept { return writable_; }
  // "/dev/hdc" gives "_dev_hdc".
  static std::string PacketName(const std::string& devicePath);

 private:
  Common::Error Mount(const char16_t* path, rio_dir*& out);
  Common::Error OpenOnKernelMount(const char16_t* path, rio_dir*& out);
  bool MountKernel(const std::string& source, const char* type, bool readWrite, const char* options);
  void DropKernelTree();
  // 0 when the unmount is done (or nothing was mounted), else the errno.
  int Unmount();

  Mount::OpticalDriveRecord record_;
  bool writable_;
  std::string mountDirectory_;
  uint32_t state_ = kNothing;
  UnixNativeMount::MountHandler* kernelTree_ = nullptr;
};
