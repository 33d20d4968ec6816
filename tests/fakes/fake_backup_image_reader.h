#pragma once
// Stand-in for the host's BackupImageReader (the host application's archive reader replaces it).
//
// FakeBackupImageReader answers record kinds from `kinds` and, for each
// computer header, the GUID and name stored under its record index. Put a
// pointer to it into a bag under "BackupImageReader" (type
// BackupImageReader*) to open it as an archive; it must outlive the archive.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/backup_records.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/progress_observer.h"
#include "engine/model/archive_volume_record.h"
#include "engine/model/backup_image_reader.h"
#include "engine/platform/simple_disk.h"

namespace Fakes {

class FakeBackupImageReader : public BackupImageReader {
 public:
  FakeBackupImageReader() = default;
  // One computer header per GUID seed: record kinds 1, 2, 4 per computer,
  // the GUID's 16 bytes all equal to the seed.
  explicit FakeBackupImageReader(const std::vector<uint8_t>& guidSeeds) {
    for (uint8_t seed : guidSeeds) {
      std::vector<uint8_t> guid(16, seed);
      guids[static_cast<uint32_t>(kinds.size())] = guid;
      kinds.push_back(kComputerHeader);
      kinds.push_back(kDiskDescription);
      kinds.push_back(kVolume);
    }
  }

  uint32_t GetRecordCount() override { return static_cast<uint32_t>(kinds.size()); }
  uint32_t GetRecordKind(uint32_t index) override { return index < kinds.size() ? kinds[index] : 0; }
  const char16_t* GetComputerName(uint32_t index) override {
    auto it = names.find(index);
    return it == names.end() ? nullptr : it->second.c_str();
  }
  const uint8_t* GetComputerGuid(uint32_t index) override {
    auto it = guids.find(index);
    return it == guids.end() || it->second.size() < 16 ? nullptr : it->second.data();
  }

  // Answers `validation`; tells the progress it is handed 1 of 2 first, so
  // a test sees where the report went.
  Common::Error Validate(Fdisk::ProgressObserver* progress) override {
    ++validations;
    validationProgress = progress;
    if (progress != nullptr) progress->OnProgress(1, 2);
    return validation;
  }

  // Fills what `volumeRecords` holds under the index (the information's
  // bytes from the first) and answers its error. A record given only in
  // `volumes` reads as a primary, visible, inactive MBR entry at the
  // image's start, as the backup writes one; a record in neither fills
  // nothing and succeeds. Each index read is kept in order.
  Common::Error ReadVolumeRecord(uint32_t index, resizer::PartitionInformation& partition,
                                 uint8_t* information) override {
    volumeRecordReads.push_back(index);
    auto it = volumeRecords.find(index);
    if (it == volumeRecords.end()) {
      const auto image = volumes.find(index);
      if (image == volumes.end()) return Common::Error();
      partition.Start = image->second.start;
      partition.Size = image->second.sectors;
      partition.FSSize = image->second.sectors;
      partition.FSType = image->second.fileSystem;
      partition.SectorSize = 512;
      Common::PartitionRecord entry;
      entry.kind = Common::kSchemeMbr;
      entry.primary = true;
      const std::vector<uint8_t> bytes = Common::EncodePartitionRecord(entry);
      std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), Fdisk::ArchiveVolumeInformation::kSize), information);
      return Common::Error();
    }
    partition = it->second.partition;
    std::copy_n(it->second.information.begin(),
                std::min<size_t>(it->second.information.size(), Fdisk::ArchiveVolumeInformation::kSize), information);
    return it->second.error;
  }
  struct VolumeRecordAnswer {
    resizer::PartitionInformation partition;
    std::vector<uint8_t> information;
    Common::Error error;
  };

  // Copies what `groupParameters` holds under the index (at most the
  // record's size) and answers `groupError`; each index read is kept.
  Common::Error ReadGroupParameters(uint32_t index, uint8_t* parameters) override {
    groupReads.push_back(index);
    auto it = groupParameters.find(index);
    if (it != groupParameters.end())
      std::copy_n(it->second.begin(), std::min<size_t>(it->second.size(), kGroupParametersSize), parameters);
    return groupError;
  }
  std::map<uint32_t, std::vector<uint8_t>> groupParameters;
  std::vector<uint32_t> groupReads;
  Common::Error groupError;

  // The device stored under a record index, or null.
  Fdisk::SimpleDisk* OpenDiskData(uint32_t index) override {
    ++diskOpens;
    auto it = disks.find(index);
    return it == disks.end() ? nullptr : it->second;
  }
  // A new device from `volumeData` for a volume record (the engine owns
  // it), or null without one.
  Fdisk::SimpleDisk* OpenVolumeData(uint32_t index) override {
    ++volumeOpens;
    return volumeData ? volumeData(index) : nullptr;
  }
  // The description stored under a record index, or null.
  const Common::DiskRecord* GetDiskRecord(uint32_t index) override {
    auto it = diskRecords.find(index);
    return it == diskRecords.end() ? nullptr : &it->second;
  }
  // Records the call and answers `restore`, writing nothing.
  Common::Error RestoreDevice(uint32_t index, Fdisk::SimpleDisk& target, Fdisk::ProgressObserver* progress) override {
    restores.push_back(index);
    restoreTarget = &target;
    if (progress != nullptr) progress->OnProgress(1, 1);
    return restore;
  }

  // The volume stored under a record index.
  bool GetVolumeImage(uint32_t index, VolumeImage& image) override {
    auto it = volumes.find(index);
    if (it == volumes.end()) return false;
    image = it->second;
    return true;
  }
  // Records the call (the record, the new-serial flag and the target's
  // sectors) and answers `volumeRestore`; writes only through
  // `volumeWriter` when one is set. Tells the progress half, then all.
  Common::Error RestoreVolume(uint32_t index, Fdisk::SimpleDisk& target, bool newSerial,
                              Fdisk::ProgressObserver* progress) override {
    volumeRestores.push_back({index, newSerial, target.GetMaxAbsSector() + 1});
    if (progress != nullptr) progress->OnProgress(1, 2);
    if (volumeWriter) {
      const Common::Error written = volumeWriter(index, target);
      if (written.Failed()) return written;
    }
    if (progress != nullptr) progress->OnProgress(2, 2);
    return volumeRestore;
  }
  struct VolumeRestore {
    uint32_t record;
    bool newSerial;
    uint64_t targetSectors;
  };

  std::map<uint32_t, VolumeRecordAnswer> volumeRecords;
  std::vector<uint32_t> volumeRecordReads;
  std::map<uint32_t, VolumeImage> volumes;
  std::function<Common::Error(uint32_t, Fdisk::SimpleDisk&)> volumeWriter;
  std::vector<VolumeRestore> volumeRestores;
  Common::Error volumeRestore;
  std::vector<uint32_t> kinds;
  std::map<uint32_t, Fdisk::SimpleDisk*> disks;  // not owned
  std::map<uint32_t, Common::DiskRecord> diskRecords;
  int diskOpens = 0;
  std::function<Fdisk::SimpleDisk*(uint32_t)> volumeData;
  int volumeOpens = 0;
  std::vector<uint32_t> restores;
  Fdisk::SimpleDisk* restoreTarget = nullptr;
  Common::Error restore;
  std::map<uint32_t, std::vector<uint8_t>> guids;
  std::map<uint32_t, std::u16string> names;
  Common::Error validation;
  int validations = 0;
  Fdisk::ProgressObserver* validationProgress = nullptr;
};

inline const Fdisk::NamedVars::VarKey<BackupImageReader*>& BackupImageReaderKey() {
  static const Fdisk::NamedVars::VarKey<BackupImageReader*> key("BackupImageReader");
  return key;
}

// A bag that opens `reader` as an archive.
inline Fdisk::NamedVars::VarContainer ArchiveBag(BackupImageReader* reader) {
  Fdisk::NamedVars::VarContainer bag;
  bag.Set(BackupImageReaderKey(), reader);
  return bag;
}

}  // namespace Fakes
