#pragma once
// The device spaces of a disk space: one per piece of the engine location
// on one device, each naming its device by the build's symbol for it, so
// the driver can bind it to the view device afterwards.
#include <boost/shared_ptr.hpp>
#include <utility>
#include <list>

#include "api/model/disk_space.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"

namespace Zoapi {

class ViewBuildContext;
class ViewBuilderBase;

boost::shared_ptr<DeviceSpace> MakeDeviceSpace(ViewBuildContext& context, ViewBuilderBase& builder,
                                               const Fdisk::LocationCommonData& record);
// Appends one device space per record, in order.
void MakeDeviceSpaces(ViewBuildContext& context, ViewBuilderBase& builder,
                      const std::list<Fdisk::LocationCommonData>& records, DeviceSpaceList& spaces);

// Visits a location by its category: a plain location gives the device
// space of its one extent, a complex or unsupported one a device space per
// extent, an archive location none.
class LocationCreator : public Fdisk::Portion::LocationShallowVisitor {
 public:
  LocationCreator(ViewBuildContext& context, ViewBuilderBase& builder) : context_(context), builder_(builder) {}

  using Fdisk::Portion::LocationShallowVisitor::Visit;
  void Visit(const Fdisk::PlainLocation& location) override;
  void Visit(const Fdisk::ComplexLocation& location) override;
  void Visit(const Fdisk::UnsupportedLocation& location) override;

  const DeviceSpaceList& GetDeviceSpaces() const noexcept { return spaces_; }
  // The spaces made, handed over; the creator is left without them.
  DeviceSpaceList TakeDeviceSpaces() noexcept { return std::move(spaces_); }

 private:
  void AppendEvery(const Fdisk::Portion::Location& location);

  ViewBuildContext& context_;
  ViewBuilderBase& builder_;
  DeviceSpaceList spaces_;
};

// The device spaces of a location through a location creator.
DeviceSpaceList CreateDeviceSpaces(ViewBuildContext& context, ViewBuilderBase& builder,
                                   const Fdisk::Portion::Location& location);

}  // namespace Zoapi
