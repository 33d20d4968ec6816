#pragma once
// A sector device over another that reports a geometry of the caller's
// choosing (sector size and sectors per track), keeps a log of the requests
// that reached it and fails reads or writes on demand. For the copies whose
// length the source's track decides.
#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"

namespace TestSupport {

class TrackDisk : public Fdisk::SimpleDisk {
 public:
  static constexpr uint32_t kInjectedFailure = 0x100BAD;

  struct Request {
    Fdisk::DiskOp op;
    uint64_t first;
    uint64_t count;
  };

  // The inner device's sector numbers and sizes are the ones requests use;
  // the reported sector size may differ only where nothing is moved.
  TrackDisk(const Fdisk::WiseObject<Fdisk::SimpleDisk>& inner, uint32_t sectorSize, uint8_t sectorsPerTrack)
      : inner_(inner) {
    SetGeometry(sectorSize, inner->GetMaxAbsSector(), Fdisk::Locus{sectorsPerTrack, 254, 0});
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (logRequests) requests.push_back({op, first, count});
    if (op == Fdisk::DiskOp::Write && onWrite) onWrite();
    if ((op == Fdisk::DiskOp::Read && failReads) || (op == Fdisk::DiskOp::Write && failWrites))
      return Common::Error(COMMON_LINE_TAG, kInjectedFailure, u"injected failure");
    const Common::Error done = inner_->IoOp(op, first, buffer, count);
    // A present record with code 0 is success too.
    if (!done.Failed() && zeroRecords) return Common::Error(COMMON_LINE_TAG, 0, u"done");
    return done;
  }
  Fdisk::SectorOrigin GetOrigin() const noexcept override { return inner_->GetOrigin(); }

  uint64_t Count(Fdisk::DiskOp op) const {
    uint64_t n = 0;
    for (const Request& r : requests) n += r.op == op ? 1 : 0;
    return n;
  }

  std::vector<Request> requests;
  bool logRequests = true;
  std::function<void()> onWrite;
  bool failReads = false;
  bool failWrites = false;
  bool zeroRecords = false;

 private:
  Fdisk::WiseObject<Fdisk::SimpleDisk> inner_;
};

}  // namespace TestSupport
