#include "mount/drivetree/optical_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <climits>
#include <linux/cdrom.h>
#include <sys/mount.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/line_tag.h"
#include "mount/drivetree/mount_errors.h"
#include "mount/linux/command_runner.h"
#include "mount/linux/kernel_calls.h"
#include "mount/drivetree/native_mount_handler.h"

namespace {

constexpr unsigned long kMountFlags = 0xC0ED8000UL;
constexpr unsigned long kReadOnly = 0x1;
constexpr int kForcedDetach = MNT_FORCE | MNT_DETACH;
constexpr char kTemplate[] = "/mnt/cd_XXXXXX";
constexpr uint32_t kUdf = 0, kIso9660 = 1;
constexpr uint32_t kCdrwKind = 134;

void* Arg(unsigned long value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

bool Usable(const std::string& path) { return access(path.c_str(), R_OK | W_OK) == 0; }
bool Runnable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

Common::Error SystemFailure(uint64_t tag, uint32_t code, int err) {
  Common::Error error = Mount::MountError(tag, code);
  error.SetSystemReason(err);
  return error;
}

}  // namespace

using Optical = LinuxMountManager::CDROMHandler;

Optical::CDROMHandler(std::string devicePath, const Mount::OpticalDriveRecord& record)
    : RemovableHandler(std::move(devicePath)), record_(record) {
  writable_ = record.kind == kCdrwKind || Mount::IsIomegaRrd(record.vendor, record.product);
}

Optical::~CDROMHandler() {
  Flush();
  DropKernelTree();
  // Nothing of the kernel's on the folder any more: it goes.
  if (state_ != kKernel && state_ != kUnmountPending && !mountDirectory_.empty())
    Mount::Kernel().rmdir(mountDirectory_.c_str());
}

std::string Optical::PacketName(const std::string& devicePath) {
  std::string name = devicePath;
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

void Optical::Eject() {
  Common::MutexGuard guard(descriptorLock_);
  if (descriptor_ != -1) Mount::Kernel().ioctl(descriptor_, CDROMEJECT, nullptr);
}

void Optical::AllowRemoval() {
  Mount::Kernel().ioctl(descriptor_, CDROM_CLEAR_OPTIONS, Arg(CDO_AUTO_CLOSE | CDO_LOCK));
}

void Optical::DropKernelTree() {
  if (!kernelTree_) return;
  kernelTree_->Release();
  kernelTree_ = nullptr;
}

int Optical::Unmount() {
  if (Mount::Kernel().umount2(mountDirectory_.c_str(), kForcedDetach) == 0) return 0;
  const int err = errno;
  return err == ENOENT || err == EINVAL ? 0 : err;
}

bool Optical::MountKernel(const std::string& source, const char* type, bool readWrite, const char* options) {
  const unsigned long flags = kMountFlags | (readWrite ? 0 : kReadOnly);
  if (Mount::Kernel().mount(source.c_str(), mountDirectory_.c_str(), type, flags, options) != 0) return false;
  DropKernelTree();
  kernelTree_ = NewKernelTree(mountDirectory_, std::string(type) == "udf" ? kUdf : kIso9660);
  if (kernelTree_) kernelTree_->AddRef();
  return true;
}

Common::Error Optical::OpenOnKernelMount(const char16_t* path, rio_dir*& out) {
  // Beneath the mount directory: a link on the disc never leads out.
  rio_dir* dir = kernelTree_ ? kernelTree_->OpenDirectory(path) : nullptr;
  if (!dir) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  out = Held(dir);
  return Common::NoError;
}

Common::Error Optical::Mount(const char16_t* path, rio_dir*& out) {
  if (mountDirectory_.empty()) {
    std::vector<char> pattern(kTemplate, kTemplate + sizeof kTemplate);
    const char* made = Mount::Kernel().mkdtemp(pattern.data());
    if (!made) return SystemFailure(COMMON_LINE_TAG, Common::kErrFileCreate, errno);
    mountDirectory_ = made;
  }
  {
    Common::MutexGuard guard(descriptorLock_);
    if (MediaChanged()) SetDescriptor(-1);
    if (descriptor_ == -1) {
      const int fd = Mount::Kernel().open(devicePath_.c_str(), O_RDONLY | O_NONBLOCK, 0);
      if (fd < 0) return SystemFailure(COMMON_LINE_TAG, Common::kErrFileOpen, errno);
      SetDescriptor(fd);
      AllowRemoval();
      LearnGeometry();
    }
  }
  std::string source = devicePath_;
  bool readWrite = writable_;
  bool packetUsed = false;
  const std::string program = LinuxMountManager::PacketProgram();
  if (!Mount::IsIomegaRrd(record_.vendor, record_.product)) {
    const std::string name = PacketName(devicePath_);
    const std::string packet = LinuxMountManager::PacketFolder() + name;
    if (Usable(packet)) {
      source = packet;
      readWrite = true;
      packetUsed = true;
    } else if (Runnable(program)) {
      // Arguments, never a command text: the node's name is the device
      // table's.
      Mount::RunProgram({program, name, devicePath_}, false);
      if (Usable(packet)) {
        source = packet;
        readWrite = true;
        packetUsed = true;
      } else {
        readWrite = false;
      }
    } else {
      readWrite = false;
    }
  }
  errno = 0;
  const bool mounted = MountKernel(source, "udf", readWrite, "utf8,session=0");
  int err = errno;
  state_ = kKernel;
  if (mounted) return OpenOnKernelMount(path, out);
  if (packetUsed) {
    const std::string name = PacketName(devicePath_);
    if (Usable(LinuxMountManager::PacketFolder() + name) && Runnable(program))
      Mount::RunProgram({program, "-d", name}, false);
  }
  if (readWrite && err != EINVAL && MountKernel(devicePath_, "udf", false, "utf8,session=0"))
    return OpenOnKernelMount(path, out);
  if (MountKernel(devicePath_, "iso9660", false, "utf8")) return OpenOnKernelMount(path, out);
  state_ = kDrivers;
  return GenericHandler::OpenDirectory(path, out);
}

Common::Error Optical::OpenDirectory(const char16_t* path, rio_dir*& out) {
  out = nullptr;
  Common::MutexGuard guard(mountLock_);
  if (IsRemoved()) return Common::FileError(COMMON_LINE_TAG, Common::kErrNotReady);
  for (;;) {
    switch (state_) {
      case kNothing: return Mount(path, out);
      case kKernel:
        if (!MediaChanged()) return OpenOnKernelMount(path, out);
        state_ = kUnmountPending;
        break;
      case kDrivers:
        if (!MediaChanged()) return GenericHandler::OpenDirectory(path, out);
        state_ = kCloseDrivers;
        break;
      case kUnmountPending: {
        const int err = Unmount();
        if (err != 0) return SystemFailure(COMMON_LINE_TAG, Mount::kErrUnmount, err);
        DropKernelTree();
        state_ = kCloseDrivers;
        break;
      }
      default:
        Close();
        state_ = kNothing;
        break;
    }
  }
}

Common::Error Optical::Flush() {
  Common::MutexGuard guard(mountLock_);
  const Common::Error flushed = GenericHandler::Flush();
  if (state_ == kKernel || state_ == kUnmountPending) {
    if (Unmount() == 0) {
      DropKernelTree();
      state_ = kNothing;
    } else {
      state_ = kUnmountPending;
    }
  }
  Common::MutexGuard descriptor(descriptorLock_);
  SetDescriptor(-1);
  return flushed;
}
