/*
 * Has the kernel mount a block device on a private temporary directory and lets callers browse it
 * there. The handler's constructor makes the directory, identifies the file system by reading the
 * device through a read-only sector disk, then mounts by name through the system call or, for
 * kinds without a kernel name, through /bin/mount. Its destructor leaves the registry first, then
 * unmounts the way it mounted and removes the directory. The registry maps device paths to live
 * handlers under one mutex and holds no references to them.
 */
#include "mount/drivetree/native_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "common/line_tag.h"
#include "common/mutex.h"
#include "common/safe_close.h"
#include "common/trace.h"
#include "mount/drivetree/mount_errors.h"
#include "mount/linux/command_runner.h"
#include "mount/linux/kernel_calls.h"
#include "mount/linux/linux_utils.h"
#include "mount/unixtree/native_mount_dir.h"
#include "resizer/framework/operation_interface.h"

namespace UnixNativeMount {

namespace {

// Options every kernel mount of ours carries: no device files, no
// execution, no access-time writes.
constexpr unsigned long kMountFlags = MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_NODIRATIME;
// The same four options as kMountFlags in the text form /bin/mount takes; a change to one has to
// be made in both, or the two mount paths differ.
constexpr const char* kMountOptions = "noatime,nodiratime,noexec,nodev";

// Plain pointers, no references: a handler has to take itself out through Forget before it dies,
// or Find would return a dead one.
struct Registry {
  Common::Mutex mutex;
  std::map<std::string, MountHandlerImpl*> handlers;
};
Registry& TheRegistry() {
  static Registry* registry = new Registry();  // handlers may outlive static destruction
  return *registry;
}

// Chooses between the system call and the mount command, for mounting and unmounting alike; a null
// or empty name means the command.
bool MountedByName(uint32_t fsType) {
  const char* name = Mount::KernelFsName(fsType);
  return name && *name;
}

}  // namespace

void MakeTempMountDir(std::string& path) {
  // mkdtemp writes the generated name over the X's, so the pattern needs a writable buffer.
  char buffer[4096];
  strcpy(buffer, "/tmp/.temp_mount_XXXXXX");
  if (!mkdtemp(buffer)) throw Mount::MountErrnoError(COMMON_LINE_TAG, Common::kErrFileCreate);
  path = buffer;
}

// rmdir takes an empty directory only: if an unmount failed, the call fails and the volume's files
// stay untouched.
void RemoveMountDir(const std::string& path) noexcept {
  if (path.empty()) return;
  if (rmdir(path.c_str()) != 0) Common::TraceError(4, Mount::MountErrnoError(COMMON_LINE_TAG, Common::kErrFileDelete));
}

void BlkdevMountable::Probe() {
  if (informationRead) return;
  if (devicePath.empty()) throw Mount::MountError(COMMON_LINE_TAG, Mount::kErrInvalidUsage);
  const int fd = Mount::Kernel().open(devicePath.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) throw Mount::MountErrnoError(COMMON_LINE_TAG, Common::kErrFileOpen);
  // The disk owns the descriptor and closes it on every path.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Built before the close, which could overwrite errno.
    const Common::Error error = Mount::MountErrnoError(COMMON_LINE_TAG, Common::kErrFileOpen);
    Common::SafeClose(fd);
    throw error;
  }
  int sectorSize = 0;
  unsigned long units = 0;
  if (!S_ISBLK(st.st_mode) || ioctl(fd, BLKSSZGET, &sectorSize) != 0 || sectorSize <= 0 ||
      ioctl(fd, BLKGETSIZE, &units) != 0 || units == 0) {
    Common::SafeClose(fd);
    throw Mount::MountError(COMMON_LINE_TAG, Common::kErrFileOpen);
  }
  // The size comes in 512-byte units; the disk counts its own sectors.
  const uint64_t sectors = static_cast<uint64_t>(units) * 512 / static_cast<uint32_t>(sectorSize);
  // From here the disk closes the descriptor. With 8,000,000 units and 4096-byte sectors there are
  // 1,000,000 sectors, so the last one is 999,999.
  Mount::DiskFromUnixBlkdev disk(fd, static_cast<uint32_t>(sectorSize), sectors - 1, true);
  information.Clear();
  information.Drive = &disk;
  information.SectorSize = static_cast<uint32_t>(sectorSize);
  information.Start = 0;
  information.Size = sectors;
  information.CandidateTypes = 0xFFFFFFFFu;
  const Common::Error error = resizer::ReadInformation(information);
  // The disk is a local, and information outlives it.
  information.Drive = nullptr;
  // A kind named but not read (a version our processors do not take) is
  // still one the kernel mounts by name: that is what this mount is for.
  if (error.Failed() && information.FSType == 0) throw error;
  information.VolumeLabel[resizer::PartitionInformation::kLabelUnits - 1] = 0;
  informationRead = true;
}

void BlkdevMountable::Unmount() {
  if (!mounted) throw Mount::MountError(COMMON_LINE_TAG, Mount::kErrUnmount);
  // FSType still has to be the one read at mount time, so the information is given up only after
  // the unmount succeeded; a throw leaves mounted set.
  if (MountedByName(information.FSType)) {
    if (!Mount::UnmountWithRetry(mountDirectory, Mount::kUnmountForceLast | Mount::kUnmountRetryBusy))
      throw Mount::MountErrnoError(COMMON_LINE_TAG, Mount::kErrUnmount);
  } else if (!Mount::UnmountWithCommand(mountDirectory, Mount::kUnmountForceLast | Mount::kUnmountRetryBusy)) {
    throw Mount::MountError(COMMON_LINE_TAG, Mount::kErrUnmount);
  }
  mounted = false;
  informationRead = false;
  mountDirectory.clear();
}

MountHandlerImpl::MountHandlerImpl(std::unique_ptr<BlkdevMountable>& holder) {
  // Made before the holder is emptied: if this throws, the caller still owns the mountable.
  MakeTempMountDir(mountDirectory_);
  mountable_ = std::move(holder);
  try {
    if (mountable_->mounted) throw Mount::MountError(COMMON_LINE_TAG, Mount::kErrDeviceBusy);
    mountable_->Probe();
    const uint32_t type = mountable_->information.FSType;
    const std::string options = Mount::KernelMountOptions(type);
    if (MountedByName(type)) {
      // The general options travel as flags here and only the type's own as text; the command
      // below gets both in one string.
      if (Mount::Kernel().mount(mountable_->devicePath.c_str(), mountDirectory_.c_str(), Mount::KernelFsName(type),
                                kMountFlags, options.c_str()) != 0)
        throw Mount::MountErrnoError(COMMON_LINE_TAG, Common::kErrNotSupported);
    } else {
      // The kernel probes the kind itself; every name is an argument of its own.
      const std::string all = options.empty() ? kMountOptions : std::string(kMountOptions) + "," + options;
      if (Mount::RunProgram({"/bin/mount", "-o", all, mountable_->devicePath, mountDirectory_}, true) != 0)
        throw Mount::MountError(COMMON_LINE_TAG, Common::kErrNotSupported);
    }
    mountable_->mountDirectory = mountDirectory_;
    mountable_->mounted = true;
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the directory has to be
    // removed here.
    mountable_.reset();
    RemoveMountDir(mountDirectory_);
    throw;
  }
}

MountHandlerImpl::~MountHandlerImpl() {
  // First, so that Find can no longer hand out a handler that is being taken down.
  NativeMountRegistry::Forget(this);
  try {
    mountable_->Unmount();
  } catch (const Common::Error& error) {
    Common::TraceError(4, error);
  } catch (...) {
    // A destructor cannot pass it on: the process would end here.
    Common::TraceError(4, Mount::MountError(COMMON_LINE_TAG, Mount::kErrUnmount));
  }
  mountable_.reset();
  RemoveMountDir(mountDirectory_);
}

rio_dir* MountHandlerImpl::OpenRoot() {
  // The extra reference keeps the count above zero while the view is built, whatever it adds and
  // releases itself.
  AddRef();
  rio_dir* root = new MountedDir(mountDirectory_, this);
  Release();
  return root;
}

rio_dir* MountHandlerImpl::OpenDirectory(const char16_t* path) {
  std::unique_ptr<rio_dir> root(OpenRoot());
  return root ? root->OpenDirectory(path) : nullptr;
}

const char16_t* MountHandlerImpl::GetVolumeLabel() {
  mountable_->Probe();
  return mountable_->information.VolumeLabel;
}

uint32_t MountHandlerImpl::GetFileSystemType() {
  mountable_->Probe();
  return mountable_->information.FSType;
}

void NativeMountRegistry::Register(const std::string& devicePath, MountHandlerImpl* handler) {
  Registry& r = TheRegistry();
  Common::MutexGuard lock(r.mutex);
  r.handlers[devicePath] = handler;
}

void NativeMountRegistry::Forget(MountHandlerImpl* handler) {
  Registry& r = TheRegistry();
  Common::MutexGuard lock(r.mutex);
  // Searches by handler, not by path: a newer handler registered for the same device keeps its
  // entry.
  for (auto it = r.handlers.begin(); it != r.handlers.end();)
    it = it->second == handler ? r.handlers.erase(it) : std::next(it);
}

MountHandlerImpl* NativeMountRegistry::Find(const std::string& devicePath) {
  Registry& r = TheRegistry();
  Common::MutexGuard lock(r.mutex);
  const auto found = r.handlers.find(devicePath);
  return found == r.handlers.end() ? nullptr : found->second;
}

}  // namespace UnixNativeMount

namespace Mount {

DiskFromUnixBlkdev::DiskFromUnixBlkdev(int fd, uint32_t sectorSize, uint64_t lastSector, bool readOnly)
    : fd_(fd), readOnly_(readOnly) {
  SetGeometry(sectorSize, lastSector, Fdisk::Locus{63, 15, lastSector / 16 / 63});
}

DiskFromUnixBlkdev::~DiskFromUnixBlkdev() {
  if (fd_ >= 0) Common::SafeClose(fd_);
}

Common::Error DiskFromUnixBlkdev::IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  const bool write = op == Fdisk::DiskOp::Write;
  if (op == Fdisk::DiskOp::Flush || write) {
    if (readOnly_) return Common::FileError(COMMON_LINE_TAG, Common::kErrReadOnly);
    if (!write) return Common::Error();
  } else if (op != Fdisk::DiskOp::Read) {
    return Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  }
  // 64-bit byte counts, moved a gigabyte at a time at most.
  const uint64_t total = count * sectorSize_;
  uint64_t offset = first * sectorSize_;
  uint64_t done = 0;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  while (done < total) {
    const uint64_t piece = total - done < kMaxTransfer ? total - done : kMaxTransfer;
    const ssize_t n = write ? pwrite(fd_, bytes + done, piece, static_cast<off_t>(offset))
                            : pread(fd_, bytes + done, piece, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the device ended before the transfer did: an error too, but errno says
    // nothing about it.
    if (n <= 0) {
      Common::Error error = Common::FileError(COMMON_LINE_TAG, write ? Common::kErrFileWrite : Common::kErrFileRead);
      if (n < 0) error.SetSystemReason(errno);
      return error;
    }
    // A short transfer is no error; the loop goes on behind the bytes already moved.
    done += static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return Common::Error();
}

}  // namespace Mount
