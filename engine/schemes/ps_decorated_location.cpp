/*
 * Both constructors clone the wrapped location, so a decorated location never refers back to the
 * caller's; they differ in whether the device is taken over or copied.
 */
#include "engine/schemes/ps_decorated_location.h"

#include <utility>

namespace Fdisk {
namespace PS {

LocationDecorated::LocationDecorated(const Portion::Location& wrapped, std::unique_ptr<SimpleDiskDecorated>& disk)
    : inner_(wrapped.Clone()), disk_(disk.release()) {}

LocationDecorated::LocationDecorated(const Portion::Location& wrapped, const SimpleDiskDecorated& disk)
    : inner_(wrapped.Clone()), disk_(new SimpleDiskDecorated(disk)) {}

LocationDecorated::~LocationDecorated() {
  disk_.reset();
  inner_.reset();
}

// Goes through the copying constructor, so later writes staged in either device stay out of the
// other.
std::unique_ptr<Portion::Location> LocationDecorated::Clone() const {
  return std::unique_ptr<Portion::Location>(new LocationDecorated(*inner_, *disk_));
}

}  // namespace PS
}  // namespace Fdisk
