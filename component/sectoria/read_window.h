#pragma once
// Serves byte ranges of one disk out of a buffer of whole sectors, reading
// only the sectors a request needs that the buffer does not already hold.
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "engine/platform/simple_disk.h"

namespace DiskManagementEx {

class DiskReadWindow {
 public:
  // Sized for requests of up to `size` bytes at any alignment.
  DiskReadWindow(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint32_t size);

  // On success `data` points at the byte at `byteOffset` and `length` is the
  // smaller of `byteCount` and what the buffer holds from there; both stay
  // good until the next call. On failure neither is set and the window is
  // empty.
  Common::Error Map(uint64_t byteOffset, uint64_t byteCount, const uint8_t*& data, uint32_t& length);

  uint32_t Capacity() const noexcept { return capacity_; }
  uint32_t Start() const noexcept { return start_; }
  uint32_t Valid() const noexcept { return valid_; }
  uint64_t FirstSector() const noexcept { return firstSector_; }
  const uint8_t* Buffer() const noexcept { return buffer_.data(); }

  static uint32_t CapacityFor(uint32_t size, uint32_t sectorSize) noexcept;

 private:
  Common::Error ReadInto(uint64_t first, uint64_t count, uint32_t index);

  boost::shared_ptr<Fdisk::SimpleDisk> disk_;
  std::vector<uint8_t> buffer_;
  uint32_t capacity_;
  uint32_t start_ = 0;
  uint32_t valid_ = 0;
  uint64_t firstSector_ = 0;
};

}  // namespace DiskManagementEx
