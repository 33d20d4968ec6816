/*
 * Makes and copies directors, answers their queries, takes in drivers and portions from outside,
 * stores, and releases private driver copies. Layer queries take the mutex shared and hand out the
 * layer map by count; AddDriver takes it exclusively and goes through MutableLayers, which copies
 * the map first if someone else still holds it. AddDriver, AddPortion and ClearPortions also zero
 * topInput_, because the layers or portion maps are then no longer what the last pass left, and
 * the next one-disk request needs a full rebuild.
 */
#include "engine/schemes/ps_director.h"

#include <typeinfo>
#include <mutex>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/engine_keys.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/schemes/ps_driver_codes.h"
#include "engine/schemes/ps_raw_driver.h"

namespace Fdisk {
namespace PS {
namespace {

const NamedVars::VarKey<InternalID>& kStageIdVar = EngineKeys::StageID;
const NamedVars::VarKey<InternalID>& kComputerIdVar = EngineKeys::ComputerID;

// The raw driver's disks, so every director stands on one.
constexpr uint32_t kRealTypeMask = 0x805F;

// The reference-count block behind a soft driver pointer. When the last owner lets go, Dispose
// runs the deleter, so the driver is reset before it is destroyed rather than plainly deleted.
class SoftDriverBlock : public Fdisk::Detail::SpCountedBase {
 public:
  explicit SoftDriverBlock(Driver* driver) noexcept : driver_(driver) {}
  void Dispose() noexcept override { deleter_(driver_); }
  void* GetDeleter(const std::type_info& type) const noexcept override {
    return type == typeid(PsDriverSoftDeleter) ? const_cast<PsDriverSoftDeleter*>(&deleter_) : nullptr;
  }

 private:
  Driver* driver_;
  PsDriverSoftDeleter deleter_;
};

}  // namespace

void PsDriverSoftDeleter::operator()(Driver* driver) const noexcept {
  if (driver == nullptr) return;
  // The copy's pending changes go first; what Reset answers does not matter
  // to a copy that is going away.
  try {
    (void)driver->Reset();
  } catch (...) {
  }
  // Reached even when Reset threw: the exception is swallowed above, since this operator is
  // noexcept and the driver must still be freed.
  delete driver;
}

// Owns `driver` from the call on, so a caller may pass a released pointer. If the block cannot be
// allocated, the driver is reset and deleted here, the holder keeps what it had, and the exception
// goes on.
void MakeSoftDriverPtr(WiseObject<Driver>& holder, Driver* driver) {
  SoftDriverBlock* block = nullptr;
  try {
    block = new SoftDriverBlock(driver);
  } catch (...) {
    PsDriverSoftDeleter()(driver);
    throw;
  }
  holder = WiseObject<Driver>(driver, block, Fdisk::Detail::AdoptTag());
}

DirectorView::~DirectorView() = default;

DirectorImpl::DirectorImpl(ComputerImpl* computer, const NamedVars::VarContainer& properties, uint32_t driverMode,
                           uint32_t typeMask, DriversFactory::DriverMakers makers)
    : computer_(computer) {
  const InternalID stage = properties.GetRequired(kStageIdVar, COMMON_LINE_TAG);
  const InternalID owner = properties.GetRequired(kComputerIdVar, COMMON_LINE_TAG);
  factory_.reset(new DriversFactory(stage, owner, driverMode, typeMask, std::move(makers)));
}

DirectorImpl::DirectorImpl()
    : computer_(nullptr), factory_(new DriversFactory(InternalID(), InternalID(), 0, kRealTypeMask)) {}

// CopyFor calls this with the same mutex already held exclusively, so the lock has to admit its
// own holder again.
DirectorImpl::DirectorImpl(const DirectorImpl& other) : computer_(other.computer_) {
  Common::ExclusiveLockGuard guard(other.mutex_);
  factory_ = DriversFactory::MakeCopy(*other.factory_, other.factory_->GetStageId(), other.factory_->GetComputerId());
  other.CopyStateInto(*this);
}

DirectorImpl::~DirectorImpl() = default;

std::unique_ptr<DirectorImpl> MakeDirector(ComputerImpl* computer, const NamedVars::VarContainer& properties,
                                           uint32_t driverMode, uint32_t typeMask,
                                           DriversFactory::DriverMakers makers) {
  return std::unique_ptr<DirectorImpl>(new DirectorImpl(computer, properties, driverMode, typeMask, std::move(makers)));
}

void DirectorImpl::CopyStateInto(DirectorImpl& copy) const {
  // Shared until either side changes them, the device maps one by one.
  copy.layers_ = layers_;
  copy.order_ = order_;
  // An id without a layer in the map becomes 0, the mark for none, so the copy never names a layer
  // it lacks.
  copy.bottom_ = Layers().count(bottom_) != 0 ? bottom_ : 0;
  copy.top_ = Layers().count(top_) != 0 ? top_ : 0;
  copy.processed_ = processed_;
  copy.rereadRequested_ = 0;
  copy.pending_.clear();
  copy.allPortions_ = allPortions_;
  copy.portionsByDevice_ = portionsByDevice_;
  copy.topInput_ = topInput_;
  copy.topFileSystems_ = topFileSystems_;
  // The copy's computer holds copies of this one's portions.
  const std::lock_guard<std::mutex> changed(changedMutex_);
  // Read under its own lock, taken inside mutex_, because TakeChangedDisks holds only
  // changedMutex_.
  copy.changedDisks_ = changedDisks_;
  copy.anyDiskChanged_ = anyDiskChanged_;
}

WeakObject<ComputerImpl> DirectorImpl::WeakComputer() const {
  return computer_ == nullptr ? WeakObject<ComputerImpl>() : computer_->GetWeakSelf();
}

// The caller holds the mutex exclusively, so no new snapshot can appear between the count check
// and the change. A snapshot or director copy still sharing the old map keeps it as it was.
DirectorLayerMap& DirectorImpl::MutableLayers() {
  if (!layers_.unique()) layers_ = WiseObject<DirectorLayerMap>(new DirectorLayerMap(*layers_));
  return *layers_;
}

PortionMapSnapshot DirectorImpl::GetTopLayer() const {
  Common::SharedLockGuard guard(mutex_);
  // The snapshot counts the whole layer map but points at one layer in it, so that layer outlives
  // a later rebuild.
  return PortionMapSnapshot(layers_, TopLayer());
}

PortionMapSnapshot DirectorImpl::GetBottomLayer() const {
  Common::SharedLockGuard guard(mutex_);
  return PortionMapSnapshot(layers_, BottomLayer());
}

LayersSnapshot DirectorImpl::GetLayers() const {
  Common::SharedLockGuard guard(mutex_);
  return LayersSnapshot(layers_, *layers_);
}

std::list<uint32_t> DirectorImpl::GetDriverOrder() const {
  Common::SharedLockGuard guard(mutex_);
  return order_;
}

Driver* DirectorImpl::GetDriver(uint32_t id) const { return LookupDriver(id); }

Driver* DirectorImpl::GetRawDriver() const { return factory_->GetRawDriver(); }

Driver* DirectorImpl::LookupDriver(uint32_t id) const {
  Common::SharedLockGuard guard(mutex_);
  return factory_->GetDriver(id);
}

std::list<uint32_t> DirectorImpl::GetDriverIds() const {
  Common::SharedLockGuard guard(mutex_);
  return order_;
}

// A null driver is ignored. The order stays ascending and the top is its last id, not necessarily
// the new one: adding 6 to 1, 4, 8 gives 1, 4, 6, 8 with 8 still on top, and adding 4 again
// replaces the driver and layer but leaves the order alone.
void DirectorImpl::AddDriver(uint32_t id, std::unique_ptr<Driver> driver) {
  if (!driver) return;
  Common::ExclusiveLockGuard guard(mutex_);
  DriversFactory::DriverProxy* proxy = factory_->AdoptDriver(id, std::move(driver));
  MutableLayers().insert_or_assign(id, proxy->GetDriver().GetPortions());
  topInput_ = 0;
  auto position = order_.begin();
  while (position != order_.end() && *position < id) ++position;
  if (position == order_.end() || *position != id) order_.insert(position, id);
  top_ = order_.back();
}

const PortionMap& DirectorImpl::GetAllPortions() const {
  Common::SharedLockGuard guard(mutex_);
  return allPortions_;
}

const DirectorImpl::DevicePortionMap& DirectorImpl::GetPortionsByDevice() const {
  Common::SharedLockGuard guard(mutex_);
  return portionsByDevice_;
}

void DirectorImpl::AddPortion(uint32_t deviceKey, uint32_t number, const Portion& portion) {
  Common::ExclusiveLockGuard guard(mutex_);
  allPortions_.insert_or_assign(portion.GetId().GetNumber(), portion);
  // Mutable gives this device a map of its own first if a director copy still shares it.
  portionsByDevice_[deviceKey].Mutable().insert_or_assign(number, portion);
  topInput_ = 0;
}

void DirectorImpl::ClearPortions() {
  Common::ExclusiveLockGuard guard(mutex_);
  allPortions_.clear();
  portionsByDevice_.clear();
  topInput_ = 0;
}

// The caller holds the mutex, and the reference is good only that long unless a snapshot keeps the
// map.
const PortionMap& DirectorImpl::TopLayer() const {
  const auto it = top_ == 0 ? Layers().end() : Layers().find(top_);
  if (it == Layers().end()) Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kLayerNotFound, kLayerNotFoundText);
  return it->second;
}

const PortionMap& DirectorImpl::BottomLayer() const {
  const auto it = bottom_ == 0 ? Layers().end() : Layers().find(bottom_);
  if (it == Layers().end()) Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kLayerNotFound, kLayerNotFoundText);
  return it->second;
}

const PortionMap& DirectorImpl::FindLayer(uint32_t driverId) const {
  const auto it = Layers().find(driverId);
  if (it == Layers().end()) Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kLayerNotFound, kLayerNotFoundText);
  return it->second;
}

// Stops at the first failure and undoes nothing: if the second of three drivers fails, the first
// has already stored and the third is not called. The answer is the failing driver's error,
// otherwise the last driver's.
Common::Error DirectorImpl::Store() {
  Common::ExclusiveLockGuard guard(mutex_);
  Common::Error kept;
  for (const auto& entry : factory_->GetDrivers()) {
    kept = entry.second->Store();
    if (kept.Failed()) break;
  }
  return kept;
}

}  // namespace PS
}  // namespace Fdisk
