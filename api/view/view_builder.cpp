#include "api/view/view_builder.h"

#include <utility>

#include "api/view/view.h"

namespace Zoapi {
namespace {

// boost::shared_ptr sets the self reference of an enable_shared_from_this
// object when it takes it over, and destroys the object when that fails.
template <class T, class... Args>
boost::shared_ptr<T> Make(Args&&... args) {
  return boost::shared_ptr<T>(new T(std::forward<Args>(args)...));
}

// A free space's size is what its device spaces cover.
template <class Kind>
boost::shared_ptr<Kind> MakeFreeSpace(Symbol symbol, const DeviceSpaceList& spaces) {
  return Make<Kind>(symbol, spaces);
}

}  // namespace

boost::shared_ptr<View> ViewBuilder::CreateView(uint32_t real, const StoredCommandList& commands) {
  return Make<View>(real, commands);
}

boost::shared_ptr<FileSystem> ViewBuilder::CreateFileSystem(const Fdisk::WiseObject<Fdisk::PortionFileSystem>& engine,
                                                           const boost::shared_ptr<FS::Params>& params) {
  return Make<FileSystem>(engine, params);
}

boost::shared_ptr<DeviceSpace> ViewBuilder::CreateDeviceSpace(uint64_t start, uint64_t length, Symbol device,
                                                             const SchemeNameList& schemeNames, uint32_t plexIndex,
                                                             uint32_t inPlexIndex, uint64_t volumeOffset) {
  return Make<DeviceSpace>(device, start, length, schemeNames, plexIndex, inPlexIndex, volumeOffset);
}

boost::shared_ptr<Archive> ViewBuilder::CreateArchive(Symbol symbol, const ArchiveComputerList& computers) {
  return Make<Archive>(symbol, computers);
}

boost::shared_ptr<LocalComputer> ViewBuilder::CreateLocalComputer(Symbol symbol, const DiskList& disks,
                                                                 const DiskGroupList& groups,
                                                                 const OperatingSystemRecord& systems) {
  return Make<LocalComputer>(symbol, disks, groups, systems);
}

boost::shared_ptr<ForeignComputer> ViewBuilder::CreateForeignComputer(Symbol symbol, const DiskList& disks,
                                                                     const DiskGroupList& groups,
                                                                     const OperatingSystemRecord& systems) {
  return Make<ForeignComputer>(symbol, disks, groups, systems);
}

boost::shared_ptr<ArchiveComputer> ViewBuilder::CreateArchiveComputer(Symbol symbol, const DiskList& disks,
                                                                     const DiskGroupList& groups,
                                                                     const ArchiveComputerRecord& description,
                                                                     const OperatingSystemRecord& systems) {
  return Make<ArchiveComputer>(symbol, disks, groups, description, systems);
}

#define ZOAPI_OS_SLOT(Kind)                                                                              \
  boost::shared_ptr<Kind> ViewBuilder::Create##Kind(Symbol symbol, const OperatingSystem::Info& info,    \
                                                    const boost::shared_ptr<OSMountProvider>& provider) { \
    return Make<Kind>(symbol, info, provider);                                                           \
  }
ZOAPI_OS_SLOT(WindowsOperatingSystem)
ZOAPI_OS_SLOT(LinuxOperatingSystem)
ZOAPI_OS_SLOT(MacOperatingSystem)
ZOAPI_OS_SLOT(UnsupportedOperatingSystem)
#undef ZOAPI_OS_SLOT

#define ZOAPI_FREE_SLOT(Kind) \
  ZOAPI_FREE_SPACE_SLOT(ViewBuilder::, Kind) { return MakeFreeSpace<Kind>(symbol, spaces); }
ZOAPI_FREE_SPACE_KINDS(ZOAPI_FREE_SLOT)
#undef ZOAPI_FREE_SLOT

#define ZOAPI_VOLUME_DEFINITION(Kind, Params) \
  ZOAPI_VOLUME_SLOT(ViewBuilder::, Kind, Params) { return Make<Kind>(symbol, fileSystems, mounts, spaces, params); }
ZOAPI_VOLUME_KINDS(ZOAPI_VOLUME_DEFINITION)
#undef ZOAPI_VOLUME_DEFINITION

boost::shared_ptr<MissingDisk> ViewBuilder::CreateMissingDisk(Symbol symbol, const char* schemeName) {
  return Make<MissingDisk>(symbol, schemeName);
}

boost::shared_ptr<FixedDisk> ViewBuilder::CreateFixedDisk(Symbol symbol,
                                                         const boost::shared_ptr<DiskSimpleDiskProvider>& provider,
                                                         Fdisk::NamedVars::VarContainer properties,
                                                         const SchemeNameList& schemeNames) {
  return Make<FixedDisk>(symbol, provider, std::move(properties), schemeNames);
}

boost::shared_ptr<RaidDevice> ViewBuilder::CreateRaidDevice(Symbol symbol) { return Make<RaidDevice>(symbol); }

boost::shared_ptr<DiskGroup> ViewBuilder::CreateDiskGroup(Symbol symbol, DiskSpaceList spaces, DeviceList devices,
                                                         const boost::shared_ptr<PS::GroupParamsBase>& params) {
  return Make<DiskGroup>(symbol, std::move(spaces), std::move(devices), params);
}

}  // namespace Zoapi
