/*
 * Serves an optical drive's directories by trying the kernel first and falling back to the drivers
 * of the base class. OpenDirectory runs a state machine: with nothing mounted it calls Mount, and
 * after a change of disc it steps through unmounting and closing until it can mount again. Mount
 * picks the source node (loop device, packet device or the drive itself) and tries UDF, then ISO
 * 9660. mountLock_ guards the state and is taken before descriptorLock_, which guards the open
 * node.
 */
#include "mount/drivetree/optical_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <climits>
#include <linux/cdrom.h>
#include <linux/loop.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/line_tag.h"
#include "mount/drivetree/mount_errors.h"
#include "mount/linux/command_runner.h"
#include "mount/linux/kernel_calls.h"
#include "mount/drivetree/native_mount_handler.h"

namespace {

constexpr unsigned long kMountFlags = 0xC0ED8000UL;
constexpr unsigned long kReadOnly = 0x1;
// Detaching takes the mount out of the tree even while files on it are open, so a busy disc does
// not block the change.
constexpr int kForcedDetach = MNT_FORCE | MNT_DETACH;
constexpr char kTemplate[] = "/mnt/cd_XXXXXX";
constexpr uint32_t kUdf = 0, kIso9660 = 1;
constexpr uint32_t kCdrwKind = 134;

void* Arg(unsigned long value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

bool Usable(const std::string& path) { return access(path.c_str(), R_OK | W_OK) == 0; }

// The kernel mounts block devices only: an image file as the drive goes
// behind a read-only loop device of its own, held open until the mount
// holds it; the kernel lets the device go with its last user.
class LoopHold {
 public:
  // Each failure leaves node_ empty, and Mount then uses the drive path itself. Another process
  // may take the free number between the two calls; LOOP_SET_FD then fails and ends the same way.
  explicit LoopHold(const std::string& image) {
    Mount::KernelCalls& k = Mount::Kernel();
    struct stat st;
    if (k.stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int control = k.open("/dev/loop-control", O_RDWR | O_CLOEXEC, 0);
    if (control < 0) return;
    const int number = k.ioctl(control, LOOP_CTL_GET_FREE, nullptr);
    k.close(control);
    if (number < 0) return;
    const std::string node = "/dev/loop" + std::to_string(number);
    loop_ = k.open(node.c_str(), O_RDONLY | O_CLOEXEC, 0);
    const int file = k.open(image.c_str(), O_RDONLY | O_CLOEXEC, 0);
    bool attached = loop_ >= 0 && file >= 0 && k.ioctl(loop_, LOOP_SET_FD, Arg(static_cast<unsigned long>(file))) == 0;
    if (attached) {
      struct loop_info64 info;
      std::memset(&info, 0, sizeof info);
      info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_READ_ONLY;
      attached = k.ioctl(loop_, LOOP_SET_STATUS64, &info) == 0;
      // Without the autoclear flag the image would stay attached after the close, so it is
      // detached by hand.
      if (!attached) k.ioctl(loop_, LOOP_CLR_FD, nullptr);
    }
    if (file >= 0) k.close(file);
    if (attached) node_ = node;
  }
  ~LoopHold() {
    if (loop_ >= 0) Mount::Kernel().close(loop_);
  }
  LoopHold(const LoopHold&) = delete;
  LoopHold& operator=(const LoopHold&) = delete;
  // Empty when the drive is no image file or no loop device could hold it.
  const std::string& Node() const noexcept { return node_; }

 private:
  int loop_ = -1;
  std::string node_;
};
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
  // Inside a destructor the call reaches this class's Flush, which also unmounts; a failed unmount
  // leaves kUnmountPending, and the folder is then kept.
  Flush();
  DropKernelTree();
  // Nothing of the kernel's on the folder any more: it goes.
  if (state_ != kKernel && state_ != kUnmountPending && !mountDirectory_.empty())
    Mount::Kernel().rmdir(mountDirectory_.c_str());
}

// The result names the packet device both to the program and in PacketFolder, so it must hold no
// slash.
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
  // ENOENT and EINVAL mean there is no such folder or no mount on it, so the goal is reached.
  return err == ENOENT || err == EINVAL ? 0 : err;
}

// The errno of a failed mount is left for Mount to read. On success the tree of the previous mount
// is replaced; true comes back even if no new tree could be made, and OpenOnKernelMount then
// reports the failure.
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
      // O_NONBLOCK lets the node open even with no disc in the drive.
      const int fd = Mount::Kernel().open(devicePath_.c_str(), O_RDONLY | O_NONBLOCK, 0);
      if (fd < 0) return SystemFailure(COMMON_LINE_TAG, Common::kErrFileOpen, errno);
      SetDescriptor(fd);
      // AllowRemoval works on descriptor_, so the descriptor has to be set first.
      AllowRemoval();
      LearnGeometry();
    }
  }
  const LoopHold loop(devicePath_);
  const std::string node = loop.Node().empty() ? devicePath_ : loop.Node();
  std::string source = node;
  // An image file is mounted read-only. A drive starts from writable_, but the block below
  // overrules that for every record IsIomegaRrd does not match: read-write then needs a usable
  // packet device.
  bool readWrite = writable_ && loop.Node().empty();
  bool packetUsed = false;
  const std::string program = LinuxMountManager::PacketProgram();
  if (loop.Node().empty() && !Mount::IsIomegaRrd(record_.vendor, record_.product)) {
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
  // Set ahead of the attempts; it is corrected to kDrivers below when all of them fail.
  state_ = kKernel;
  if (mounted) return OpenOnKernelMount(path, out);
  // The packet device is taken down so that the next attempts can use the drive's own node.
  if (packetUsed) {
    const std::string name = PacketName(devicePath_);
    if (Usable(LinuxMountManager::PacketFolder() + name) && Runnable(program))
      Mount::RunProgram({program, "-d", name}, false);
  }
  // EINVAL is how mount reports a superblock it cannot use, so read-only would not help. After a
  // first attempt that was read-only already, this one would only repeat it.
  if (readWrite && err != EINVAL && MountKernel(node, "udf", false, "utf8,session=0"))
    return OpenOnKernelMount(path, out);
  if (MountKernel(node, "iso9660", false, "utf8")) return OpenOnKernelMount(path, out);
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
        // For example, a new disc under a kernel mount goes kUnmountPending, kCloseDrivers,
        // kNothing, then Mount. The state changes before the unmount is tried, so a failed one is
        // tried again by the next call.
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
  // The result covers the drivers' flush alone; kUnmountPending makes the next OpenDirectory
  // repeat a failed unmount.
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
