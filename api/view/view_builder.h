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

  virtual boost::shared_ptr<MdFreeSpace> CreateMdFreeSpace(Symbol symbol, const DeviceSpaceList& spaces) = 0;
  virtual boost::shared_ptr<MbrFreeSpace> CreateMbrFreeSpace(Symbol symbol, const DeviceSpaceList& spaces) = 0;
  virtual boost::shared_ptr<LdmFreeSpace> CreateLdmFreeSpace(Symbol symbol, const DeviceSpaceList& spaces) = 0;
  virtual boost::shared_ptr<RawFreeSpace> CreateRawFreeSpace(Symbol symbol, const DeviceSpaceList& spaces) = 0;
  virtual boost::shared_ptr<GptFreeSpace> CreateGptFreeSpace(Symbol symbol, const DeviceSpaceList& spaces) = 0;
  virtual boost::shared_ptr<ApmFreeSpace> CreateApmFreeSpace(Symbol symbol, const DeviceSpaceList& spaces) = 0;
  virtual boost::shared_ptr<UnsupportedFreeSpace> CreateUnsupportedFreeSpace(Symbol symbol,
                                                                             const DeviceSpaceList& spaces) = 0;

  // The volume operations take (symbol, file-system provider, mount
  // provider, device spaces, the kind's parameter record).
#define ZOAPI_VOLUME_SLOT(Kind, Params)                                                                     \
  virtual boost::shared_ptr<Kind> Create##Kind(Symbol symbol,                                               \
                                               const boost::shared_ptr<FileSystemProvider>& fileSystems,    \
                                               const boost::shared_ptr<VolumeMountProvider>& mounts,        \
                                               const DeviceSpaceList& spaces, const Params& params) = 0;
  ZOAPI_VOLUME_KINDS(ZOAPI_VOLUME_SLOT)
#undef ZOAPI_VOLUME_SLOT

  virtual boost::shared_ptr<MissingDisk> CreateMissingDisk(Symbol symbol, const char* schemeName) = 0;
  virtual boost::shared_ptr<FixedDisk> CreateFixedDisk(Symbol symbol,
                                                       const boost::shared_ptr<DiskSimpleDiskProvider>& provider,
                                                       const Fdisk::NamedVars::VarContainer& properties,
                                                       const SchemeNameList& schemeNames) = 0;
  virtual boost::shared_ptr<RaidDevice> CreateRaidDevice(Symbol symbol) = 0;
  virtual boost::shared_ptr<DiskGroup> CreateDiskGroup(Symbol symbol, const DiskSpaceList& spaces,
                                                       const DeviceList& devices,
                                                       const boost::shared_ptr<PS::GroupParamsBase>& params) = 0;
};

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
  boost::shared_ptr<MdFreeSpace> CreateMdFreeSpace(Symbol symbol, const DeviceSpaceList& spaces) override;
  boost::shared_ptr<MbrFreeSpace> CreateMbrFreeSpace(Symbol symbol, const DeviceSpaceList& spaces) override;
  boost::shared_ptr<LdmFreeSpace> CreateLdmFreeSpace(Symbol symbol, const DeviceSpaceList& spaces) override;
  boost::shared_ptr<RawFreeSpace> CreateRawFreeSpace(Symbol symbol, const DeviceSpaceList& spaces) override;
  boost::shared_ptr<GptFreeSpace> CreateGptFreeSpace(Symbol symbol, const DeviceSpaceList& spaces) override;
  boost::shared_ptr<ApmFreeSpace> CreateApmFreeSpace(Symbol symbol, const DeviceSpaceList& spaces) override;
  boost::shared_ptr<UnsupportedFreeSpace> CreateUnsupportedFreeSpace(Symbol symbol,
                                                                     const DeviceSpaceList& spaces) override;
#define ZOAPI_VOLUME_SLOT(Kind, Params)                                                                         \
  boost::shared_ptr<Kind> Create##Kind(Symbol symbol, const boost::shared_ptr<FileSystemProvider>& fileSystems, \
                                       const boost::shared_ptr<VolumeMountProvider>& mounts,                    \
                                       const DeviceSpaceList& spaces, const Params& params) override;
  ZOAPI_VOLUME_KINDS(ZOAPI_VOLUME_SLOT)
#undef ZOAPI_VOLUME_SLOT
  boost::shared_ptr<MissingDisk> CreateMissingDisk(Symbol symbol, const char* schemeName) override;
  boost::shared_ptr<FixedDisk> CreateFixedDisk(Symbol symbol, const boost::shared_ptr<DiskSimpleDiskProvider>& provider,
                                               const Fdisk::NamedVars::VarContainer& properties,
                                               const SchemeNameList& schemeNames) override;
  boost::shared_ptr<RaidDevice> CreateRaidDevice(Symbol symbol) override;
  boost::shared_ptr<DiskGroup> CreateDiskGroup(Symbol symbol, const DiskSpaceList& spaces, const DeviceList& devices,
                                               const boost::shared_ptr<PS::GroupParamsBase>& params) override;
};

}  // namespace Zoapi
