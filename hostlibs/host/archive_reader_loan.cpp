#include "hostlibs/host/archive_reader_loan.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "engine/core/base/progress_observer.h"
#include "hostlibs/host/file_system_names.h"

namespace Host {

namespace {

Common::Error Failure(uint64_t tag, const std::string& why) {
  return Common::Error(tag, Common::kErrFileCorrupted, why.c_str());
}

ArchiveProgress ReportTo(Fdisk::ProgressObserver* progress) {
  if (progress == nullptr) return ArchiveProgress();
  return [progress](uint64_t done, uint64_t total) { progress->OnProgress(done, total); };
}

// A read-only device over an archive record of `sectors`: flushes and
// releases do nothing, writes and reads past the end are refused naming
// `what`, a read is `read`'s.
Common::Error ReadOnlyIo(Fdisk::DiskOp op, uint64_t first, uint64_t count, uint64_t sectors, const char* what,
                         const std::function<bool(std::string& why)>& read) {
  if (op == Fdisk::DiskOp::Flush || op == Fdisk::DiskOp::Release) return Common::NoError;
  if (op != Fdisk::DiskOp::Read) return Failure(COMMON_LINE_TAG, std::string("an archive's ") + what + " is read only");
  if (first > sectors || count > sectors - first)
    return Failure(COMMON_LINE_TAG, std::string("sectors past the ") + what + "'s end");
  std::string why;
  if (!read(why)) return Failure(COMMON_LINE_TAG, why);
  return Common::NoError;
}

}  // namespace

ArchiveRecordDisk::ArchiveRecordDisk(const Host::BackupImageReader& reader, const ArchiveDisk& disk)
    : reader_(reader), disk_(disk), sectors_(disk.place.sectors) {
  const uint64_t last = sectors_ == 0 ? 0 : sectors_ - 1;
  const uint64_t perCylinder = 255ull * 63ull;
  SetGeometry(disk.record.sectorSize, last, Fdisk::Locus{63, 254, sectors_ / perCylinder});
}

Common::Error ArchiveRecordDisk::IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  return ReadOnlyIo(op, first, count, sectors_, "disk", [&](std::string& why) {
    return reader_.ReadDiskSectors(disk_, first, count, static_cast<uint8_t*>(buffer), why);
  });
}

ArchiveVolumeDisk::ArchiveVolumeDisk(const Host::BackupImageReader& reader, const ArchiveVolume& volume,
                                     uint32_t sectorSize)
    : reader_(reader), index_(volume.index), sectors_(volume.place.sectors) {
  const uint64_t last = sectors_ == 0 ? 0 : sectors_ - 1;
  SetGeometry(sectorSize, last, Fdisk::Locus{63, 254, sectors_ / (255ull * 63ull)});
}

Common::Error ArchiveVolumeDisk::IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  return ReadOnlyIo(op, first, count, sectors_, "volume", [&](std::string& why) {
    return reader_.ReadSectors(index_, first, count, static_cast<uint8_t*>(buffer), why);
  });
}

bool SimpleDiskArchiveTarget::Write(uint64_t offset, const void* bytes, size_t size, std::string& why) {
  const uint32_t ss = disk_.GetSectorSize();
  const Common::Error e = disk_.IoOp(Fdisk::DiskOp::Write, offset / ss, const_cast<void*>(bytes), size / ss);
  if (e.Failed()) why = Common::ToUtf8(e.Text());
  return !e.Failed();
}

bool SimpleDiskArchiveTarget::Zero(uint64_t offset, uint64_t size, std::string& why) {
  if (size == 0) return true;
  const uint32_t ss = disk_.GetSectorSize();
  const Common::Error e = disk_.ZeroSectors(offset / ss, size / ss);
  if (e.Failed()) why = Common::ToUtf8(e.Text());
  return !e.Failed();
}

bool SimpleDiskArchiveTarget::Flush(std::string& why) {
  const Common::Error e = disk_.IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
  if (e.Failed()) why = Common::ToUtf8(e.Text());
  return !e.Failed();
}

uint32_t EngineArchiveReader::GetRecordKind(uint32_t index) {
  const uint32_t kind = reader_.GetRecordKind(index);
  if (kind != kArchiveGroup) return kind;
  // The groups lie in record order.
  const std::vector<ArchiveGroup>& groups = reader_.Groups();
  const auto group = std::lower_bound(groups.begin(), groups.end(), index,
                                      [](const ArchiveGroup& g, uint32_t i) { return g.index < i; });
  if (group == groups.end() || group->index != index || group->record.kind != kSchemeGpt ||
      group->record.diskOrderNumbers.empty())
    return kind;
  for (const uint32_t order : group->record.diskOrderNumbers) {
    const ArchiveDisk* disk = reader_.FindDisk(order);
    if (disk == nullptr || !reader_.ReadsWithMadeTable(*disk)) return kind;
  }
  return 0;
}

Common::Error EngineArchiveReader::Validate(Fdisk::ProgressObserver* progress) {
  std::string why;
  if (reader_.Validate(why, ReportTo(progress))) return Common::NoError;
  return Failure(COMMON_LINE_TAG, why);
}

const ArchiveDisk* EngineArchiveReader::DiskOfRecord(uint32_t index) const noexcept {
  for (const ArchiveDisk& disk : reader_.Disks())
    if (disk.index == index) return &disk;
  return nullptr;
}

Fdisk::SimpleDisk* EngineArchiveReader::OpenDiskData(uint32_t index) {
  const auto known = disks_.find(index);
  if (known != disks_.end()) return known->second.get();
  const ArchiveDisk* disk = DiskOfRecord(index);
  if (disk == nullptr) return nullptr;
  return disks_.emplace(index, std::unique_ptr<ArchiveRecordDisk>(new ArchiveRecordDisk(reader_, *disk)))
      .first->second.get();
}

Fdisk::SimpleDisk* EngineArchiveReader::OpenVolumeData(uint32_t index) {
  const ArchiveVolume* volume = VolumeOfRecord(index);
  if (volume == nullptr) return nullptr;
  const ArchiveDisk* disk = reader_.FindDisk(volume->place.diskOrderNumber);
  if (disk == nullptr) return nullptr;
  return new ArchiveVolumeDisk(reader_, *volume, disk->record.sectorSize);
}

const Common::DiskRecord* EngineArchiveReader::GetDiskRecord(uint32_t index) {
  const ArchiveDisk* disk = DiskOfRecord(index);
  if (disk == nullptr) return nullptr;
  Common::DiskRecord& lent = described_.emplace(index, disk->record).first->second;
  lent.partial = false;
  return &lent;
}

Common::Error EngineArchiveReader::ReadGroupParameters(uint32_t index, uint8_t* parameters) {
  for (const ArchiveGroup& group : reader_.Groups())
    if (group.index == index) {
      const std::vector<uint8_t> stored = EncodeGroupRecord(group.record);
      std::copy(stored.begin(), stored.end(), parameters);
      return Common::NoError;
    }
  return Failure(COMMON_LINE_TAG, "record " + std::to_string(index) + " is no group");
}

Common::Error EngineArchiveReader::RestoreDevice(uint32_t index, Fdisk::SimpleDisk& target,
                                                 Fdisk::ProgressObserver* progress) {
  const ArchiveDisk* disk = DiskOfRecord(index);
  if (disk == nullptr) return Failure(COMMON_LINE_TAG, "record " + std::to_string(index) + " is no disk");
  if (target.GetSectorSize() != disk->record.sectorSize)
    return Failure(COMMON_LINE_TAG, "sectors of " + std::to_string(target.GetSectorSize()) +
                                        " bytes, the archive's of " + std::to_string(disk->record.sectorSize));
  if (target.GetMaxAbsSector() + 1 < disk->place.sectors)
    return Failure(COMMON_LINE_TAG, std::to_string(target.GetMaxAbsSector() + 1) +
                                        " sectors, fewer than the archived disk's " +
                                        std::to_string(disk->place.sectors));
  SimpleDiskArchiveTarget onto(target);
  std::string failed, why;
  if (reader_.RestoreDisk(*disk, onto, failed, why, ReportTo(progress))) return Common::NoError;
  return Failure(COMMON_LINE_TAG, (failed.empty() ? std::string() : failed + ": ") + why);
}

const ArchiveVolume* EngineArchiveReader::VolumeOfRecord(uint32_t index) const noexcept {
  for (const ArchiveVolume& volume : reader_.Volumes())
    if (volume.index == index) return &volume;
  return nullptr;
}

Common::Error EngineArchiveReader::ReadVolumeRecord(uint32_t index, resizer::PartitionInformation& partition,
                                                    uint8_t* information) {
  const ArchiveVolume* volume = VolumeOfRecord(index);
  if (volume == nullptr) return Failure(COMMON_LINE_TAG, "record " + std::to_string(index) + " is no volume");
  const ArchiveDisk* disk = reader_.FindDisk(volume->place.diskOrderNumber);
  partition.SectorSize = disk != nullptr ? disk->record.sectorSize : 0;
  partition.Start = volume->place.start;
  partition.Size = volume->place.sectors;
  partition.FSType = EngineKindNumber(volume->place.fileSystem);
  partition.FSSize = volume->place.fileSystemSectors;
  const std::vector<uint8_t> stored = EncodePartitionRecord(volume->record);
  std::copy(stored.begin(), stored.end(), information);
  return Common::NoError;
}

bool EngineArchiveReader::GetVolumeImage(uint32_t index, VolumeImage& image) {
  const ArchiveVolume* volume = VolumeOfRecord(index);
  if (volume == nullptr) return false;
  const ArchiveDisk* disk = reader_.FindDisk(volume->place.diskOrderNumber);
  if (disk == nullptr) return false;
  image.disk = disk->index;
  image.start = volume->place.start;
  image.sectors = volume->place.fileSystemSectors;
  image.fileSystem = EngineKindNumber(volume->place.fileSystem);
  return true;
}

Common::Error EngineArchiveReader::RestoreVolume(uint32_t index, Fdisk::SimpleDisk& target, bool newSerial,
                                                 Fdisk::ProgressObserver* progress) {
  const ArchiveVolume* volume = VolumeOfRecord(index);
  if (volume == nullptr) return Failure(COMMON_LINE_TAG, "record " + std::to_string(index) + " is no volume");
  const uint64_t sectors = volume->place.fileSystemSectors;
  if (target.GetMaxAbsSector() + 1 < sectors)
    return Failure(COMMON_LINE_TAG, "the partition holds " + std::to_string(target.GetMaxAbsSector() + 1) +
                                        " sectors, fewer than the archived file system's " + std::to_string(sectors));
  SimpleDiskArchiveTarget onto(target);
  std::string why;
  if (reader_.Restore(index, onto, 0, sectors, newSerial, why, ReportTo(progress))) return Common::NoError;
  return Failure(COMMON_LINE_TAG, why);
}

}  // namespace Host
