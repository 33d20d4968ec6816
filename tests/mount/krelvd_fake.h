#pragma once
// A stand-in for the snapshot module's control device: the records travel
// over a socket pair (the test holds the kernel's end; a message is what
// one read of the control device gives), the shared buffer is a memfd
// mapped by both sides, and the node directory and "/proc/devices" are
// files of a temporary folder.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "hostlibs/hallorn/hallorn.h"
#include "mount/drivetree/krelvd_device.h"
#include "mount/linux/kernel_calls.h"
#include "tests/support/process.h"

namespace KrelvdFake {

struct Module {
  int kernelEnd = -1;
  int programEnd = -1;
  int memfd = -1;
  uint32_t major = 240;
  uint32_t minor = 3;
  uint32_t length = 65536;
  std::vector<unsigned long> requests;
  uint64_t announcedUnits = 0;
  off_t mappedAt = -1;
  std::vector<std::string> nodes;  // mknod calls: path
  int lowestControlFd = 0;         // the control descriptor's least number
  uint8_t* kernelView = nullptr;   // the test's mapping of the whole buffer file
  size_t viewLength = 0;

  uint8_t* Buffer() { return kernelView + static_cast<size_t>(minor - 1) * length; }
};

inline Module*& Current() {
  static Module* module = nullptr;
  return module;
}

inline int Open(const char*, int) { return fcntl(Current()->programEnd, F_DUPFD_CLOEXEC, Current()->lowestControlFd); }
inline int Ioctl(int, unsigned long request, void* argument) {
  Module& m = *Current();
  m.requests.push_back(request);
  if (request == Mount::kCreateDevice) m.announcedUnits = Common::GetLE64(argument);
  if (request == Mount::kDescribeDevice) {
    auto* info = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(Common::GetLE64(argument)));
    Common::PutLE32(info + 4, m.major);
    Common::PutLE32(info + 8, m.minor);
    Common::PutLE32(info + 28, m.length);
  }
  return 0;
}
inline ssize_t Read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
inline ssize_t Write(int fd, const void* buffer, size_t size) { return ::write(fd, buffer, size); }
inline void* Map(size_t length, int, off_t offset) {
  Current()->mappedAt = offset;
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, Current()->memfd, offset);
}
inline int Mknod(const char* path, mode_t mode, dev_t device) {
  Current()->nodes.push_back(path);
  return ::mknod(path, mode, device);
}

// Installs the fake for the life of the object.
class Scope {
 public:
  explicit Scope(bool listed = true, uint32_t bufferLength = 65536) {
    module.length = bufferLength;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    module.kernelEnd = pair[0];
    const timeval answerWait = {20, 0};
    setsockopt(module.kernelEnd, SOL_SOCKET, SO_RCVTIMEO, &answerWait, sizeof answerWait);
    module.programEnd = pair[1];
    module.memfd = memfd_create("krelvd-buffer", MFD_CLOEXEC);
    module.viewLength = static_cast<size_t>(module.minor) * module.length;
    if (ftruncate(module.memfd, static_cast<off_t>(module.viewLength)) != 0) throw std::runtime_error("ftruncate");
    module.kernelView = static_cast<uint8_t*>(
        ::mmap(nullptr, module.viewLength, PROT_READ | PROT_WRITE, MAP_SHARED, module.memfd, 0));
    devDir = dir / "dev";
    mkdir(devDir.c_str(), 0755);
    procDevices = dir / "devices";
    std::ofstream(procDevices) << "Character devices:\n  1 mem\n  10 misc\n"
                               << (listed ? "254 krelvdctl\n" : "") << "\nBlock devices:\n  7 loop\n";
    savedProc = Mount::ProcDevicesPath();
    Mount::ProcDevicesPath() = procDevices;
    HallornSetDevDirectory(devDir.c_str());
    Current() = &module;
    Mount::Control() = Mount::KrelvdControl{&Open, &Ioctl, &Read, &Write, &Map};
    Mount::Kernel().mknod = &Mknod;
  }
  ~Scope() {
    Mount::Control() = Mount::DefaultControl();
    Current() = nullptr;
    Mount::ProcDevicesPath() = savedProc;
    HallornSetDevDirectory(nullptr);
    munmap(module.kernelView, module.viewLength);
    close(module.memfd);
    close(module.kernelEnd);
    close(module.programEnd);
  }

  struct Record {
    uint32_t kind;
    uint64_t position;
    uint32_t length;
    uint32_t passed = 0x1234;
  };

  // Sends the records in one message, as a kernel keeping them all
  // outstanding (their data shares the buffer in order), and waits
  // (bounded) for the one message that answers them: a status word each,
  // -1 each when no full answer came, -2 for an answer out of order.
  std::vector<int64_t> Requests(const std::vector<Record>& records) {
    std::vector<uint8_t> message(records.size() * Mount::kRequestRecordSize);
    for (size_t i = 0; i < records.size(); ++i) {
      uint8_t* r = message.data() + i * Mount::kRequestRecordSize;
      Common::PutLE32(r, records[i].kind);
      Common::PutLE32(r + 4, records[i].passed);
      Common::PutLE64(r + 8, records[i].position);
      Common::PutLE32(r + 16, records[i].length);
    }
    std::vector<int64_t> statuses(records.size(), -1);
    if (::write(module.kernelEnd, message.data(), message.size()) != static_cast<ssize_t>(message.size()))
      return statuses;
    // One blocking read bounded by the socket's receive time-out: a poll
    // before it would add a call per answer to what the server is timed by.
    std::vector<uint8_t> answer(message.size() + Mount::kRequestRecordSize);
    ssize_t got;
    do got = ::read(module.kernelEnd, answer.data(), answer.size());
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(message.size())) return statuses;
    for (size_t i = 0; i < records.size(); ++i) {
      const uint8_t* a = answer.data() + i * Mount::kRequestRecordSize;
      const bool same = Common::GetLE32(a + 4) == records[i].passed &&
                        Common::GetLE64(a + 8) == records[i].position && Common::GetLE32(a + 16) == records[i].length;
      statuses[i] = same ? Common::GetLE32(a) : -2;
    }
    return statuses;
  }
  // One request alone: its status word, or -1 when none came.
  int64_t Request(uint32_t kind, uint64_t position, uint32_t length, uint32_t passed = 0x1234) {
    return Requests({{kind, position, length, passed}})[0];
  }

  Module module;
  TestSupport::TempDir dir;
  std::string devDir, procDevices, savedProc;
  Mount::ScopedKernelCalls kernel;
};

}  // namespace KrelvdFake
