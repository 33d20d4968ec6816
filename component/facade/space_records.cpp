#include "component/facade/space_records.h"

#include <cstdio>

#include "api/model/device.h"
#include "api/model/disk_space_visitors.h"
#include "api/model/free_space.h"
#include "common/format_message.h"
#include "common/message_table.h"
#include "component/facade/fs_records.h"
#include "component/facade/volume_records.h"

namespace DiskManagementEx {

namespace {

// What the space's kind adds to its record, found in one visit: the volume,
// or the MBR free space that knows whether it lies in an extended partition.
class SpaceKind : public Zoapi::DiskSpace::ConstWeakVisitor {
 public:
  using Zoapi::DiskSpace::ConstWeakVisitor::Visit;
  void Visit(const boost::shared_ptr<const Zoapi::MbrFreeSpace>& space) override { mbrFree = space.get(); }
  void Visit(const boost::shared_ptr<const Zoapi::FreeSpace>&) override {}
  void Visit(const boost::shared_ptr<const Zoapi::Volume>& space) override { volume = space; }

  const Zoapi::MbrFreeSpace* mbrFree = nullptr;
  boost::shared_ptr<const Zoapi::Volume> volume;
};

const OperatingSystem* FindOnlineSystem(const Computer* computer) {
  if (computer == nullptr || !computer->OnlineOperatingSystemID.IsInit) return nullptr;
  for (const auto& system : computer->OperatingSystems)
    if (system && system->ID == computer->OnlineOperatingSystemID.Value) return system.get();
  return nullptr;
}

// The first root or drive-letter mount point the system gives the space;
// folders never name a space.
const MountPoint* FindNamingMountPoint(const OperatingSystem& system, const Guid& space) {
  const auto found = system.MountPoints.find(space);
  if (found == system.MountPoints.end()) return nullptr;
  for (const MountPoint& point : found->second)
    if (point.Type == MOUNT_POINT_ROOT || point.Type == MOUNT_POINT_LETTER) return &point;
  return nullptr;
}

}  // namespace

std::u16string LabelDisplayName(const std::u16string& label) { return label + u' '; }

void LoadSubDisk(const boost::shared_ptr<const Zoapi::DeviceSpace>& piece, boost::shared_ptr<SubDisk>& out) {
  const boost::shared_ptr<SubDisk> record = boost::make_shared<SubDisk>();
  out = record;
  // The device's sector size is read once: every read looks it up by name.
  const boost::shared_ptr<const Zoapi::Device> device = piece->GetDevice();
  record->DiskID = device->GetSymbol().GetGuid();
  const uint64_t sectorSize = device->GetSectorSize();
  if (sectorSize == 0) ThrowRecordError(COMMON_LINE_TAG, Codes::kZeroSectorSize, Messages::kZeroSectorSize);
  record->Start = SaturatingBytes(piece->GetStart(), sectorSize);
  record->Size = SaturatingBytes(piece->GetSize(), sectorSize);
  record->PlexIndex = piece->GetPlexIndex();
  record->InPlexIndex = piece->GetInPlexIndex();
  record->VolumeOffset = piece->GetVolumeOffset();
  record->SectorSize = static_cast<uint32_t>(sectorSize);
}

void LoadSubDisks(const boost::shared_ptr<Computer>&, const boost::shared_ptr<const Zoapi::DiskSpace>& space,
                  const boost::shared_ptr<Space>& record) {
  record->SubDisks.clear();
  for (auto pieces = space->GetDeviceSpaces(); pieces.IsValid(); pieces.Next()) {
    boost::shared_ptr<SubDisk> subDisk;
    // Appended first, so a failing piece leaves its partly filled record.
    record->SubDisks.push_back(subDisk);
    LoadSubDisk(pieces.Current(), record->SubDisks.back());
  }
}

void LoadDisplayName(const boost::shared_ptr<Computer>& computer, const boost::shared_ptr<Space>& record) {
  if (!record) return;
  const OperatingSystem* online = FindOnlineSystem(computer.get());
  if (!record->SpaceVolume) {
    char bytes[64];
    std::snprintf(bytes, sizeof bytes, "%f", static_cast<double>(record->Size));
    Fdisk::FormatMessage text(u"{ 0 } : { 1, bytesize, 2 }");
    text << Common::Msg(Messages::kFreeSpace) << WidenBytes(bytes);
    record->DisplayName = text;
    return;
  }
  const boost::shared_ptr<FileSystem>& fileSystem = record->SpaceVolume->VolumeFileSystem;
  if (!fileSystem) ThrowRecordError(COMMON_LINE_TAG, Codes::kNoFileSystem, Messages::kNoFileSystem);
  if (online != nullptr) {
    if (const MountPoint* point = FindNamingMountPoint(*online, record->ID)) {
      Fdisk::FormatMessage text(u"{ 0 } [{ 1 }]");
      text << fileSystem->Label << point->Path;
      record->DisplayName = text;
      return;
    }
  }
  record->DisplayName = LabelDisplayName(fileSystem->Label);
}

void LoadSpace(const boost::shared_ptr<Computer>& computer, const boost::shared_ptr<const Zoapi::DiskSpace>& space,
               Guid groupId, boost::shared_ptr<Space>& out) {
  const boost::shared_ptr<Space> record = boost::make_shared<Space>();
  out = record;
  record->ID = space->GetSymbol().GetGuid();
  const SchemeRow& scheme = FindSchemeRow(space->GetSchemeName());
  record->PsType = scheme.identifier;
  record->PsTypeHuman = scheme.displayName;
  record->GroupID = groupId;
  record->Size = space->GetSizeInBytes();
  SpaceKind kind;
  space->Accept(kind);
  if (kind.mbrFree != nullptr) record->InExtended = kind.mbrFree->IsInExtended();
  LoadSubDisks(computer, space, record);
  boost::shared_ptr<Volume> volume;
  if (kind.volume) LoadVolume(kind.volume, volume);
  record->SpaceVolume = volume;
  LoadDisplayName(computer, record);
}

}  // namespace DiskManagementEx
