#include "api/view/device_spaces.h"

#include "api/model/scheme_names.h"
#include "api/view/view_build_context.h"
#include "api/view/view_builder.h"

namespace Zoapi {

boost::shared_ptr<DeviceSpace> MakeDeviceSpace(ViewBuildContext& context, ViewBuilderBase& builder,
                                               const Fdisk::LocationCommonData& record) {
  const SchemeNameList names = GetPartitionSchemeNames(record.schemeTypes);
  const Symbol device = context.GetSymbol(record.device);
  // The scheme's extent words are the plex index, the index within the
  // plex and the offset within the volume.
  return builder.CreateDeviceSpace(record.start, record.size, device, names, record.ldmWordA, record.ldmWordB,
                                   record.ldmWide);
}

void MakeDeviceSpaces(ViewBuildContext& context, ViewBuilderBase& builder,
                      const std::list<Fdisk::LocationCommonData>& records, DeviceSpaceList& spaces) {
  for (const Fdisk::LocationCommonData& record : records) spaces.push_back(MakeDeviceSpace(context, builder, record));
}

void LocationCreator::Visit(const Fdisk::PlainLocation& location) {
  // A plain location lies in one extent; a location without one shows no
  // device space rather than an invented one.
  bool first = true;
  location.ForEachCommonData([this, &first](const Fdisk::LocationCommonData& record) {
    if (first) spaces_.push_back(MakeDeviceSpace(context_, builder_, record));
    first = false;
  });
}

void LocationCreator::Visit(const Fdisk::ComplexLocation& location) { AppendEvery(location); }

void LocationCreator::Visit(const Fdisk::UnsupportedLocation& location) { AppendEvery(location); }

void LocationCreator::AppendEvery(const Fdisk::Portion::Location& location) {
  location.ForEachCommonData(
      [this](const Fdisk::LocationCommonData& record) { spaces_.push_back(MakeDeviceSpace(context_, builder_, record)); });
}

DeviceSpaceList CreateDeviceSpaces(ViewBuildContext& context, ViewBuilderBase& builder,
                                   const Fdisk::Portion::Location& location) {
  LocationCreator creator(context, builder);
  location.Accept(static_cast<Fdisk::Portion::LocationShallowVisitor&>(creator));
  return creator.TakeDeviceSpaces();
}

}  // namespace Zoapi
