// The archive computer's refresh: the disks the archive describes, read
// through the sector devices the host's reader gives, with the model made
// over them by the same scheme drivers that read a real computer's disks.
// A disk whose sectors are not to be read (a group record, a description
// without data or marked fake) is a fake disk: the volume records after it
// become portions on it from what the records say alone. Every disk, fake
// or not, and every such portion is made once, whatever the refreshes: the
// groups a refresh keeps still name them.
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/backup_records.h"
#include "common/guid.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "component/mount_point.h"
#include "engine/core/base/error.h"
#include "engine/fs/virtual_policy.h"
#include "engine/model/archive_disks.h"
#include "engine/model/archive_volume_matcher.h"
#include "engine/model/archive_volume_record.h"
#include "engine/model/backup_image_reader.h"
#include "engine/model/computer.h"
#include "engine/model/detail/computer_scheme_locations.h"
#include "engine/model/device_kinds.h"
#include "engine/model/disk.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/model/portion_ghost.h"
#include "engine/platform/disk_range.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {

namespace {

// The location a linked volume's record describes on its fake disk; null
// for a scheme whose volumes have no place of their own on one disk.
std::unique_ptr<LocationImpl> LinkedVolumeLocation(const ArchiveVolumeRecord& record, const ObjectHandle& device) {
  LocationCommonData extent;
  extent.device = device;
  extent.start = record.partition.Start;
  extent.size = record.partition.Size;
  const ArchiveVolumeInformation& info = record.information;
  switch (info.schemeKind) {
    case Common::kSchemeMbr:
      return std::unique_ptr<LocationImpl>(new MbrLocationImpl(
          extent, static_cast<uint32_t>(info.primary ^ 1u), info.partitionType, 0, 0, 0, info.hiddenMode, info.active,
          MbrLocationImpl::PartitionNumbers{info.tableWords[0], info.tableWords[1], info.tableWords[2]}));
    case Common::kSchemeRaw:
      return std::unique_ptr<LocationImpl>(new RawLocationImpl(extent, record.partition.FSType != 0 ? 1 : 0));
    case Common::kSchemeGpt: {
      const Common::Guid unique = Common::Guid::FromBytes(info.identifier);
      return std::unique_ptr<LocationImpl>(new GptLocationImpl(
          extent, info.gptName, Common::Guid::FromBytes(info.gptType), unique, unique, info.gptAttributes, nullptr));
    }
    case Common::kSchemeApple:
      return std::unique_ptr<LocationImpl>(new AppleLocationImpl(extent, info.appleName, info.appleTypeName, 0));
    case Common::kSchemeNone:
    case ArchiveVolumeInformation::kNoSupportedScheme:
      return std::unique_ptr<LocationImpl>(new UnsupportedLocationImpl({extent}));
    default:
      return nullptr;
  }
}

// A head-layer entry that no partition of the portion map stands for.
bool IsAbsentMember(const PS::Portion& scheme) {
  return Detail::SchemeLocationAs<PS::MissingLocation>(scheme) != nullptr ||
         Detail::SchemeLocationAs<PS::MDLiveLocation>(scheme) != nullptr;
}

// The computer's lock for one scope.
class ArchiveLockScope {
 public:
  ArchiveLockScope(const ComputerImpl& computer, bool exclusive)
      : exclusive_(exclusive), holder_(exclusive ? computer.LockExclusive() : computer.LockShared()) {}
  ~ArchiveLockScope() {
    if (exclusive_)
      ComputerImpl::UnlockExclusive(holder_);
    else
      ComputerImpl::UnlockShared(holder_);
  }
  ArchiveLockScope(const ArchiveLockScope&) = delete;
  ArchiveLockScope& operator=(const ArchiveLockScope&) = delete;

 private:
  bool exclusive_;
  ComputerImpl::LockHolder* holder_;
};

}  // namespace

void ComputerArchiveImpl::Refresh(ProgressObserver* progress) {
  if (reader_ == nullptr) return;
  // The archive's drivers, the real computer's and the archive rescan's
  // mode, from the first refresh on.
  if (platformDisks_.empty() && fakePlatformDisks_.empty())
    SetDirector(PS::MakeDirector(this, GetProperties(), 1, 0x807F));
  {
    ArchiveLockScope lock(*this, true);
    linkedRecords_.clear();
    groupParameters_.clear();
  }

  // The fake disk the volume records that follow belong to, and the group
  // parameters they follow (none after a disk description).
  InternalID fakeDisk;
  bool afterGroup = false;
  std::shared_ptr<const std::vector<uint8_t>> group;
  std::vector<std::pair<uint32_t, InternalID>> linked;
  // The disk description each unlinked volume record follows (none: an
  // invalid id): only a portion on that disk, or one over several disks,
  // can be its partition.
  InternalID owningDisk;
  std::vector<std::pair<uint32_t, InternalID>> unlinked;
  for (const uint32_t index : records_) {
    const uint32_t kind = reader_->GetRecordKind(index);
    if (kind == BackupImageReader::kGroupParameters) {
      std::shared_ptr<std::vector<uint8_t>> parameters(
          new std::vector<uint8_t>(BackupImageReader::kGroupParametersSize, 0));
      const Common::Error read = reader_->ReadGroupParameters(index, parameters->data());
      if (read.Code() != 0) Error::Throw(read);
      group = parameters;
      const auto known = fakeByRecord_.find(index);
      fakeDisk = known != fakeByRecord_.end() ? known->second : MakeFakeDisk(index, nullptr, nullptr);
      afterGroup = true;
      continue;
    }
    if (kind == BackupImageReader::kVolume) {
      volumeInformation_[index] = ReadArchiveVolumeRecord(*reader_, index);
      BackupImageReader::VolumeImage image;
      if (reader_->GetVolumeImage(index, image)) volumeRecords_[{image.disk, image.start}] = {index, image.sectors};
      if (fakeDisk.IsValid() || afterGroup) {
        ArchiveLockScope lock(*this, true);
        linkedRecords_.insert(index);
        if (afterGroup) groupParameters_[index] = group;
        linked.emplace_back(index, fakeDisk);
      } else {
        unlinked.emplace_back(index, owningDisk);
      }
      continue;
    }
    if (kind != BackupImageReader::kDiskDescription) continue;
    afterGroup = false;
    group.reset();
    const auto real = platformDisks_.find(index);
    if (real != platformDisks_.end()) {
      fakeDisk = InternalID();
      owningDisk = real->second->GetId();
      continue;
    }
    const auto known = fakeByRecord_.find(index);
    if (known != fakeByRecord_.end()) {
      fakeDisk = known->second;
      owningDisk = known->second;
      continue;
    }
    const Common::DiskRecord* described = reader_->GetDiskRecord(index);
    SimpleDisk* stored = reader_->OpenDiskData(index);
    // The drivers read only what the archive holds the sectors of.
    if (stored == nullptr || (described != nullptr && described->partial)) {
      fakeDisk = MakeFakeDisk(index, stored, described);
      owningDisk = fakeDisk;
      continue;
    }
    fakeDisk = InternalID();
    WiseObject<Platform::Disk> platform(new ArchiveDisk(stored, described));
    platformDisks_.emplace(index, platform);
    WiseObject<DiskImpl> disk(new DiskImpl(WeakObject<Platform::Disk>(platform), this));
    disk->SetId(platform->GetId());
    owningDisk = disk->GetId();
    AddDisk(disk);
  }
  Rescan();
  GetDirector().Process(true);
  // Built before the contents refresh, which keeps them: no driver lists
  // them, and a portion no driver placed stays.
  for (const auto& entry : linked)
    if (linkedByRecord_.count(entry.first) == 0) BuildLinkedPortion(entry.first, entry.second);
  {
    ArchiveLockScope lock(*this, true);
    unlinkedRecords_ = std::move(unlinked);
  }
  // The records are matched inside the contents refresh (UpdatePortions).
  RefreshLocked(progress);
  // The contents refresh resets every file system, and nothing but the
  // record tells what a fake disk's volume holds.
  for (const auto& entry : linkedByRecord_)
    if (const WiseObject<PortionImpl> portion = FindPortionById(entry.second).Lock()) SetLinkedFileSystem(*portion);
  ReleaseDeviceHandles();
}

void ComputerArchiveImpl::UpdatePortions(ProgressObserver* progress) {
  ComputerImpl::UpdatePortions(progress);
  if (reader_ != nullptr) MatchVolumeRecords();
}

std::vector<ComputerArchiveImpl::MatchTarget> ComputerArchiveImpl::MatchOrder(const PS::PortionMap& head) const {
  std::set<InternalID> linkedPortions;
  for (const auto& entry : linkedByRecord_) linkedPortions.insert(entry.second);
  // The head layer's entries: those on one real disk by first sector, that
  // disk after disk in archive order, then the rest by id. A missing member
  // or a live array has no partition of its own but is tried all the same.
  std::vector<MatchTarget> order;
  std::vector<std::pair<InternalID, MatchTarget>> rest;
  std::map<uint32_t, std::map<uint64_t, std::vector<MatchTarget>>> onDisk;
  for (const auto& entry : head) {
    const InternalID id(entry.first);
    if (entry.second.IsFree() || linkedPortions.count(id) != 0) continue;
    MatchTarget target;
    std::set<Platform::DiskRange> extents;
    if (IsAbsentMember(entry.second)) {
      target.absent = &entry.second;
      extents = entry.second.GetLocation().GetExtents();
    } else {
      target.portion = FindPortionById(id).Lock();
      if (!target.portion || target.portion->IsFree() || !target.portion->HasLocation()) continue;
      extents = target.portion->GetExtents();
    }
    if (extents.size() == 1)
      onDisk[extents.begin()->GetDisk()][extents.begin()->GetBegin()].push_back(target);
    else
      rest.emplace_back(id, target);
  }
  for (const auto& entry : platformDisks_) {
    const auto found = onDisk.find(entry.second->GetId().GetNumber());
    if (found == onDisk.end()) continue;
    for (const auto& start : found->second) order.insert(order.end(), start.second.begin(), start.second.end());
    onDisk.erase(found);
  }
  for (const auto& disk : onDisk)
    for (const auto& start : disk.second)
      for (const MatchTarget& target : start.second)
        rest.emplace_back(target.portion ? target.portion->GetId() : target.absent->GetId(), target);
  std::stable_sort(rest.begin(), rest.end(),
                   [](const std::pair<InternalID, MatchTarget>& a, const std::pair<InternalID, MatchTarget>& b) {
                     return a.first < b.first;
                   });
  for (const auto& entry : rest) order.push_back(entry.second);
  return order;
}

void ComputerArchiveImpl::MatchVolumeRecords() {
  const PS::PortionMapSnapshot heldHead = Detail::HeadLayerOf(GetDirector());
  const std::vector<MatchTarget> targets = MatchOrder(*heldHead);
  std::vector<WiseObject<PortionImpl>> order;
  for (const MatchTarget& target : targets)
    if (target.portion) order.push_back(target.portion);
  const std::vector<std::pair<uint32_t, InternalID>>& unlinked = unlinkedRecords_;
  // A refresh matches afresh: the last one's matches are dropped first.
  std::map<InternalID, uint32_t> matched;
  // A partition on one disk tries only that disk's records, so the pass
  // does not grow with disks times partitions.
  std::vector<bool> taken(unlinked.size(), false);
  std::vector<size_t> everyRecord(unlinked.size());
  std::map<uint32_t, std::vector<size_t>> recordsOfDisk;
  for (size_t i = 0; i < unlinked.size(); ++i) {
    everyRecord[i] = i;
    if (unlinked[i].second.IsValid()) recordsOfDisk[unlinked[i].second.GetNumber()].push_back(i);
  }
  const std::vector<size_t> none;
  for (const MatchTarget& target : targets) {
    const std::set<Platform::DiskRange> extents =
        target.portion ? target.portion->GetExtents() : target.absent->GetLocation().GetExtents();
    std::set<uint32_t> disks;
    for (const Platform::DiskRange& extent : extents) disks.insert(extent.GetDisk());
    const std::vector<size_t>* candidates = &everyRecord;
    if (disks.size() == 1) {
      const auto found = recordsOfDisk.find(*disks.begin());
      candidates = found == recordsOfDisk.end() ? &none : &found->second;
    }
    for (const size_t i : *candidates) {
      if (taken[i]) continue;
      const ArchiveVolumeRecord* read = GetVolumeInformation(unlinked[i].first);
      // A member with no partition cannot be told from a record (0x100401).
      if (read == nullptr ||
          !ArchiveVolumeMatches(*read, target.portion ? target.portion->GetPsPortion().GetLocation()
                                                      : target.absent->GetLocation()))
        continue;
      if (!target.portion) continue;
      // Two records cannot both be one partition's.
      if (!matched.emplace(target.portion->GetId(), unlinked[i].first).second)
        Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
      taken[i] = true;
    }
  }
  std::set<InternalID> linkedPortions;
  for (const auto& entry : linkedByRecord_) linkedPortions.insert(entry.second);
  std::map<InternalID, uint32_t> previous;
  {
    ArchiveLockScope lock(*this, true);
    for (auto entry = recordIndexes_.begin(); entry != recordIndexes_.end();)
      if (fakeDisks_.count(entry->first) == 0 && linkedPortions.count(entry->first) == 0) {
        previous.emplace(entry->first, entry->second);
        entry = recordIndexes_.erase(entry);
      } else {
        ++entry;
      }
    for (const auto& entry : matched) recordIndexes_[entry.first] = entry.second;
  }
  // A partition that matches no more, or another record now, leaves its
  // volume and the record's file system: the drivers read it again.
  for (const WiseObject<PortionImpl>& portion : order) {
    const auto was = previous.find(portion->GetId());
    if (was == previous.end()) continue;
    const auto is = matched.find(portion->GetId());
    if (is != matched.end() && is->second == was->second) continue;
    portion->SetVolume(WeakObject<Volume>());
    portion->SetFsHolder(CreateFileSystemHolder(portion->GetIOProvider()));
  }
  // A record whose partition is gone or another gets a new volume, as a
  // new partition would.
  for (auto entry = matchedByRecord_.begin(); entry != matchedByRecord_.end();) {
    const auto now = matched.find(entry->second);
    if (now != matched.end() && now->second == entry->first) {
      ++entry;
      continue;
    }
    archiveVolumes_.erase(entry->first);
    entry = matchedByRecord_.erase(entry);
  }
  // Each matched partition gets the volume of its record, made over the
  // data source the reader gives (none: no volume), and the file system
  // the record says, not the one the drivers read.
  for (const WiseObject<PortionImpl>& portion : order) {
    const auto found = matched.find(portion->GetId());
    if (found == matched.end()) continue;
    const ArchiveVolumeRecord* read = GetVolumeInformation(found->second);
    if (read != nullptr) {
      const resizer::PartitionInformation info = RecordedFileSystem(*portion, read->partition);
      portion->SetFsHolder(FS::CreatePreCheckedHolder(info, FS::SectorRange{0, read->partition.Size, 0}));
    }
    matchedByRecord_[found->second] = portion->GetId();
    const WeakObject<Volume> volume = ArchiveVolumeOf(found->second);
    portion->SetVolume(volume.Lock() ? volume : WeakObject<Volume>());
  }
}

resizer::PartitionInformation ComputerArchiveImpl::RecordedFileSystem(PortionImpl& portion,
                                                                     const resizer::PartitionInformation& recorded) {
  // A record whose writer read the file system's control structures is
  // the whole answer. One that gives only its kind, size and label (as our
  // own backup writes them) leaves the rest (blocks, serial, what a restore
  // grows by) to the stored sectors, read once here, when they hold that
  // kind; stored zeros or another kind leave the record alone.
  if (recorded.Checked != 0) return recorded;
  const WiseObject<FS::Holder> drivers = CreateFileSystemHolder(portion.GetIOProvider());
  if (!drivers) return recorded;
  resizer::PartitionInformation read = drivers->GetInfoAt(3);
  if (read.Error.Failed() || read.FSType == 0 || (recorded.FSType != 0 && recorded.FSType != read.FSType))
    return recorded;
  read.Drive = nullptr;
  read.CancelFlag = nullptr;
  if (recorded.FSSize != 0) read.FSSize = recorded.FSSize;
  if (recorded.VolumeLabel[0] != 0)
    std::copy(std::begin(recorded.VolumeLabel), std::end(recorded.VolumeLabel), std::begin(read.VolumeLabel));
  return read;
}

InternalID ComputerArchiveImpl::MakeFakeDisk(uint32_t index, SimpleDisk* source, const Common::DiskRecord* record) {
  WiseObject<Platform::Disk> platform(new ArchiveDisk(source, record));
  WiseObject<DiskImpl> disk(new DiskImpl(WeakObject<Platform::Disk>(platform), this));
  disk->SetId(platform->GetId());
  WiseObject<DeviceImpl> device(new ArchiveFakeDeviceImpl(this, WeakObject<DiskImpl>(disk), guidText_, index));
  ArchiveLockScope lock(*this, true);
  fakePlatformDisks_.emplace(disk->GetId(), platform);
  fakeDisks_.emplace(disk->GetId(), disk);
  fakeDevices_.emplace(device->GetId(), device);
  recordIndexes_[disk->GetId()] = index;
  fakeByRecord_[index] = disk->GetId();
  return disk->GetId();
}

void ComputerArchiveImpl::BuildLinkedPortion(uint32_t record, InternalID disk) {
  const auto read = volumeInformation_.find(record);
  const auto device = fakeDevices_.find(disk);
  if (read == volumeInformation_.end() || device == fakeDevices_.end()) return;
  std::unique_ptr<LocationImpl> location = LinkedVolumeLocation(read->second, device->second->GetHandle());
  if (!location) return;
  // No driver keeps the portion: its record only gives it its id.
  const WiseObject<PortionImpl> portion =
      PortionImpl::MakeHeld(this, std::move(location), PS::Portion(uint8_t{0}, std::set<Platform::DiskRange>()));
  {
    ArchiveLockScope lock(*this, true);
    linkedByRecord_[record] = portion->GetId();
    recordIndexes_[portion->GetId()] = record;
  }
  SetLinkedFileSystem(*portion);
  const WeakObject<Volume> volume = ArchiveVolumeOf(record);
  if (volume.Lock()) portion->SetVolume(volume);
  AddPortion(portion);
}

void ComputerArchiveImpl::SetLinkedFileSystem(PortionImpl& portion) const {
  const auto record = recordIndexes_.find(portion.GetId());
  const ArchiveVolumeRecord* read =
      record == recordIndexes_.end() ? nullptr : GetVolumeInformation(record->second);
  if (read == nullptr) return;
  portion.SetFsHolder(FS::CreatePreCheckedHolder(read->partition, FS::SectorRange{0, read->partition.Size, 0}));
}

WeakObject<Volume> ComputerArchiveImpl::ArchiveVolumeOf(uint32_t record) {
  auto made = archiveVolumes_.find(record);
  if (made == archiveVolumes_.end()) {
    std::unique_ptr<SimpleDisk> data(reader_->OpenVolumeData(record));
    if (!data) return WeakObject<Volume>();
    WiseObject<VolumeArchive> volume(new VolumeArchive(std::move(data)));
    // The letter the volume had when it was backed up is its one mount
    // point; one outside A to Z is refused (0x100404).
    const ArchiveVolumeRecord* read = GetVolumeInformation(record);
    if (read != nullptr && read->information.driveLetter != 0)
      volume->AssignMountPoints({MountPoint(read->information.driveLetter)});
    made = archiveVolumes_.emplace(record, WiseObject<Volume>(volume)).first;
  }
  return WeakObject<Volume>(made->second);
}

ComputerImpl::DeviceIdMap ComputerArchiveImpl::GetDevices() const {
  DeviceIdMap devices = ComputerImpl::GetDevices();
  ArchiveLockScope lock(*this, false);
  for (const auto& entry : fakeDevices_)
    if (hideFakeDevices_)
      devices.erase(entry.first);
    else
      devices.emplace(entry.first, WeakObject<DeviceImpl>(entry.second));
  return devices;
}

void ComputerArchiveImpl::Rescan() {
  ArchiveLockScope lock(*this, true);
  // The base's rebuild keeps the devices of GetDisks alone: the fake ones
  // go back in after it, so that lookups by id and copies find them.
  hideFakeDevices_ = true;
  try {
    ComputerImpl::Rescan();
  } catch (...) {
    hideFakeDevices_ = false;
    for (const auto& entry : fakeDevices_) AddDevice(entry.second);
    throw;
  }
  hideFakeDevices_ = false;
  for (const auto& entry : fakeDevices_) AddDevice(entry.second);
}

ComputerImpl::DiskIdMap ComputerArchiveImpl::GetFakeDisks() const {
  ArchiveLockScope lock(*this, false);
  DiskIdMap disks;
  for (const auto& entry : fakeDisks_) disks.emplace(entry.first, WeakObject<DiskImpl>(entry.second));
  return disks;
}

uint32_t ComputerArchiveImpl::GetArchiveIndex(InternalID id) const {
  {
    ArchiveLockScope lock(*this, false);
    const auto found = recordIndexes_.find(id);
    if (found != recordIndexes_.end()) return found->second;
  }
  uint32_t record = 0;
  if (FindDiskRecord(id, record)) return record;
  Error::Throw(COMMON_LINE_TAG, Codes::kVariableNotFound, Common::Msg(Messages::kVariableNotFound));
}

bool ComputerArchiveImpl::IsLinkedRecord(uint32_t record) const {
  ArchiveLockScope lock(*this, false);
  return linkedRecords_.count(record) != 0;
}

std::shared_ptr<const std::vector<uint8_t>> ComputerArchiveImpl::GetGroupParameters(uint32_t record) const {
  ArchiveLockScope lock(*this, false);
  const auto found = groupParameters_.find(record);
  return found == groupParameters_.end() ? nullptr : found->second;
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
  {
    ArchiveLockScope lock(*this, false);
    const auto found = recordIndexes_.find(portion.GetId());
    if (found == recordIndexes_.end()) return false;
    record = found->second;
  }
  const ArchiveVolumeRecord* read = GetVolumeInformation(record);
  if (read == nullptr) return false;
  // What the reader says a restore writes; else the file system's size as
  // the record gives it, else the partition's.
  for (const auto& entry : volumeRecords_)
    if (entry.second.first == record) {
      sectors = entry.second.second;
      return true;
    }
  sectors = read->partition.FSSize != 0 ? read->partition.FSSize : read->partition.Size;
  return true;
}

}  // namespace Fdisk
