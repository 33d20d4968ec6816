#include "engine/platform/simple_disk_smart.h"

#include <cstring>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {
namespace {

class DummyCallbacksBundle : public SimpleDiskSmart::CallbacksBundle {
 public:
  int OnIoError(uint64_t, DiskOp, Common::Error*) override { return kGiveUp; }
  bool IsDiskRemoved() override { return false; }
};

}  // namespace

// The retry of one failed request. A failed run is halved until its pieces
// succeed or are single sectors, so one bad sector in a long run costs a few
// dozen requests instead of one per sector; the sectors are still handled,
// and the bundle asked, in ascending order.
struct SimpleDiskSmart::Retry {
  SimpleDiskSmart& view;
  SimpleDisk& device;
  DiskOp op;
  size_t sectorBytes;
  // The result of the last sector handled.
  Common::Error status;

  static uint8_t* Advance(uint8_t* p, uint64_t sectors, size_t sectorBytes) {
    return p == nullptr ? p : p + static_cast<size_t>(sectors) * sectorBytes;
  }

  // False when the bundle gave up; `status` then holds the sector's error.
  bool Range(uint64_t first, uint8_t* p, uint64_t count, bool knownBad) {
    if (count == 1) return Sector(first, p);
    if (!knownBad && !view.callbacks_->IsDiskRemoved()) {
      Common::Error result = device.IoOp(op, first, p, count);
      if (!result.Failed()) {
        status = result;
        return true;
      }
    }
    const uint64_t half = count / 2;
    if (!Range(first, p, half, false)) return false;
    return Range(first + half, Advance(p, half, sectorBytes), count - half, false);
  }

  bool Sector(uint64_t sector, uint8_t* p) {
    for (;;) {
      if (op == DiskOp::Read && p != nullptr) std::memset(p, 0, sectorBytes);
      if (view.callbacks_->IsDiskRemoved())
        status = Common::Error(COMMON_LINE_TAG, SectorIo::Codes::kDiskRemoved);
      else
        status = device.IoOp(op, sector, p, 1);
      if (!status.Failed() || view.skipAll_) return true;
      switch (view.callbacks_->OnIoError(sector, op, &status)) {
        case CallbacksBundle::kSkipAll:
          view.skipAll_ = true;
          status = Common::NoError;
          return true;
        case CallbacksBundle::kRetry:
          continue;
        case CallbacksBundle::kSkip:
          status = Common::NoError;
          return true;
        default:
          return false;
      }
    }
  }
};

SimpleDiskSmart::SimpleDiskSmart(const WeakObject<SimpleDisk>& inner)
    : skipAll_(false), inner_(inner), callbacks_(new DummyCallbacksBundle()) {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  if (!device)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound,
                 Common::Msg(SectorIo::Messages::kDiskNotFound));
  SetGeometry(device->GetSectorSize(), device->GetMaxAbsSector(), *device->GetMaxLocus());
}

Common::Error SimpleDiskSmart::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  if (!device)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound,
                               SectorIo::Messages::kDiskNotFound);
  Common::Error status = device->IoOp(op, first, buffer, count);
  if (!status.Failed() || count == 0) return status;

  Retry retry{*this, *device, op, GetSectorSize(), status};
  retry.Range(first, static_cast<uint8_t*>(buffer), count, true);
  return retry.status;
}

Common::Error SimpleDiskSmart::ZeroSectors(uint64_t first, uint64_t count) {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  if (!device)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound,
                               SectorIo::Messages::kDiskNotFound);
  const Common::Error status = device->ZeroSectors(first, count);
  if (!status.Failed() || count == 0) return status;
  return SimpleDisk::ZeroSectors(first, count);
}

void SimpleDiskSmart::SetCallbacks(std::unique_ptr<CallbacksBundle>& bundle) {
  if (bundle.get() == callbacks_.get()) {
    // Already ours: the caller's pointer must not delete it a second time.
    bundle.release();
    return;
  }
  if (!bundle) {
    callbacks_.reset(new DummyCallbacksBundle());
    return;
  }
  callbacks_ = std::move(bundle);
}

SectorOrigin SimpleDiskSmart::GetOrigin() const noexcept {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  return device ? device->GetOrigin() : SimpleDisk::GetOrigin();
}

}  // namespace Fdisk
