/*
 * Reduces the different kinds of disk location to one form: a list of pieces, a size and a boot
 * flag. A constructor lets the location visit a private visitor, which stores what it finds, and
 * the getters read from that. Model locations fill device records, while scheme locations fill
 * extents that name disks by scheme id; the constructor that also takes a computer turns those
 * extents into records. An object built without a location holds no visitor and answers with empty
 * lists, 0 and false.
 */
#include "engine/operations/location_info.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/operations/scheme_portion_lookups.h"

namespace Fdisk {
namespace Operations {

// Serves two visitor interfaces at once. The using declarations keep both sets of Visit overloads
// visible, since the overrides here would otherwise hide the inherited ones.
class LocationInfo::Implementation : public Portion::LocationShallowVisitor, public PS::LocationVisitor {
 public:
  using Portion::LocationShallowVisitor::Visit;
  using PS::LocationVisitor::Visit;

  // Model side.
  void Visit(const PlainLocation& location) override {
    records = location.GetCommonData();
    // The size is that of the first record alone, or 0 when there is none.
    size = records.empty() ? 0 : records.front().size;
    bootVolume = location.IsBootVolume();
  }
  // The mutable overloads forward to the const ones or do the same work, so a location gives one
  // result however it is visited.
  void Visit(PlainLocation& location) override { Visit(static_cast<const PlainLocation&>(location)); }
  void Visit(const ComplexLocation& location) override { TakeWhole(location); }
  void Visit(ComplexLocation& location) override { TakeWhole(location); }
  void Visit(const UnsupportedLocation& location) override { TakeWhole(location); }
  void Visit(UnsupportedLocation& location) override { TakeWhole(location); }

  // Scheme side; the table kinds come through the plain visit.
  void Visit(const PS::PlainLocation& location) override {
    extents.push_back(Extent{location.GetLowerLayerId(), location.GetStart(), location.GetLength()});
    size = location.GetLength();
  }
  void Visit(const PS::LdmLocation& location) override {
    for (const PS::LdmLocation::Extent& extent : location.GetLdmExtents())
      extents.push_back(Extent{extent.GetDiskId(), extent.GetStart(), extent.GetLength()});
    // The size comes from the location, not from adding up the extents; Scale relies on the two
    // being able to differ.
    size = location.GetSize();
    bootVolume = location.IsBootVolume();
  }
  void Visit(const PS::RawLocation& location) override {
    const uint64_t sectors = location.GetDiskSectorCount();
    extents.push_back(Extent{location.GetDiskId().GetNumber(), 0, sectors});
    size = sectors;
  }
  void Visit(const PS::MDLocation& location) override {
    for (const PS::MDLocation::Member& member : location.GetMembers())
      extents.push_back(Extent{member.diskId, member.start, member.size});
    size = location.GetSize();
  }
  // These kinds are refused inside the constructor, so no LocationInfo for them comes to exist.
  void Visit(const PS::MDLiveLocation&) override { ThrowNotImplemented(); }
  void Visit(const PS::MissingLocation&) override { ThrowNotImplemented(); }
  void Visit(PS::PlainLocation& location) override { Visit(static_cast<const PS::PlainLocation&>(location)); }
  void Visit(PS::LdmLocation& location) override { Visit(static_cast<const PS::LdmLocation&>(location)); }
  void Visit(PS::RawLocation& location) override { Visit(static_cast<const PS::RawLocation&>(location)); }
  void Visit(PS::MDLocation& location) override { Visit(static_cast<const PS::MDLocation&>(location)); }
  void Visit(PS::MDLiveLocation&) override { ThrowNotImplemented(); }
  void Visit(PS::MissingLocation&) override { ThrowNotImplemented(); }

  std::list<LocationCommonData> records;
  uint64_t size = 0;
  std::list<Extent> extents;
  bool bootVolume = false;

 private:
  void TakeWhole(const Portion::Location& location) {
    records = location.GetCommonData();
    size = location.GetSize();
    bootVolume = location.IsBootVolume();
  }
  [[noreturn]] static void ThrowNotImplemented() {
    Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  }
};

LocationInfo::LocationInfo() = default;

LocationInfo::LocationInfo(const Portion::Location& location) : impl_(new Implementation()) {
  // The cast picks the model side of the visitor; the scheme constructor below picks the other.
  location.Accept(static_cast<Portion::LocationShallowVisitor&>(*impl_));
}

LocationInfo::LocationInfo(const PS::Portion::Location& location) : impl_(new Implementation()) {
  location.Accept(static_cast<PS::LocationVisitor&>(*impl_));
}

namespace {

// The computer's device whose whole-disk scheme portion has that id, in the
// computer's device order.
ObjectHandle FindExtentDevice(const WeakObject<ComputerImpl>& computer, uint32_t diskId) {
  const WiseObject<ComputerImpl> locked = computer.LockOrThrow(COMMON_LINE_TAG);
  for (const auto& entry : locked->GetDevices()) {
    const WiseObject<DeviceImpl> device = entry.second.LockOrThrow(COMMON_LINE_TAG);
    // Extents carry the id of the disk's scheme portion, not the device's own, so each device is
    // translated before comparing. The first match wins.
    if (GetRawPortionId(*locked, device->GetId().GetNumber()) == diskId) return device->GetHandle();
  }
  Error::Throw(COMMON_LINE_TAG, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
}

}  // namespace

// The delegated constructor fills the extents first. One record is then added per extent, in the
// same order, and a disk without a device throws.
LocationInfo::LocationInfo(const WeakObject<ComputerImpl>& computer, const PS::Portion::Location& location)
    : LocationInfo(location) {
  for (const Extent& extent : impl_->extents) {
    LocationCommonData record;
    record.device = FindExtentDevice(computer, extent.diskId);
    record.start = extent.start;
    record.size = extent.length;
    impl_->records.push_back(record);
  }
}

LocationInfo::LocationInfo(const LocationInfo& other)
    : impl_(other.impl_ ? new Implementation(*other.impl_) : nullptr) {}

LocationInfo& LocationInfo::operator=(const LocationInfo& other) {
  // The new copy is made before the old state is released, so a failed allocation leaves this
  // object as it was.
  if (this != &other) impl_.reset(other.impl_ ? new Implementation(*other.impl_) : nullptr);
  return *this;
}

LocationInfo::~LocationInfo() = default;

std::list<LocationCommonData> LocationInfo::GetRecords() const {
  return impl_ ? impl_->records : std::list<LocationCommonData>();
}

std::list<LocationInfo::Extent> LocationInfo::GetExtents() const {
  return impl_ ? impl_->extents : std::list<Extent>();
}

uint64_t LocationInfo::GetSize() const { return impl_ ? impl_->size : 0; }

// Records take precedence and extents are summed only without them; adding both would count the
// same pieces twice after the computer constructor.
uint64_t LocationInfo::GetTotalSize() const {
  if (!impl_) return 0;
  uint64_t total = 0;
  if (!impl_->records.empty()) {
    for (const LocationCommonData& record : impl_->records) total += record.size;
    return total;
  }
  for (const Extent& extent : impl_->extents) total += extent.length;
  return total;
}

// Converts an amount of the location's size into the amount taken on all its pieces. With size 100
// and two pieces of 100, the total is 200 and 50 becomes 50 / 100 * 200 = 100. A size of 0 gives
// no ratio, so the amount comes back unchanged.
uint64_t LocationInfo::Scale(uint64_t x) const {
  const uint64_t size = GetSize();
  if (size == 0) return x;
  // Dividing first in floating point avoids a 64-bit overflow in the product; very large amounts
  // are rounded, and the final cast drops the fraction.
  const double scaled = static_cast<double>(x) / static_cast<double>(size) * static_cast<double>(GetTotalSize());
  // Out of range of the result: the largest amount there is.
  if (!(scaled < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<uint64_t>(scaled);
}

bool LocationInfo::IsBootVolume() const { return impl_ && impl_->bootVolume; }

}  // namespace Operations
}  // namespace Fdisk
