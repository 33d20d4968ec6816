#pragma once
// A sector device over an engine portion or device that opens the engine's
// own sector device only when first used: for reading, and again for
// writing on the first write (a device opened for writing also serves
// reads). The partition's sectors count from its first sector. A device
// made for a computer whose writes are not allowed refuses every write
// with "Access denied." and opens nothing for it.
#include <cstdint>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/device.h"
#include "engine/model/portion.h"
#include "engine/platform/simple_disk.h"

namespace qir {

namespace SectorDeviceCodes {
constexpr uint32_t kAccessDenied = 0x100409;
constexpr uint32_t kAccessDeniedMessage = 2403;
}  // namespace SectorDeviceCodes

// How each engine object hands out its sector device.
inline Fdisk::WiseObject<Fdisk::SimpleDisk> OpenEngineSectors(const Fdisk::WiseObject<Fdisk::PortionImpl>& portion,
                                                              bool forWrite) {
  return portion->Open(forWrite);
}
inline Fdisk::WiseObject<Fdisk::SimpleDisk> OpenEngineSectors(const Fdisk::WiseObject<Fdisk::DeviceImpl>& device,
                                                              bool forWrite) {
  return device->GetSimpleDisk(forWrite ? Fdisk::IOAccessMode::ID::Locked : Fdisk::IOAccessMode::ID::Unlocked);
}

template <class Source>
class BootRestoreSimpleDisk : public Fdisk::SimpleDisk {
 public:
  BootRestoreSimpleDisk(Source source, uint32_t writesAllowed)
      : source_(std::move(source)), writesAllowed_(writesAllowed) {}
  ~BootRestoreSimpleDisk() override { inner_.reset(); }

  // These open a reading device when none is held; an engine error while
  // opening passes to the caller.
  uint32_t GetSectorSize() const override { return Held().GetSectorSize(); }
  uint64_t GetMaxAbsSector() const override { return Held().GetMaxAbsSector(); }
  const Fdisk::Locus* GetMaxLocus() const override { return Held().GetMaxLocus(); }

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    try {
      switch (op) {
        case Fdisk::DiskOp::Read:
          if (!inner_) Open(false);
          break;
        case Fdisk::DiskOp::Write:
          if (writesAllowed_ == 0)
            return Common::Error(COMMON_LINE_TAG, SectorDeviceCodes::kAccessDenied,
                                 Common::Msg(SectorDeviceCodes::kAccessDeniedMessage));
          if (!inner_ || mode_ != 1) Open(true);
          break;
        case Fdisk::DiskOp::Flush:
          // A barrier covers the writes made through this device; with none
          // open for writing there is nothing to cover.
          if (!inner_ || mode_ != 1) return Common::Error();
          break;
        default:
          return Common::Error();
      }
      return inner_->IoOp(op, first, buffer, count);
    } catch (const Common::Error& error) {
      return error;
    }
  }

  // One transfer of a device made for that call alone: a write is done
  // only once a barrier covers it, since nothing flushes it afterwards.
  Common::Error Transfer(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
    const Common::Error done = IoOp(op, first, buffer, count);
    if (done.Failed() || op != Fdisk::DiskOp::Write) return done;
    return Fdisk::FlushWrites(*this);
  }

  // How the held device was opened: 0 reading, 1 writing; meaningful only
  // while one is held.
  uint32_t GetOpenMode() const noexcept { return mode_; }
  bool IsOpen() const noexcept { return static_cast<bool>(inner_); }

 private:
  // The replacement is made before the held one goes, so a failed open
  // for writing leaves the reading device in place.
  void Open(bool forWrite) const {
    Fdisk::WiseObject<Fdisk::SimpleDisk> opened = OpenEngineSectors(source_, forWrite);
    if (!opened)
      throw Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kDeviceNotFound,
                          Common::Msg(Fdisk::Messages::kDeviceNotFound));
    inner_ = std::move(opened);
    mode_ = forWrite ? 1 : 0;
  }
  const Fdisk::SimpleDisk& Held() const {
    if (!inner_) Open(false);
    return *inner_;
  }

  Source source_;
  uint32_t writesAllowed_;
  mutable uint32_t mode_ = 0;
  mutable Fdisk::WiseObject<Fdisk::SimpleDisk> inner_;
};

using PortionSimpleDisk = BootRestoreSimpleDisk<Fdisk::WiseObject<Fdisk::PortionImpl>>;
using DeviceSimpleDisk = BootRestoreSimpleDisk<Fdisk::WiseObject<Fdisk::DeviceImpl>>;

}  // namespace qir
