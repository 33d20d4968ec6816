#include "mount/drivetree/krelvd_device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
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

namespace {

// A kernel waiting on one request at a time sends the next one a few
// microseconds after its answer, and sleeping in between costs a wake on
// every request. So after an answer the thread looks again without
// sleeping for a short while, but only when the last record came within
// that while too: after a longer pause it sleeps at once, and an idle
// server spins once at most. With one processor to run on, looking would
// only keep the kernel's side from running.
struct RequestSpinWindow {
  static constexpr int64_t kLongestNs = 64000;
  RequestSpinWindow() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    usable = sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
    ns = usable ? kLongestNs : 0;
  }
  bool usable;
  int64_t ns;
};

int64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int WaitForRequestRecords(pollfd (&watched)[2], RequestSpinWindow& spin) {
  const int64_t since = MonotonicNs();
  if (spin.ns > 0) {
    do {
      const int ready = poll(watched, 2, 0);
      if (ready != 0) return ready;
    } while (MonotonicNs() - since < spin.ns);
  }
  const int ready = poll(watched, 2, -1);
  spin.ns = spin.usable && MonotonicNs() - since <= RequestSpinWindow::kLongestNs ? RequestSpinWindow::kLongestNs : 0;
  return ready;
}

}  // namespace

uint32_t KrelvdMountable::Serve(void* self) { return static_cast<KrelvdMountable*>(self)->ServeBlockRequests(); }

uint32_t KrelvdMountable::ServeBlockRequests() {
  // Each wake takes every record the module has ready in one read and
  // answers them all with one write: a wake per request each way is what
  // serving costs, not the copies.
  // One more than a read takes: room for a failure record after them.
  uint8_t records[(kMaxBatchRecords + 1) * kRequestRecordSize] = {};
  // The fields of the last request, which a failure record of our own carries.
  uint8_t last[kRequestRecordSize] = {};
  bool stoppedByPipe = false;
  RequestSpinWindow spin;
  for (;;) {
    size_t answers = 0;
    bool failed = false;
    bool failureRecord = false;
    // poll, not select: the descriptors may lie past FD_SETSIZE.
    const int stopEnd = stopRead_.load();
    pollfd watched[2] = {{control_, POLLIN, 0}, {stopEnd, POLLIN, 0}};
    const int ready = WaitForRequestRecords(watched, spin);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) {
      perror("poll");
      failureRecord = true;
    } else if (watched[1].revents != 0) {
      failureRecord = true;
      stoppedByPipe = true;
    } else {
      const ssize_t got = Control().read(control_, records, kMaxBatchRecords * kRequestRecordSize);
      if (got < 0) perror("read(&krelvd_req)");
      answers = got > 0 ? static_cast<size_t>(got) / kRequestRecordSize : 0;
      if (answers != 0) {
        failed = !AnswerBlockRequests(records, answers, disk_, first_, count_, buffer_, bufferLength_);
        memcpy(last, records + (answers - 1) * kRequestRecordSize, sizeof last);
      }
      // Nothing, or a piece of a record after the whole ones.
      failureRecord = got <= 0 || static_cast<size_t>(got) % kRequestRecordSize != 0;
    }
    if (failureRecord) {
      uint8_t* record = records + answers * kRequestRecordSize;
      memcpy(record, last, sizeof last);
      Common::PutLE32(record, kFailedBit);
      ++answers;
      failed = true;
    }
    const ssize_t ignored = Control().write(control_, records, answers * kRequestRecordSize);
    (void)ignored;
    // The first failure ends serving, once the records read with it are answered.
    if (failed) break;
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
