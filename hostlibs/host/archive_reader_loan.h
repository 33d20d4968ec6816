#pragma once
// The host's archive reader as the engine reads it: the records the engine
// builds its archive computers from, the disks' stored sectors, the
// validation its check runs and the whole-disk restore.
#include <cstdint>
#include <map>
#include <memory>

#include "engine/model/backup_image_reader.h"
#include "engine/platform/simple_disk.h"
#include "hostlibs/host/volume_archive.h"
#include "resizer/partition_information.h"

namespace Host {

// One disk description's region of the archive as a read-only device, its
// partitions' stored sectors in it.
class ArchiveRecordDisk : public Fdisk::SimpleDisk {
 public:
  ArchiveRecordDisk(const Host::BackupImageReader& reader, const ArchiveDisk& disk);
  // Reads past the recorded size, and writes, are refused with the reason.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;

 private:
  const Host::BackupImageReader& reader_;  // not owned
  const ArchiveDisk& disk_;  // the reader's
  uint64_t sectors_;
};

// One volume record's region of the archive as a read-only device: its
// file system from the partition's first sector.
class ArchiveVolumeDisk : public Fdisk::SimpleDisk {
 public:
  ArchiveVolumeDisk(const Host::BackupImageReader& reader, const ArchiveVolume& volume, uint32_t sectorSize);
  // Reads past the region, and writes, are refused with the reason.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;

 private:
  const Host::BackupImageReader& reader_;  // not owned
  uint32_t index_;
  uint64_t sectors_;
};

// A sector device as where a restore writes (offsets in bytes, whole sectors).
class SimpleDiskArchiveTarget : public ArchiveTarget {
 public:
  explicit SimpleDiskArchiveTarget(Fdisk::SimpleDisk& disk) noexcept : disk_(disk) {}
  bool Write(uint64_t offset, const void* bytes, size_t size, std::string& why) override;
  bool Zero(uint64_t offset, uint64_t size, std::string& why) override;
  bool Flush(std::string& why) override;

 private:
  Fdisk::SimpleDisk& disk_;  // not owned
};

class EngineArchiveReader : public ::BackupImageReader {
 public:
  explicit EngineArchiveReader(const Host::BackupImageReader& reader) noexcept : reader_(reader) {}

  uint32_t GetRecordCount() override { return reader_.GetRecordCount(); }
  // A GPT group over disks the reader gives a table made from their
  // partitions' records is left out (kind 0): its partitions are then
  // found on those disks, as a dos disk's selected partitions are.
  uint32_t GetRecordKind(uint32_t index) override;
  const char16_t* GetComputerName(uint32_t index) override { return reader_.GetComputerName(index); }
  const uint8_t* GetComputerGuid(uint32_t index) override { return reader_.GetComputerGuid(index); }
  // The reader's reason as the error's text; progress in bytes.
  Common::Error Validate(Fdisk::ProgressObserver* progress) override;
  // One device per description, made on the first call.
  Fdisk::SimpleDisk* OpenDiskData(uint32_t index) override;
  // A new device the engine owns; null for a record that is no volume.
  Fdisk::SimpleDisk* OpenVolumeData(uint32_t index) override;
  // The description as stored, but never marked fake: every disk of this
  // archive reads through OpenDiskData, with its tables where the backup
  // took them, so the engine's drivers read each one.
  const Common::DiskRecord* GetDiskRecord(uint32_t index) override;
  // The group record's 308 bytes as the backup wrote them.
  Common::Error ReadGroupParameters(uint32_t index, uint8_t* parameters) override;
  // A target of another sector size than the record's, or fewer sectors,
  // is refused before anything is written.
  Common::Error RestoreDevice(uint32_t index, Fdisk::SimpleDisk& target, Fdisk::ProgressObserver* progress) override;
  // The partition's first sector and sectors, its file system's kind and
  // size, and the record as the backup stored it (its drive letter
  // included: 0 where the backed-up volume had none).
  Common::Error ReadVolumeRecord(uint32_t index, resizer::PartitionInformation& partition,
                                 uint8_t* information) override;
  // The volume's disk description, start and file-system sectors.
  bool GetVolumeImage(uint32_t index, VolumeImage& image) override;
  // The file system at its recorded size from the target's first sector.
  Common::Error RestoreVolume(uint32_t index, Fdisk::SimpleDisk& target, bool newSerial,
                              Fdisk::ProgressObserver* progress) override;

 private:
  const ArchiveVolume* VolumeOfRecord(uint32_t index) const noexcept;
  const ArchiveDisk* DiskOfRecord(uint32_t index) const noexcept;

  const Host::BackupImageReader& reader_;  // not owned
  std::map<uint32_t, std::unique_ptr<ArchiveRecordDisk>> disks_;
  std::map<uint32_t, Common::DiskRecord> described_;
};

}  // namespace Host
