#include "mount/drivetree/krelvd_device.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/safe_close.h"
#include "common/shared_library.h"
#include "common/trace.h"
#include "hostlibs/hallorn/hallorn.h"
#include "mount/drivetree/mount_errors.h"
#include "mount/linux/command_runner.h"
#include "mount/linux/kernel_calls.h"
#include "mount/linux/linux_utils.h"

namespace Mount {

namespace {

int ControlOpen(const char* path, int flags) { return ::open(path, flags); }
int ControlIoctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }
ssize_t ControlRead(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t ControlWrite(int fd, const void* buffer, size_t size) { return ::write(fd, buffer, size); }
void* ControlMmap(size_t length, int fd, off_t offset) {
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
}

const KrelvdControl kDefaultControl = {&ControlOpen, &ControlIoctl, &ControlRead, &ControlWrite, &ControlMmap};

constexpr const char* kControlName = "krelvdctl";

}  // namespace

KrelvdControl& Control() noexcept {
  static KrelvdControl table = kDefaultControl;
  return table;
}
const KrelvdControl& DefaultControl() noexcept { return kDefaultControl; }

std::string& ProcDevicesPath() {
  static std::string path = "/proc/devices";
  return path;
}

int ParseProcDevicesMajor(const char* text, size_t size) {
  size_t at = 0;
  while (at < size) {
    size_t end = at;
    while (end < size && text[end] != '\n') ++end;
    const std::string line(text + at, end - at);
    at = end + 1;
    if (line.find(kControlName) == std::string::npos) continue;
    size_t p = 0;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    // strtol of the digits there; a line with none gives 0.
    long value = 0;
    bool negative = false;
    if (p < line.size() && (line[p] == '-' || line[p] == '+')) negative = line[p++] == '-';
    while (p < line.size() && line[p] >= '0' && line[p] <= '9' && value < 0x7FFFFFFF)
      value = value * 10 + (line[p++] - '0');
    if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
    return static_cast<int>(negative ? -value : value);
  }
  return -1;
}

int FindControlDeviceMajor() {
  FILE* f = fopen(ProcDevicesPath().c_str(), "re");
  if (!f) throw MountErrnoError(COMMON_LINE_TAG, Common::kErrFileOpen);
  char line[1024];
  int major = -1;
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, kControlName)) {
      major = ParseProcDevicesMajor(line, strlen(line));
      break;
    }
  }
  Common::SafeFclose(f);
  return major;
}

std::string ModuleImagePath() {
  const std::string& module = Common::GetModulePath();
  const size_t slash = module.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : module.substr(0, slash);
  return dir + (IsKernel26Or3() ? "/krelvd26.ko" : "/krelvd.ko");
}

// ---- the buffered disk -----------------------------------------------------

Common::Error MemBufferedDisk::IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  const uint32_t s = source_->GetSectorSize();
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  if (op == Fdisk::DiskOp::Read) {
    const Common::Error error = source_->IoOp(op, first, buffer, count);
    Common::MutexGuard lock(mutex_);
    if (kept_.empty()) return error;
    for (auto it = kept_.lower_bound(first); it != kept_.end() && it->first - first < count; ++it)
      memcpy(bytes + (it->first - first) * s, it->second.get(), s);
    return error;
  }
  if (op != Fdisk::DiskOp::Write) return source_->IoOp(op, first, buffer, count);
  Common::MutexGuard lock(mutex_);
  if (mode_ == 0) {
    for (uint64_t i = 0; i < count; ++i) {
      std::unique_ptr<uint8_t[]>& data = kept_[first + i];
      if (!data) data.reset(new uint8_t[s]);
      memcpy(data.get(), bytes + i * s, s);
    }
    return Common::Error();
  }
  const Common::Error flushed = FlushKept();
  if (flushed.Failed()) return flushed;
  return source_->IoOp(op, first, buffer, count);
}

// Runs of consecutive kept sectors, ascending, at most 32 a write. Only the
// runs the source took are forgotten: the kernel was told its writes
// succeeded, so a failed run and those after it wait for the next write.
Common::Error MemBufferedDisk::FlushKept() {
  if (kept_.empty()) return Common::Error();
  const uint32_t s = source_->GetSectorSize();
  std::unique_ptr<uint8_t[]> staging(new uint8_t[static_cast<size_t>(kRunSectors) * s]);
  auto it = kept_.begin();
  while (it != kept_.end()) {
    const auto runStart = it;
    const uint64_t first = it->first;
    uint32_t length = 0;
    while (it != kept_.end() && it->first == first + length && length < kRunSectors) {
      memcpy(staging.get() + static_cast<size_t>(length) * s, it->second.get(), s);
      ++length;
      ++it;
    }
    const Common::Error error = source_->IoOp(Fdisk::DiskOp::Write, first, staging.get(), length);
    if (error.Failed()) return error;
    kept_.erase(runStart, it);
  }
  return Common::Error();
}

void MemBufferedDisk::EnableWriteThrough() {
  if (mode_ == 1) return;
  Common::MutexGuard lock(mutex_);
  mode_ = 1;
}

size_t MemBufferedDisk::KeptSectors() {
  Common::MutexGuard lock(mutex_);
  return kept_.size();
}

uint32_t MemBufferedDisk::Mode() {
  Common::MutexGuard lock(mutex_);
  return mode_;
}

// ---- the device ------------------------------------------------------------

void KrelvdMountable::MakeNode(const std::string& path, mode_t type, dev_t device) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if ((st.st_mode & S_IFMT) == type && st.st_rdev == device) return;
    unlink(path.c_str());
  }
  const mode_t saved = umask(022);
  const int rc = Kernel().mknod(path.c_str(), type | 0600, device);
  const int err = errno;
  umask(saved);
  if (rc != 0) {
    errno = err;
    throw MountErrnoError(COMMON_LINE_TAG, Common::kErrFileCreate);
  }
}

KrelvdMountable::KrelvdMountable(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount)
    : disk_(device), first_(firstSector), count_(sectorCount) {
  try {
    Start();
  } catch (...) {
    Stop();
    throw;
  }
}

void KrelvdMountable::Start() {
  int major = FindControlDeviceMajor();
  if (major == -1) {
    // The module lies beside the plug-in; a file of its name in the working
    // directory is never loaded.
    RunProgram({"insmod", ModuleImagePath()}, true);
    major = FindControlDeviceMajor();
    if (major == -1) throw MountError(COMMON_LINE_TAG, Common::kErrFileOpen);
  }
  const std::string devDir = DeviceTable::DevDirectory();
  const std::string controlPath = devDir + kControlName;
  MakeNode(controlPath, S_IFCHR, makedev(static_cast<unsigned>(major), 0));
  control_ = Control().open(controlPath.c_str(), O_RDWR | O_CLOEXEC);
  if (control_ < 0) throw MountErrnoError(COMMON_LINE_TAG, Common::kErrFileOpen);
  fcntl(control_, F_SETFD, FD_CLOEXEC);
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw MountErrnoError(COMMON_LINE_TAG, Common::kErrFileCreate);
  stopRead_ = pipeEnds[0];
  stopWrite_ = pipeEnds[1];

  const uint32_t sectorSize = disk_.GetSectorSize();
  uint8_t size[12] = {};
  Common::PutLE64(size, count_ * (sectorSize / 512));
  if (Control().ioctl(control_, kCreateDevice, size) != 0) throw MountErrnoError(COMMON_LINE_TAG, Common::kErrFileRead);
  uint8_t info[kDeviceInfoSize] = {};
  // The buffer's address fills the first two words on a 64-bit process.
  uint8_t query[12] = {};
  Common::PutLE64(query, reinterpret_cast<uintptr_t>(info));
  Common::PutLE32(query + 8, kDeviceInfoSize);
  if (Control().ioctl(control_, kDescribeDevice, query) != 0)
    throw MountErrnoError(COMMON_LINE_TAG, Common::kErrFileRead);
  const uint32_t devMajor = Common::GetLE32(info + 4), devMinor = Common::GetLE32(info + 8), length = Common::GetLE32(info + 28);

  char node[4096];
  snprintf(node, sizeof node, "%skrelvd%ud", devDir.c_str(), devMinor);
  MakeNode(node, S_IFBLK, makedev(devMajor, devMinor));
  nodePath_ = node;
  if (!devicePath.empty()) throw MountError(COMMON_LINE_TAG, kErrInvalidUsage);
  devicePath = nodePath_;

  if (devMinor == 0 || length == 0) {
    errno = EINVAL;
    throw MountErrnoError(COMMON_LINE_TAG, Common::kErrFileRead);
  }
  void* mapped = Control().mmap(length, control_, static_cast<off_t>(devMinor - 1) * length);
  if (mapped == MAP_FAILED || !mapped) throw MountErrnoError(COMMON_LINE_TAG, Common::kErrFileRead);
  buffer_ = static_cast<uint8_t*>(mapped);
  bufferLength_ = length;
  memset(buffer_, 0x55, length);
  thread_.reset(new Common::Thread(&KrelvdMountable::Serve, this));
  if (thread_->GetError().Failed()) {
    const Common::Error error = thread_->GetError();
    thread_.reset();
    throw error;
  }
  thread_->SetPriority(3);
}

uint32_t KrelvdMountable::Serve(void* self) { return static_cast<KrelvdMountable*>(self)->ServeBlockRequests(); }

uint32_t KrelvdMountable::ServeBlockRequests() {
  const uint32_t sectorSize = disk_.GetSectorSize();
  const uint64_t factor = sectorSize / 512 ? sectorSize / 512 : 1;
  uint8_t record[kRequestRecordSize] = {};
  bool stoppedByPipe = false;
  for (;;) {
    uint32_t status = 0;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(control_, &readable);
    const int stopEnd = stopRead_.load();
    FD_SET(stopEnd, &readable);
    const int top = control_ > stopEnd ? control_ : stopEnd;
    const int ready = select(top + 1, &readable, nullptr, nullptr, nullptr);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) {
      perror("select");
      status = kFailedBit;
    } else if (FD_ISSET(stopEnd, &readable)) {
      status = kFailedBit;
      stoppedByPipe = true;
    } else {
      const ssize_t got = Control().read(control_, record, sizeof record);
      if (got < 0) perror("read(&krelvd_req)");
      if (got != static_cast<ssize_t>(sizeof record)) {
        status = kFailedBit;
      } else {
        const uint32_t kind = Common::GetLE32(record);
        const uint64_t position = Common::GetLE64(record + 8);
        const uint32_t length = Common::GetLE32(record + 16);
        status = kind;
        const uint64_t count = length / sectorSize;
        const uint64_t start = position / factor;
        // Nothing outside the volume or the shared buffer is ever touched.
        if (kind > 1 || length % sectorSize != 0 || position % factor != 0 || length > bufferLength_ ||
            start > count_ || count > count_ - start) {
          status = kind | kFailedBit;
        } else if (count != 0) {
          const Common::Error error = disk_.IoOp(kind == 0 ? Fdisk::DiskOp::Read : Fdisk::DiskOp::Write,
                                                 first_ + start, buffer_, count);
          if (error.Failed()) status |= kFailedBit;
        }
      }
    }
    Common::PutLE32(record, status);
    const ssize_t ignored = Control().write(control_, record, sizeof record);
    (void)ignored;
    if (status & kFailedBit) break;
  }
  Common::SafeClose(stopRead_.exchange(-1));
  return stoppedByPipe ? 0 : 1;
}

void KrelvdMountable::Unmount() {
  BlkdevMountable::Unmount();
  Stop();
}

void KrelvdMountable::Stop() noexcept {
  if (stopped_) return;
  stopped_ = true;
  if (thread_) {
    if (stopRead_ >= 0 && stopWrite_ >= 0 && ::write(stopWrite_, "S", 1) != 1)
      Common::TraceError(4, MountErrnoError(COMMON_LINE_TAG, Common::kErrFileWrite));
    thread_->Join();
  }
  if (buffer_) munmap(buffer_, bufferLength_);
  buffer_ = nullptr;
  bufferLength_ = 0;
  if (control_ >= 0) Common::SafeClose(control_);
  control_ = -1;
  const int readEnd = stopRead_.exchange(-1);
  if (readEnd >= 0) Common::SafeClose(readEnd);
  if (stopWrite_ >= 0) Common::SafeClose(stopWrite_);
  stopWrite_ = -1;
}

KrelvdMountable::~KrelvdMountable() { Stop(); }

UnixNativeMount::MountHandlerImpl* CreateNativeMount(Fdisk::SimpleDisk* device, uint64_t firstSector,
                                                     uint64_t sectorCount) {
  std::unique_ptr<UnixNativeMount::BlkdevMountable> holder(new KrelvdMountable(device, firstSector, sectorCount));
  const std::string path = holder->devicePath;
  auto* handler = new UnixNativeMount::MountHandlerImpl(holder);
  UnixNativeMount::NativeMountRegistry::Register(path, handler);
  return handler;
}

FileSystemMountHandler* OpenNativeMount(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                        uint32_t, const uint8_t*, const uint8_t*, uint32_t filterBits) {
  if (filterBits != 0) return nullptr;
  try {
    return CreateNativeMount(device, firstSector, sectorCount);
  } catch (...) {
    return nullptr;
  }
}

namespace {
const bool g_installed = (SetProbeFactory(ProbeRow::kKernelMount, &OpenNativeMount), true);
}  // namespace

}  // namespace Mount
