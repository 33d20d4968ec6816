#pragma once
// The kind cast of view objects, and the lookups of the objects a command's
// parameter bag names by symbol. An absent parameter or a symbol nothing
// in the view carries gives an empty pointer, not an error; the first match
// in the view's order wins.
#include <boost/shared_ptr.hpp>

#include "api/model/kind_tests.h"
#include "api/view/view.h"
#include "engine/core/base/named_vars.h"

namespace Zoapi {

// Empty for an empty object or one of another kind; From is a shared
// pointer to the const base kind, To one to the const target kind.
template <class To, class From>
To CastToSpecificObject(const From& object) {
  if (!object) return To();
  IsSpecificObject<From, To> test;
  if (!test(object)) return To();
  ToSpecificObject<From, To> convert;
  return convert(object);
}

struct DiskSpaceContext {
  boost::shared_ptr<const DiskSpace> diskSpace;
  boost::shared_ptr<const OperatingSystem> operatingSystem;
  // 512 without a disk space.
  uint64_t sectorSize = 512;
};

boost::shared_ptr<const Device> FindDeviceBySymbol(const boost::shared_ptr<const View>& view, Symbol symbol);
// A present parameter of another type throws 0x100802.
boost::shared_ptr<const Device> FindCommandDevice(const boost::shared_ptr<const View>& view,
                                                  const Fdisk::NamedVars::VarContainer& parameters);
boost::shared_ptr<const OperatingSystem> FindCommandOperatingSystem(const boost::shared_ptr<const View>& view,
                                                                    const Fdisk::NamedVars::VarContainer& parameters);
boost::shared_ptr<const DiskGroup> FindCommandDiskGroup(const boost::shared_ptr<const View>& view,
                                                        const Fdisk::NamedVars::VarContainer& parameters);
DiskSpaceContext GetDiskSpaceContext(const boost::shared_ptr<const View>& view,
                                     const Fdisk::NamedVars::VarContainer& parameters);

// The device spaces of one plex, and the devices under device spaces.
Enumerator<boost::shared_ptr<const DeviceSpace>> FilterPlex(
    const Enumerator<boost::shared_ptr<const DeviceSpace>>& spaces, uint32_t plex);
Enumerator<boost::shared_ptr<Device>> DevicesOf(const Enumerator<boost::shared_ptr<const DeviceSpace>>& spaces);

}  // namespace Zoapi
