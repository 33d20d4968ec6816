#pragma once
// The layout of a computer as the view describes it: disk groups holding
// spaces and disks, stretches of disk as sub-disks, and the operating systems
// of the computer.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "component/packets/operating_system.h"
#include "component/packets/volume_records.h"

namespace DiskManagementEx {

struct SubDisk {
  Guid DiskID;
  uint64_t Start = 0;
  uint64_t Size = 0;
  uint32_t SectorSize = 0;
  uint32_t PlexIndex = 0;
  uint32_t InPlexIndex = 0;
  uint64_t VolumeOffset = 0;
};

struct Space {
  Guid ID;
  uint64_t Size = 0;
  std::vector<boost::shared_ptr<SubDisk>> SubDisks;
  boost::shared_ptr<Volume> SpaceVolume;
  std::u16string DisplayName;
  Guid GroupID;
  std::u16string PsType;
  std::u16string PsTypeHuman;
  // A free space inside an MBR extended partition: what is made there is a
  // logical partition. Written always; its first version lies above the
  // record's, so no reader of any version requires it and an older packet
  // without it reads as outside.
  bool InExtended = false;
};

struct Disk {
  Guid ID;
  uint64_t Size = 0;
  std::vector<boost::shared_ptr<SubDisk>> SubDisks;
  Guid GroupID;
  uint8_t BiosNumber = 0;
  std::u16string BaseSchema;
  std::list<std::u16string> Schemes;
  uint64_t NtNumber = 0;
  Guid DiskGuid;
  uint32_t NTSignature = 0;
  std::u16string DeviceName;
  std::u16string DiskType;
  bool IsOffline = false;
  uint64_t SectorSize = 0;
  std::u16string DeviceModel;
  std::u16string InterfaceType;
  uint32_t SectorsPerTrack = 0;
  uint32_t Heads = 0;
  bool IsRemovable = false;
};

struct DiskGroup {
  Guid ID;
  std::vector<boost::shared_ptr<Space>> Spaces;
  std::vector<boost::shared_ptr<Disk>> Disks;
  std::u16string Scheme;
  // Held in memory only: packets neither write nor read it.
  std::u16string SchemeHuman;
  Guid DiskGroupGuid;
  bool IsForeign = false;
};

struct Computer {
  Guid ID;
  std::vector<boost::shared_ptr<DiskGroup>> Groups;
  std::vector<boost::shared_ptr<Disk>> Disks;
  std::vector<boost::shared_ptr<OperatingSystem>> OperatingSystems;
  Optional<Guid> OnlineOperatingSystemID;
};

}  // namespace DiskManagementEx

CORVANE_PACKET_RECORD(DiskManagementEx::SubDisk, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::Space, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::Disk, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::DiskGroup, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::Computer, 5)
