#include "api/commandbase/object_lookups.h"

#include "api/commands/command_data_holder.h"

namespace Zoapi {
namespace {

template <class T, class Enumerate>
boost::shared_ptr<const T> FindByTag(const boost::shared_ptr<const View>& view,
                                     const Fdisk::NamedVars::VarContainer& parameters,
                                     const Fdisk::NamedVars::VarKey<Symbol>& tag, Enumerate enumerate) {
  if (!parameters.Has(tag)) return boost::shared_ptr<const T>();
  const Symbol symbol = parameters.Get(tag);
  if (!view) return boost::shared_ptr<const T>();
  return FindBySymbol(enumerate(*view), symbol);
}

}  // namespace

boost::shared_ptr<const Device> FindDeviceBySymbol(const boost::shared_ptr<const View>& view, Symbol symbol) {
  if (!view) return boost::shared_ptr<const Device>();
  return FindBySymbol(view->EnumerateDevices(), symbol);
}

boost::shared_ptr<const Device> FindCommandDevice(const boost::shared_ptr<const View>& view,
                                                  const Fdisk::NamedVars::VarContainer& parameters) {
  return FindByTag<Device>(view, parameters, VmTagDeviceSymbol,
                           [](const View& v) { return v.EnumerateDevices(); });
}

boost::shared_ptr<const OperatingSystem> FindCommandOperatingSystem(const boost::shared_ptr<const View>& view,
                                                                    const Fdisk::NamedVars::VarContainer& parameters) {
  return FindByTag<OperatingSystem>(view, parameters, VmTagOperatingSystemSymbol,
                                    [](const View& v) { return v.EnumerateOperatingSystems(); });
}

boost::shared_ptr<const DiskGroup> FindCommandDiskGroup(const boost::shared_ptr<const View>& view,
                                                        const Fdisk::NamedVars::VarContainer& parameters) {
  return FindByTag<DiskGroup>(view, parameters, VmTagGroupSymbol,
                              [](const View& v) { return v.EnumerateDiskGroups(); });
}

DiskSpaceContext GetDiskSpaceContext(const boost::shared_ptr<const View>& view,
                                     const Fdisk::NamedVars::VarContainer& parameters) {
  DiskSpaceContext context;
  context.diskSpace = FindByTag<DiskSpace>(view, parameters, VmTagPortionSymbol,
                                           [](const View& v) { return v.EnumerateDiskSpaces(); });
  context.operatingSystem = FindCommandOperatingSystem(view, parameters);
  if (context.diskSpace) context.sectorSize = context.diskSpace->GetSectorSize();
  return context;
}

Enumerator<boost::shared_ptr<const DeviceSpace>> FilterPlex(
    const Enumerator<boost::shared_ptr<const DeviceSpace>>& spaces, uint32_t plex) {
  return OrvCommon::MakeFilterEnumerator(
      spaces, [plex](const boost::shared_ptr<const DeviceSpace>& space) { return space->GetPlexIndex() == plex; });
}

Enumerator<boost::shared_ptr<Device>> DevicesOf(const Enumerator<boost::shared_ptr<const DeviceSpace>>& spaces) {
  return OrvCommon::MakeTransformEnumerator(
      spaces, [](const boost::shared_ptr<const DeviceSpace>& space) { return space->GetDevice(); });
}

}  // namespace Zoapi
