// The archive computer's refresh: the disks the archive describes, read
// through the sector devices the host's reader gives, with the model made
// over them by the same scheme drivers that read a real computer's disks.
#include "engine/model/archive_disks.h"
#include "engine/model/backup_image_reader.h"
#include "engine/model/computer.h"
#include "engine/model/disk.h"

namespace Fdisk {

void ComputerArchiveImpl::Refresh(ProgressObserver* progress) {
  if (reader_ == nullptr) return;
  // The archive's drivers, the real computer's and the archive rescan's
  // mode, from the first refresh on.
  if (platformDisks_.empty()) SetDirector(PS::MakeDirector(this, GetProperties(), 1, 0x807F));
  for (const uint32_t index : records_) {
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
}

bool ComputerArchiveImpl::FindDiskRecord(InternalID id, uint32_t& record) const {
  for (const auto& entry : platformDisks_)
    if (entry.second->GetId() == id) {
      record = entry.first;
      return true;
    }
  return false;
}

}  // namespace Fdisk
