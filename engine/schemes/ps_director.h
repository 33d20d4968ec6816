#pragma once
// The partition-scheme director of a computer and the common face of its
// scheme drivers, as far as the engine core asks them. A computer keeps one
// director, which owns the computer's drivers.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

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
};

class Director {
 public:
  Director() = default;
  // A copy owns copies of the source's drivers, under the same ids.
  Director(const Director& other) {
    std::lock_guard<std::mutex> guard(other.mutex_);
    for (const auto& entry : other.drivers_) drivers_.emplace(entry.first, entry.second->Clone());
  }
  Director& operator=(const Director&) = delete;
  virtual ~Director() = default;

  // Ids of the drivers, in id order.
  std::list<uint32_t> GetDriverIds() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::list<uint32_t> ids;
    for (const auto& entry : drivers_) ids.push_back(entry.first);
    return ids;
  }

  // The driver of that id; null when the director has none.
  Driver* GetDriver(uint32_t id) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = drivers_.find(id);
    return it == drivers_.end() ? nullptr : it->second.get();
  }

  // Takes the driver under the id, replacing one of the same id.
  void AddDriver(uint32_t id, std::unique_ptr<Driver> driver) {
    if (!driver) return;
    std::lock_guard<std::mutex> guard(mutex_);
    drivers_[id] = std::move(driver);
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::unique_ptr<Driver>> drivers_;
};

}  // namespace PS
}  // namespace Fdisk
