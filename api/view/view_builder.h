#pragma once
// The factory of every object a view holds: one creation operation per
// class. The build driver and its creators never construct a view object
// themselves, so whether a build makes a new view or refreshes one in place
// is the builder's choice alone: ViewBuilder makes new objects, the
// refresher hands back the objects of the view it refreshes.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>

#include "api/model/computer.h"
#include "api/model/device.h"
#include "api/model/disk_group.h"
#include "api/model/disk_space.h"
#include "api/model/file_system.h"
#include "api/model/free_space.h"
#include "api/model/operating_system.h"
#include "api/model/params.h"
#include "api/commandbase/stored_command_list.h"
#include "engine/core/base/named_vars.h"

namespace Fdisk {
class PortionFileSystem;
}  // namespace Fdisk

namespace Zoapi {

// The volume kinds in slot order, with their parameter records.
#define ZOAPI_VOLUME_KINDS(X)              \
  X(MdVolume, PS::Md::VolumeParams)        \
  X(MbrVolume, PS::Mbr::VolumeParams)      \
  X(LdmVolume, PS::Ldm::VolumeParams)      \
  X(GptVolume, PS::Gpt::VolumeParams)      \
  X(RawVolume, PS::Raw::VolumeParams)      \
  X(ApmVolume, PS::Apm::VolumeParams)      \
  X(UnsupportedVolume, PS::VolumeParamsBase)

// The free-space kinds in slot order.
#define ZOAPI_FREE_SPACE_KINDS(X) \
  X(MdFreeSpace)                  \
  X(MbrFreeSpace)                 \
  X(LdmFreeSpace)                 \
  X(RawFreeSpace)                 \
  X(GptFreeSpace)                 \
  X(ApmFreeSpace)                 \
  X(UnsupportedFreeSpace)

// The signatures of the free-space and volume slots, with the class scope
// of a definition outside the class (empty inside it). A volume slot takes
// the symbol, the file-system provider, the mount provider, the device
// spaces and the kind's parameter record.
#define ZOAPI_FREE_SPACE_SLOT(Scope, Kind) \
  boost::shared_ptr<Kind> Scope Create##Kind(Symbol symbol, const DeviceSpaceList& spaces)
#define ZOAPI_VOLUME_SLOT(Scope, Kind, Params)                                                                     \
  boost::shared_ptr<Kind> Scope Create##Kind(Symbol symbol, const boost::shared_ptr<FileSystemProvider>& fileSystems, \
                                             const boost::shared_ptr<VolumeMountProvider>& mounts,                   \
                                             const DeviceSpaceList& spaces, const Params& params)

class ViewBuilderBase {
 public:
  virtual ~ViewBuilderBase() = default;

  virtual boost::shared_ptr<View> CreateView(uint32_t real, const StoredCommandList& commands) = 0;
  virtual boost::shared_ptr<FileSystem> CreateFileSystem(const Fdisk::WiseObject<Fdisk::PortionFileSystem>& engine,
                                                         const boost::shared_ptr<FS::Params>& params) = 0;
  virtual boost::shared_ptr<DeviceSpace> CreateDeviceSpace(uint64_t start, uint64_t length, Symbol device,
                                                           const SchemeNameList& schemeNames, uint32_t plexIndex,
                                                           uint32_t inPlexIndex, uint64_t volumeOffset) = 0;
  virtual boost::shared_ptr<Archive> CreateArchive(Symbol symbol, const ArchiveComputerList& computers) = 0;
  virtual boost::shared_ptr<LocalComputer> CreateLocalComputer(Symbol symbol, const DiskList& disks,
                                                               const DiskGroupList& groups,
                                                               const OperatingSystemRecord& systems) = 0;
  virtual boost::shared_ptr<ForeignComputer> CreateForeignComputer(Symbol symbol, const DiskList& disks,
                                                                   const DiskGroupList& groups,
                                                                   const OperatingSystemRecord& systems) = 0;
  virtual boost::shared_ptr<ArchiveComputer> CreateArchiveComputer(Symbol symbol, const DiskList& disks,
                                                                   const DiskGroupList& groups,
                                                                   const ArchiveComputerRecord& description,
                                                                   const OperatingSystemRecord& systems) = 0;

  virtual boost::shared_ptr<WindowsOperatingSystem> CreateWindowsOperatingSystem(
      Symbol symbol, const OperatingSystem::Info& info, const boost::shared_ptr<OSMountProvider>& provider) = 0;
  virtual boost::shared_ptr<LinuxOperatingSystem> CreateLinuxOperatingSystem(
      Symbol symbol, const OperatingSystem::Info& info, const boost::shared_ptr<OSMountProvider>& provider) = 0;
  virtual boost::shared_ptr<MacOperatingSystem> CreateMacOperatingSystem(
      Symbol symbol, const OperatingSystem::Info& info, const boost::shared_ptr<OSMountProvider>& provider) = 0;
  virtual boost::shared_ptr<UnsupportedOperatingSystem> CreateUnsupportedOperatingSystem(
      Symbol symbol, const OperatingSystem::Info& info, const boost::shared_ptr<OSMountProvider>& provider) = 0;

#define ZOAPI_PURE_FREE_SPACE_SLOT(Kind) virtual ZOAPI_FREE_SPACE_SLOT(, Kind) = 0;
  ZOAPI_FREE_SPACE_KINDS(ZOAPI_PURE_FREE_SPACE_SLOT)
#undef ZOAPI_PURE_FREE_SPACE_SLOT
#define ZOAPI_PURE_VOLUME_SLOT(Kind, Params) virtual ZOAPI_VOLUME_SLOT(, Kind, Params) = 0;
  ZOAPI_VOLUME_KINDS(ZOAPI_PURE_VOLUME_SLOT)
#undef ZOAPI_PURE_VOLUME_SLOT

  virtual boost::shared_ptr<MissingDisk> CreateMissingDisk(Symbol symbol, const char* schemeName) = 0;
  // Takes the bag over, as a group takes its lists.
  virtual boost::shared_ptr<FixedDisk> CreateFixedDisk(Symbol symbol,
                                                       const boost::shared_ptr<DiskSimpleDiskProvider>& provider,
                                                       Fdisk::NamedVars::VarContainer properties,
                                                       const SchemeNameList& schemeNames) = 0;
  virtual boost::shared_ptr<RaidDevice> CreateRaidDevice(Symbol symbol) = 0;
  // Takes the lists over: a build hands each group's lists in once.
  virtual boost::shared_ptr<DiskGroup> CreateDiskGroup(Symbol symbol, DiskSpaceList spaces, DeviceList devices,
                                                       const boost::shared_ptr<PS::GroupParamsBase>& params) = 0;
  // The volume of the symbol a view being rebuilt shows already, which the
  // build may keep as it is when nothing it shows changed; a builder that
  // makes new objects has none.
  virtual boost::shared_ptr<DiskSpace> FindShownVolume(Symbol) { return boost::shared_ptr<DiskSpace>(); }
  // Likewise the disk group of the symbol, kept whole when none of its
  // spaces changed.
  virtual boost::shared_ptr<DiskGroup> FindShownGroup(Symbol) { return boost::shared_ptr<DiskGroup>(); }
};

// What a builder declares to fill in the free-space, volume, device and
// disk-group slots.
#define ZOAPI_FREE_SPACE_SLOT_OVERRIDE(Kind) ZOAPI_FREE_SPACE_SLOT(, Kind) override;
#define ZOAPI_VOLUME_SLOT_OVERRIDE(Kind, Params) ZOAPI_VOLUME_SLOT(, Kind, Params) override;
#define ZOAPI_DEVICE_SLOT_OVERRIDES                                                                                   \
  boost::shared_ptr<MissingDisk> CreateMissingDisk(Symbol symbol, const char* schemeName) override;                 \
  boost::shared_ptr<FixedDisk> CreateFixedDisk(Symbol symbol, const boost::shared_ptr<DiskSimpleDiskProvider>& provider, \
                                               Fdisk::NamedVars::VarContainer properties,                           \
                                               const SchemeNameList& schemeNames) override;                         \
  boost::shared_ptr<RaidDevice> CreateRaidDevice(Symbol symbol) override;                                            \
  boost::shared_ptr<DiskGroup> CreateDiskGroup(Symbol symbol, DiskSpaceList spaces, DeviceList devices,               \
                                               const boost::shared_ptr<PS::GroupParamsBase>& params) override;

// Makes a new object for every call and keeps none of them. Every object
// but a device space comes back with its self reference set, since the
// owning shared pointer is made from the new object.
class ViewBuilder : public ViewBuilderBase {
 public:
  boost::shared_ptr<View> CreateView(uint32_t real, const StoredCommandList& commands) override;
  boost::shared_ptr<FileSystem> CreateFileSystem(const Fdisk::WiseObject<Fdisk::PortionFileSystem>& engine,
                                                 const boost::shared_ptr<FS::Params>& params) override;
  boost::shared_ptr<DeviceSpace> CreateDeviceSpace(uint64_t start, uint64_t length, Symbol device,
                                                   const SchemeNameList& schemeNames, uint32_t plexIndex,
                                                   uint32_t inPlexIndex, uint64_t volumeOffset) override;
  boost::shared_ptr<Archive> CreateArchive(Symbol symbol, const ArchiveComputerList& computers) override;
  boost::shared_ptr<LocalComputer> CreateLocalComputer(Symbol symbol, const DiskList& disks,
                                                       const DiskGroupList& groups,
                                                       const OperatingSystemRecord& systems) override;
  boost::shared_ptr<ForeignComputer> CreateForeignComputer(Symbol symbol, const DiskList& disks,
                                                           const DiskGroupList& groups,
                                                           const OperatingSystemRecord& systems) override;
  boost::shared_ptr<ArchiveComputer> CreateArchiveComputer(Symbol symbol, const DiskList& disks,
                                                           const DiskGroupList& groups,
                                                           const ArchiveComputerRecord& description,
                                                           const OperatingSystemRecord& systems) override;
  boost::shared_ptr<WindowsOperatingSystem> CreateWindowsOperatingSystem(
      Symbol symbol, const OperatingSystem::Info& info, const boost::shared_ptr<OSMountProvider>& provider) override;
  boost::shared_ptr<LinuxOperatingSystem> CreateLinuxOperatingSystem(
      Symbol symbol, const OperatingSystem::Info& info, const boost::shared_ptr<OSMountProvider>& provider) override;
  boost::shared_ptr<MacOperatingSystem> CreateMacOperatingSystem(
      Symbol symbol, const OperatingSystem::Info& info, const boost::shared_ptr<OSMountProvider>& provider) override;
  boost::shared_ptr<UnsupportedOperatingSystem> CreateUnsupportedOperatingSystem(
      Symbol symbol, const OperatingSystem::Info& info, const boost::shared_ptr<OSMountProvider>& provider) override;
  ZOAPI_FREE_SPACE_KINDS(ZOAPI_FREE_SPACE_SLOT_OVERRIDE)
  ZOAPI_VOLUME_KINDS(ZOAPI_VOLUME_SLOT_OVERRIDE)
  ZOAPI_DEVICE_SLOT_OVERRIDES
};

}  // namespace Zoapi
