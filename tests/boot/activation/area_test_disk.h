#pragma once
// The partition's device for the loader-area tests: memory sectors, a log
// of requests, reads or writes that fail on demand and a cut after a
// number of writes (later writes fail and change nothing).
#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "tests/support/memory_simple_disk.h"

namespace TestSupport {

class AreaTestDisk : public MemorySimpleDisk {
 public:
  static constexpr uint32_t kFailure = 0x100BAD;
  struct Request {
    Fdisk::DiskOp op;
    uint64_t first;
    uint64_t count;
  };
  explicit AreaTestDisk(uint64_t sectors = 4096) : MemorySimpleDisk(sectors) {}

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    requests.push_back({op, first, count});
    if (op == Fdisk::DiskOp::Read && failRead && failRead(first))
      return Common::Error(COMMON_LINE_TAG, kFailure, u"injected read failure");
    if (op == Fdisk::DiskOp::Write) {
      if (writesLeft == 0 || (failWrite && failWrite(first)))
        return Common::Error(COMMON_LINE_TAG, kFailure, u"injected write failure");
      if (writesLeft > 0) --writesLeft;
    }
    if ((op == Fdisk::DiskOp::Read || op == Fdisk::DiskOp::Write) && first + count > GetMaxAbsSector() + 1) {
      outside = true;
      return Common::Error(COMMON_LINE_TAG, kFailure, u"outside the device");
    }
    return MemorySimpleDisk::IoOp(op, first, buffer, count);
  }
  std::vector<uint8_t> Sectors(uint64_t first, uint64_t count) {
    std::vector<uint8_t> bytes(count * 512);
    MemorySimpleDisk::IoOp(Fdisk::DiskOp::Read, first, bytes.data(), count);
    return bytes;
  }
  uint64_t Count(Fdisk::DiskOp op) const {
    uint64_t n = 0;
    for (const Request& r : requests) n += r.op == op ? 1 : 0;
    return n;
  }

  std::vector<Request> requests;
  std::function<bool(uint64_t)> failRead;
  std::function<bool(uint64_t)> failWrite;
  // Negative: no cut.
  int64_t writesLeft = -1;
  bool outside = false;
};

}  // namespace TestSupport
