#pragma once
// Replaced by Fdisk::PortionImpl once portions read their extents from their
// scheme locations: a portion whose extents are set by the test.
#include <set>
#include <utility>

#include "engine/model/layout.h"
#include "engine/platform/disk_range.h"

namespace Fakes {

class FakeExtentPortion : public Fdisk::PortionImpl {
 public:
  FakeExtentPortion(Fdisk::ComputerImpl* computer, std::set<Fdisk::Platform::DiskRange> extents)
      : PortionImpl(computer), extents_(std::move(extents)) {
    SetId(Fdisk::NewInternalID());
  }
  std::set<Fdisk::Platform::DiskRange> GetExtents() const override { return extents_; }

 private:
  std::set<Fdisk::Platform::DiskRange> extents_;
};

}  // namespace Fakes
