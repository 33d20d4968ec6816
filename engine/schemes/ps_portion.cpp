#include "engine/schemes/ps_portion.h"

#include <mutex>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "common/line_tag.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/platform/sector_io_codes.h"
#include "engine/schemes/detail/ps_location_errors.h"

namespace Fdisk {
namespace PS {

namespace {

// The portion's view: a device that has gone, or none at all, is no error
// here; it shows at the first request.
class PortionView final : public SimpleDiskRestricted {
 public:
  PortionView(const WeakObject<SimpleDisk>& inner, uint32_t mode) : inner_(inner), mode_(mode) {
    if (const WiseObject<SimpleDisk> device = inner_.Lock())
      SetGeometry(device->GetSectorSize(), device->GetMaxAbsSector(), *device->GetMaxLocus());
  }

  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (mode_ == kOffline) return Detail::OfflineError(COMMON_LINE_TAG);
    if (mode_ != kFullAccess && mode_ != kReadOnly)
      return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kNotImplemented,
                                 SectorIo::Messages::kNotImplemented);
    if (mode_ == kReadOnly && op == DiskOp::Write)
      return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kReadOnly, SectorIo::Messages::kReadOnly);
    const WiseObject<SimpleDisk> device = inner_.Lock();
    if (!device)
      return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskGone, SectorIo::Messages::kDiskGone);
    return device->IoOp(op, first, buffer, count);
  }
  // Let through where a write would be.
  Common::Error ZeroSectors(uint64_t first, uint64_t count) override {
    if (mode_ == kOffline) return Detail::OfflineError(COMMON_LINE_TAG);
    if (mode_ == kReadOnly)
      return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kReadOnly, SectorIo::Messages::kReadOnly);
    if (mode_ != kFullAccess)
      return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kNotImplemented,
                                 SectorIo::Messages::kNotImplemented);
    const WiseObject<SimpleDisk> device = inner_.Lock();
    if (!device)
      return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskGone, SectorIo::Messages::kDiskGone);
    return device->ZeroSectors(first, count);
  }
  uint32_t GetRestrictionKind() const override { return mode_; }
  // The device's whatever the mode lets through: the sectors are its.
  SectorOrigin GetOrigin() const noexcept override {
    const WiseObject<SimpleDisk> device = inner_.Lock();
    return device ? device->GetOrigin() : SimpleDisk::GetOrigin();
  }

 private:
  WeakObject<SimpleDisk> inner_;
  uint32_t mode_;
};

// The view and its count block in one allocation, as every portion that is
// asked for its view builds one.
class ViewBlock final : public Fdisk::Detail::SpCountedBase {
 public:
  ViewBlock(const WeakObject<SimpleDisk>& inner, uint32_t mode) { new (&storage_) PortionView(inner, mode); }
  ViewBlock(const ViewBlock&) = delete;
  ViewBlock& operator=(const ViewBlock&) = delete;
  ~ViewBlock() override = default;

  PortionView* View() noexcept { return std::launder(reinterpret_cast<PortionView*>(&storage_)); }
  void Dispose() noexcept override { View()->~PortionView(); }
  void* GetDeleter(const std::type_info&) const noexcept override { return nullptr; }

 private:
  std::aligned_storage_t<sizeof(PortionView), alignof(PortionView)> storage_;
};

WiseObject<SimpleDiskRestricted> MakeView(const WeakObject<SimpleDisk>& inner, uint32_t mode) {
  ViewBlock* block = new ViewBlock(inner, mode);
  return WiseObject<SimpleDiskRestricted>(block->View(), block, Fdisk::Detail::AdoptTag());
}

std::mutex& ViewBuildMutex() {
  static std::mutex mutex;
  return mutex;
}

WiseObject<Portion::Location> Adopt(std::unique_ptr<Portion::Location> location) {
  WiseObject<Portion::Location> held(location.get());
  location.release();
  return held;
}

// What a copy of `source` starts with: the location itself, or a clone when
// sharing could let a change through one portion reach the other.
WiseObject<Portion::Location> LocationForCopy(const WiseObject<Portion::Location>& source, bool lent) {
  if (lent || source->HasDeviceState()) return Adopt(source->Clone());
  return source;
}

}  // namespace

Portion::Portion(uint32_t driverId, std::unique_ptr<Location> location, uint8_t free, uint32_t viewMode)
    : driverId_(driverId),
      free_(free),
      viewMode_(viewMode),
      lent_(false),
      location_(location ? Adopt(std::move(location)) : WiseObject<Location>(new Impl::DummyLocation())),
      viewBuilt_(false) {
  BuildView();
}

Portion::Portion(uint8_t free, const std::set<Platform::DiskRange>& ranges)
    : driverId_(kNoDriver),
      free_(free),
      viewMode_(kViewOffline),
      lent_(false),
      location_(new Impl::DummyLocation(ranges)),
      view_(MakeView(WeakObject<SimpleDisk>(), kViewOffline)),
      viewBuilt_(true) {}

Portion::Portion(uint32_t flag) : Portion(static_cast<uint8_t>(flag), std::set<Platform::DiskRange>()) {}

Portion::Portion(InternalID id, uint32_t driverId, uint32_t flag, std::unique_ptr<Location> location)
    : Portion(driverId, std::move(location), static_cast<uint8_t>(flag), kViewFull) {
  if (id.IsValid()) SetId(id);
}

Portion::Portion(const Portion& other)
    : IdObject(other),
      driverId_(other.driverId_),
      free_(other.free_),
      viewMode_(other.viewMode_),
      lent_(false),
      location_(LocationForCopy(other.location_, other.lent_)),
      viewBuilt_(false) {}

Portion& Portion::operator=(const Portion& other) {
  Portion copy(other);
  Swap(copy);
  return *this;
}

Portion::Portion(Portion&& other) noexcept
    : IdObject(other),
      driverId_(other.driverId_),
      free_(other.free_),
      viewMode_(other.viewMode_),
      lent_(other.lent_),
      location_(std::move(other.location_)),
      view_(std::move(other.view_)),
      viewBuilt_(other.viewBuilt_.exchange(false, std::memory_order_relaxed)) {}

Portion& Portion::operator=(Portion&& other) noexcept {
  Portion moved(std::move(other));
  Swap(moved);
  return *this;
}

Portion::~Portion() {
  view_.reset();
  location_.reset();
}

void Portion::BuildView() const {
  view_ = MakeView(location_->GetDisk(), viewMode_);
  viewBuilt_.store(true, std::memory_order_release);
}

bool Portion::IsEqual(const Portion& other) const {
  const InternalID otherId = other.GetId();
  if (GetId() != otherId) return false;
  return *location_ == *other.location_;
}

bool Portion::IsSameRecord(const Portion& other) const {
  if (GetId() != other.GetId() || driverId_ != other.driverId_ || free_ != other.free_ ||
      viewMode_ != other.viewMode_)
    return false;
  return location_ == other.location_ || location_->IsSameRecord(*other.location_);
}

void Portion::Swap(Portion& other) noexcept {
  IdObject::Swap(other);
  std::swap(driverId_, other.driverId_);
  std::swap(free_, other.free_);
  std::swap(viewMode_, other.viewMode_);
  std::swap(lent_, other.lent_);
  location_.swap(other.location_);
  view_.swap(other.view_);
  const bool built = viewBuilt_.load(std::memory_order_relaxed);
  viewBuilt_.store(other.viewBuilt_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  other.viewBuilt_.store(built, std::memory_order_relaxed);
}

WeakObject<SimpleDisk> Portion::GetDisk() const {
  if (!viewBuilt_.load(std::memory_order_acquire) && location_) {
    const std::lock_guard<std::mutex> lock(ViewBuildMutex());
    if (!viewBuilt_.load(std::memory_order_relaxed)) BuildView();
  }
  return WeakObject<SimpleDisk>(view_);
}

void Portion::AcceptLocation(LocationVisitor& visitor) const {
  static_cast<const Location&>(*location_).Accept(visitor);
}

Portion::Location& Portion::GetLocation() {
  OwnLocation();
  return *location_;
}

void Portion::AcceptLocation(LocationVisitor& visitor) {
  OwnLocation();
  location_->Accept(visitor);
}

void Portion::OwnLocation() {
  // The view, if built, stays: a clone hands out the same device.
  if (!location_.unique()) location_ = Adopt(location_->Clone());
  lent_ = true;
}

}  // namespace PS
}  // namespace Fdisk
