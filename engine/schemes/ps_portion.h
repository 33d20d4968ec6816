#pragma once
// A portion as the partition-scheme layer keeps it: separate from the
// model's devices and portions, copied freely, each copy owning its own
// location.
#include <cstdint>
#include <memory>
#include <utility>

#include "engine/core/id_object.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {

class Portion {
 public:
  // The driver id of a portion that no driver keeps.
  static constexpr uint32_t kNoDriver = 0;

  // A placeholder: no id, no driver, the dummy location.
  explicit Portion(uint32_t flag) : Portion(InternalID(), kNoDriver, flag, nullptr) {}
  // A portion of the driver `driverId`; no location means the dummy one, so
  // every portion has a location to visit.
  Portion(InternalID id, uint32_t driverId, uint32_t flag, std::unique_ptr<Location> location)
      : id_(id), driverId_(driverId), flag_(flag), location_(std::move(location)) {
    if (!location_) location_.reset(new DummyLocation());
  }
  Portion(const Portion& other)
      : id_(other.id_), driverId_(other.driverId_), flag_(other.flag_), location_(other.location_->Clone()) {}
  Portion& operator=(const Portion& other) {
    if (this == &other) return *this;
    std::unique_ptr<Location> location = other.location_->Clone();
    id_ = other.id_;
    driverId_ = other.driverId_;
    flag_ = other.flag_;
    location_ = std::move(location);
    return *this;
  }
  ~Portion() = default;

  InternalID GetId() const noexcept { return id_; }
  uint32_t GetDriverId() const noexcept { return driverId_; }
  uint32_t GetFlag() const noexcept { return flag_; }
  const Location& GetLocation() const noexcept { return *location_; }

  // Visits the portion's location.
  void AcceptLocation(LocationVisitor& visitor) const { location_->Accept(visitor); }

 private:
  InternalID id_;
  uint32_t driverId_;
  uint32_t flag_;
  // Never null, so a copy never has to ask.
  std::unique_ptr<Location> location_;
};

}  // namespace PS
}  // namespace Fdisk
