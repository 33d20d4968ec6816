#pragma once
// The partition-scheme director of a computer and the common face of its
// scheme drivers, as far as the engine core asks them. A computer keeps one
// director, which owns the computer's drivers and the scheme portions they
// have read.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/error.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {
namespace PS {

class Driver {
 public:
  virtual ~Driver() = default;
  // Whether the driver has created, deleted, changed or imported a portion
  // group on its computer; only the dynamic-disk driver ever answers true.
  virtual bool HasGroupChanges() const { return false; }
  // The same driver for a virtual copy of its computer.
  virtual std::unique_ptr<Driver> Clone() const = 0;
  // The driver's scheme bit (raw 1, MBR 2, Apple 4, GPT 8, LDM 16, md 32).
  virtual uint32_t GetType() const = 0;
  // The driver's own scheme portions by number; every concrete driver
  // answers it.
  virtual std::map<uint32_t, Portion> GetPortions() const {
    Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  }
};

class Director {
 public:
  // Scheme portions by number: all of the computer's by portion id, or the
  // ones of one device by their number on it.
  using PortionMap = std::map<uint32_t, Portion>;
  // The portions of each device, by device key.
  using DevicePortionMap = std::map<uint32_t, PortionMap>;

  Director() = default;
  // A copy owns copies of the source's drivers, under the same ids, and of
  // its scheme portions.
  Director(const Director& other) {
    std::shared_lock<std::shared_mutex> guard(other.mutex_);
    for (const auto& entry : other.drivers_) drivers_.emplace(entry.first, entry.second->Clone());
    allPortions_ = other.allPortions_;
    portionsByDevice_ = other.portionsByDevice_;
  }
  Director& operator=(const Director&) = delete;
  virtual ~Director() = default;

  // Ids of the drivers, in id order.
  std::list<uint32_t> GetDriverIds() const {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    std::list<uint32_t> ids;
    for (const auto& entry : drivers_) ids.push_back(entry.first);
    return ids;
  }

  // The driver of that id; null when the director has none.
  Driver* GetDriver(uint32_t id) const {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    auto it = drivers_.find(id);
    return it == drivers_.end() ? nullptr : it->second.get();
  }

  // Each driver's own scheme portions, by driver id.
  std::map<uint32_t, PortionMap> GetLayers() const {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    std::map<uint32_t, PortionMap> layers;
    for (const auto& entry : drivers_) layers.emplace(entry.first, entry.second->GetPortions());
    return layers;
  }

  // Takes the driver under the id, replacing one of the same id.
  void AddDriver(uint32_t id, std::unique_ptr<Driver> driver) {
    if (!driver) return;
    std::lock_guard<std::shared_mutex> guard(mutex_);
    drivers_[id] = std::move(driver);
  }

  // Every scheme portion of the computer, in portion-id order. The maps are
  // handed out by reference, so a caller reads them while it holds the
  // computer and keeps nothing of them across a re-read of it.
  const PortionMap& GetAllPortions() const {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    return allPortions_;
  }
  const DevicePortionMap& GetPortionsByDevice() const {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    return portionsByDevice_;
  }

  // Takes a copy of the portion as number `number` of the device
  // `deviceKey`. It replaces the entry of the same id among all portions
  // and the entry of the same number on that device.
  void AddPortion(uint32_t deviceKey, uint32_t number, const Portion& portion) {
    std::lock_guard<std::shared_mutex> guard(mutex_);
    allPortions_.insert_or_assign(portion.GetId().GetNumber(), portion);
    portionsByDevice_[deviceKey].insert_or_assign(number, portion);
  }

  void ClearPortions() {
    std::lock_guard<std::shared_mutex> guard(mutex_);
    allPortions_.clear();
    portionsByDevice_.clear();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<uint32_t, std::unique_ptr<Driver>> drivers_;
  PortionMap allPortions_;
  DevicePortionMap portionsByDevice_;
};

}  // namespace PS
}  // namespace Fdisk
