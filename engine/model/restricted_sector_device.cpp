/*
 * Puts sector devices behind two layers. A protected device passes each request to its restricted
 * device, which hands it to the strategy picked when it was built. The forwarding strategy checks
 * the restriction kind first, then locks its weak reference to the target, and only then passes
 * the request on. Refusals and failures come back as error values; exceptions are kept for
 * creation, when the target or the restricted device is missing.
 */
#include "engine/model/restricted_sector_device.h"

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {

// Kind and strategy are set by the constructor and do not change afterwards. The strategy decides
// what a request does; the kind is a number it may consult.
class SimpleDiskRestricted::Impl final : public SimpleDiskRestricted {
 public:
  class Strategy {
   public:
    explicit Strategy(const Impl& owner) noexcept : owner_(owner) {}
    virtual ~Strategy() = default;
    virtual Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) = 0;
    virtual Common::Error ZeroSectors(uint64_t first, uint64_t count) = 0;
    // The device the view stands in front of; empty when it has none or it
    // has gone.
    virtual WiseObject<SimpleDisk> Target() const noexcept { return WiseObject<SimpleDisk>(); }

   protected:
    // Read for the kind at each request. The owner holds the strategy by unique_ptr, so this
    // reference cannot outlive it. Constructors pass a half-built owner, so a strategy's
    // constructor must only store the reference.
    const Impl& owner_;
  };

  // No target: nothing is done, and that is success.
  class StrategyEmpty final : public Strategy {
   public:
    using Strategy::Strategy;
    Common::Error IoOp(DiskOp, uint64_t, void*, uint64_t) override { return Common::NoError; }
    Common::Error ZeroSectors(uint64_t, uint64_t) override { return Common::NoError; }
  };

  class StrategyWeak final : public Strategy {
   public:
    StrategyWeak(const Impl& owner, const WeakObject<SimpleDisk>& inner)
        : Strategy(owner), inner_(inner) {}
    Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
    // Let through where a write would be.
    Common::Error ZeroSectors(uint64_t first, uint64_t count) override;
    WiseObject<SimpleDisk> Target() const noexcept override { return inner_.Lock(); }

   private:
    WeakObject<SimpleDisk> inner_;
  };

  // The kind reads as offline, yet nothing is refused, because StrategyEmpty never looks at it.
  Impl() : kind_(kOffline), strategy_(new StrategyEmpty(*this)) {}
  // The weak reference is empty from the start, so the kind checks still run and what passes them
  // finds no device. Kind 2 therefore still answers kOffline, not kDiskGone.
  explicit Impl(uint32_t kind) : kind_(kind), strategy_(new StrategyWeak(*this, WeakObject<SimpleDisk>())) {}
  // `inner` is used only during construction, for the geometry; later requests go through `weak`,
  // so both must name the same device.
  Impl(const SimpleDisk& inner, const WeakObject<SimpleDisk>& weak, uint32_t kind)
      : kind_(kind), strategy_(new StrategyWeak(*this, weak)) {
    SetGeometry(inner.GetSectorSize(), inner.GetMaxAbsSector(), *inner.GetMaxLocus());
  }

  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    return strategy_->IoOp(op, first, buffer, count);
  }
  Common::Error ZeroSectors(uint64_t first, uint64_t count) override { return strategy_->ZeroSectors(first, count); }
  uint32_t GetRestrictionKind() const override { return kind_; }
  // The device's whatever the kind lets through: the sectors are its.
  SectorOrigin GetOrigin() const noexcept override {
    // The local reference keeps the target alive while it is asked; without a target the base
    // class answers.
    const WiseObject<SimpleDisk> target = strategy_->Target();
    return target ? target->GetOrigin() : SimpleDisk::GetOrigin();
  }

 private:
  uint32_t kind_;
  std::unique_ptr<Strategy> strategy_;
};

// The kind is judged before the target, so a refusal does not depend on whether the device still
// exists. With kind 1 and a vanished device, a write gives kReadOnly while a read gives kDiskGone.
Common::Error SimpleDiskRestricted::Impl::StrategyWeak::IoOp(DiskOp op, uint64_t first,
                                                            void* buffer, uint64_t count) {
  const uint32_t kind = owner_.GetRestrictionKind();
  if (kind == kOffline)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kOffline,
                               SectorIo::Messages::kOffline);
  // Unknown kinds fail closed: kind 3 stops here and never reaches the device.
  if (kind != kFullAccess && kind != kReadOnly)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kNotImplemented,
                               SectorIo::Messages::kNotImplemented);
  if (kind == kReadOnly && op == DiskOp::Write)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kReadOnly,
                               SectorIo::Messages::kReadOnly);
  // Held until the return, so the device cannot be destroyed in the middle of the transfer.
  const WiseObject<SimpleDisk> device = inner_.Lock();
  if (!device)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskGone,
                               SectorIo::Messages::kDiskGone);
  return device->IoOp(op, first, buffer, count);
}

Common::Error SimpleDiskRestricted::Impl::StrategyWeak::ZeroSectors(uint64_t first, uint64_t count) {
  const uint32_t kind = owner_.GetRestrictionKind();
  if (kind == kOffline)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kOffline,
                               SectorIo::Messages::kOffline);
  // Zeroing changes sectors, so only kind 0 passes: kind 1 answers kReadOnly and kind 3 answers
  // kNotImplemented.
  if (kind != kFullAccess)
    return kind == kReadOnly ? SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kReadOnly,
                                                   SectorIo::Messages::kReadOnly)
                             : SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kNotImplemented,
                                                   SectorIo::Messages::kNotImplemented);
  const WiseObject<SimpleDisk> device = inner_.Lock();
  if (!device)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskGone,
                               SectorIo::Messages::kDiskGone);
  return device->ZeroSectors(first, count);
}

std::unique_ptr<SimpleDiskRestricted> SimpleDiskRestricted::Create() {
  return std::unique_ptr<SimpleDiskRestricted>(new Impl());
}

std::unique_ptr<SimpleDiskRestricted> SimpleDiskRestricted::CreateOverGone(uint32_t kind) {
  return std::unique_ptr<SimpleDiskRestricted>(new Impl(kind));
}

std::unique_ptr<SimpleDiskRestricted> SimpleDiskRestricted::Create(
    const WeakObject<SimpleDisk>& inner, uint32_t kind) {
  // This strong reference lasts until the view is built, so the geometry is read from a live
  // device. Afterwards the view does not keep the device alive.
  const WiseObject<SimpleDisk> device = inner.LockOrThrow(COMMON_LINE_TAG);
  return std::unique_ptr<SimpleDiskRestricted>(new Impl(*device, inner, kind));
}

// An empty guard is accepted; only the restricted device is checked, and that must happen before
// its geometry is read.
SimpleDiskProtected::SimpleDiskProtected(const WiseObject<SimpleDiskRestricted>& restricted,
                                         const WiseObject<Locking::AbstractScopedGuard>& guard)
    : restricted_(restricted), guard_(guard) {
  if (!restricted_)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kInvalidParameter,
                 Common::Msg(SectorIo::Messages::kInvalidParameter));
  SetGeometry(restricted_->GetSectorSize(), restricted_->GetMaxAbsSector(),
              *restricted_->GetMaxLocus());
}

SimpleDiskProtected::~SimpleDiskProtected() {
  // The explicit resets fix the release order here, whatever order the members are declared in.
  guard_.reset();
  restricted_.reset();
}

Common::Error SimpleDiskProtected::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  Common::Error result = restricted_->IoOp(op, first, buffer, count);
  if (result.Failed()) {
    { Log::Dbg::Out(Log::kEngineComponent) << Detail::ProtectedIoFailureText(op, first, count); }
    { Log::Dbg::Out(Log::kEngineComponent) << Log::ErrorToString(result); }
  }
  return result;
}

// A failure is logged as a write under the name IoOp, so the log text does not tell zeroing from
// an ordinary write.
Common::Error SimpleDiskProtected::ZeroSectors(uint64_t first, uint64_t count) {
  Common::Error result = restricted_->ZeroSectors(first, count);
  if (result.Failed()) {
    { Log::Dbg::Out(Log::kEngineComponent) << Detail::ProtectedIoFailureText(DiskOp::Write, first, count); }
    { Log::Dbg::Out(Log::kEngineComponent) << Log::ErrorToString(result); }
  }
  return result;
}

uint32_t SimpleDiskProtected::IoOpAsync(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  return restricted_->IoOpAsync(op, first, buffer, count);
}

// Passing the kind through lets callers that cast to SimpleDiskRestricted, as
// PortionImpl::GetReadSpeed does, recognise an offline view inside the protected device.
uint32_t SimpleDiskProtected::GetRestrictionKind() const {
  return restricted_->GetRestrictionKind();
}

namespace Detail {
// The operation appears as its enum number; first 2048 and count 8 give "begin=2048, size=8".
std::string ProtectedIoFailureText(DiskOp op, uint64_t first, uint64_t count) {
  return "Fdisk::SimpleDiskProtected::IoOp(op=" + std::to_string(static_cast<uint32_t>(op)) +
         ", begin=" + std::to_string(first) + ", size=" + std::to_string(count) + ") failed";
}
}  // namespace Detail

}  // namespace Fdisk
