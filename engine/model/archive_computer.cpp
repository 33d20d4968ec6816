// The archive computer's refresh: the disks the archive describes, read
// through the sector devices the host's reader gives, with the model made
// over them by the same scheme drivers that read a real computer's disks.
#include <memory>
#include <set>
#include <utility>

#include "engine/model/archive_disks.h"
#include "engine/model/archive_volume_record.h"
#include "engine/model/backup_image_reader.h"
#include "engine/model/computer.h"
#include "engine/model/disk.h"
#include "engine/model/portion.h"
#include "engine/platform/disk_range.h"

namespace Fdisk {

void ComputerArchiveImpl::Refresh(ProgressObserver* progress) {
  if (reader_ == nullptr) return;
  // The archive's drivers, the real computer's and the archive rescan's
  // mode, from the first refresh on.
  if (platformDisks_.empty()) SetDirector(PS::MakeDirector(this, GetProperties(), 1, 0x807F));
  for (const uint32_t index : records_) {
    BackupImageReader::VolumeImage image;
    if (reader_->GetRecordKind(index) == BackupImageReader::kVolume) {
      volumeInformation_[index] = ReadArchiveVolumeRecord(*reader_, index);
      if (reader_->GetVolumeImage(index, image)) volumeRecords_[{image.disk, image.start}] = {index, image.sectors};
    }
    if (reader_->GetRecordKind(index) != BackupImageReader::kDiskDescription) continue;
    if (platformDisks_.count(index) != 0) continue;
    SimpleDisk* stored = reader_->OpenDiskData(index);
    // A description without stored sectors has no disk to show.
    if (stored == nullptr) continue;
    WiseObject<Platform::Disk> platform(new ArchiveDisk(stored, reader_->GetDiskRecord(index)));
    platformDisks_.emplace(index, platform);
    WiseObject<DiskImpl> disk(new DiskImpl(WeakObject<Platform::Disk>(platform), this));
    disk->SetId(platform->GetId());
    AddDisk(disk);
  }
  Rescan();
  GetDirector().Process(true);
  RefreshLocked(progress);
  ReleaseDeviceHandles();
  // Each archived partition's portion gets the volume of its record, made
  // once over the data source the reader gives (none: no volume).
  for (const auto& entry : GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    uint32_t record = 0;
    uint64_t sectors = 0;
    if (!portion || portion->IsFree() || !FindVolumeRecord(*portion, record, sectors)) continue;
    auto made = archiveVolumes_.find(record);
    if (made == archiveVolumes_.end()) {
      std::unique_ptr<SimpleDisk> data(reader_->OpenVolumeData(record));
      if (!data) continue;
      WiseObject<VolumeArchive> volume(new VolumeArchive(std::move(data)));
      // The letter the volume had when it was backed up is its one mount
      // point; one outside A to Z is refused (0x100404).
      const ArchiveVolumeRecord* read = GetVolumeInformation(record);
      if (read != nullptr && read->information.driveLetter != 0)
        volume->AssignMountPoints({MountPoint(read->information.driveLetter)});
      made = archiveVolumes_.emplace(record, WiseObject<Volume>(volume)).first;
    }
    portion->SetVolume(WeakObject<Volume>(made->second));
  }
}

const ArchiveVolumeRecord* ComputerArchiveImpl::GetVolumeInformation(uint32_t record) const {
  const auto found = volumeInformation_.find(record);
  return found == volumeInformation_.end() ? nullptr : &found->second;
}

bool ComputerArchiveImpl::FindDiskRecord(InternalID id, uint32_t& record) const {
  for (const auto& entry : platformDisks_)
    if (entry.second->GetId() == id) {
      record = entry.first;
      return true;
    }
  return false;
}

bool ComputerArchiveImpl::FindVolumeRecord(const PortionImpl& portion, uint32_t& record, uint64_t& sectors) const {
  const std::set<Platform::DiskRange> extents = portion.GetExtents();
  if (extents.size() != 1) return false;
  const Platform::DiskRange& extent = *extents.begin();
  for (const auto& entry : platformDisks_) {
    if (entry.second->GetId().GetNumber() != extent.GetDisk()) continue;
    const auto found = volumeRecords_.find({entry.first, extent.GetBegin()});
    if (found == volumeRecords_.end()) return false;
    record = found->second.first;
    sectors = found->second.second;
    return true;
  }
  return false;
}

}  // namespace Fdisk
