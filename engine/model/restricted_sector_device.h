#pragma once
// The sector devices the model hands out. A restricted device stands in
// front of another device, refers to it only weakly, and applies one of the
// restriction kinds: full access, read-only or offline. A protected device
// owns a restricted device together with a lock guard, so the portion or
// device stays locked exactly as long as the sector device is in use, and
// logs every failed transfer.
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "engine/core/base/locking.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {

class SimpleDiskRestricted : public SimpleDisk {
 public:
  // Restriction kinds; any other kind refuses everything as not implemented.
  static constexpr uint32_t kFullAccess = 0;
  // Writes refused, everything else forwarded.
  static constexpr uint32_t kReadOnly = 1;
  // Everything refused.
  static constexpr uint32_t kOffline = 2;

  class Impl;

  // A device without a target: sector size 0, last sector 0, the default
  // geometry, kind 2, and every request succeeds without touching the
  // buffer.
  static std::unique_ptr<SimpleDiskRestricted> Create();
  // Over `inner`, whose sector size, last sector and geometry are copied
  // now and never refreshed. Throws Common::Error 0x100C01 when the device
  // has gone.
  static std::unique_ptr<SimpleDiskRestricted> Create(const WeakObject<SimpleDisk>& inner,
                                                      uint32_t kind);
  // Of `kind` over a device that has already gone: the fields of the
  // argument-less device, and every transfer the kind lets through answers
  // 0x100C02 instead of pretending to succeed.
  static std::unique_ptr<SimpleDiskRestricted> CreateOverGone(uint32_t kind);

  virtual uint32_t GetRestrictionKind() const = 0;

 protected:
  SimpleDiskRestricted() = default;
};

class SimpleDiskProtected : public SimpleDiskRestricted {
 public:
  // Throws Fdisk::Error 0x100404 for an empty restricted device.
  SimpleDiskProtected(const WiseObject<SimpleDiskRestricted>& restricted,
                      const WiseObject<Locking::AbstractScopedGuard>& guard);
  // Gives the lock back before the restricted device goes.
  ~SimpleDiskProtected() override;

  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  Common::Error ZeroSectors(uint64_t first, uint64_t count) override;
  uint32_t IoOpAsync(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  uint32_t GetRestrictionKind() const override;
  SectorOrigin GetOrigin() const noexcept override { return restricted_->GetOrigin(); }

 private:
  WiseObject<SimpleDiskRestricted> restricted_;
  WiseObject<Locking::AbstractScopedGuard> guard_;
};

namespace Detail {
// The debug line a protected device writes for a failed transfer.
std::string ProtectedIoFailureText(DiskOp op, uint64_t first, uint64_t count);
}  // namespace Detail

}  // namespace Fdisk
