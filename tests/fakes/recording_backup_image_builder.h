/*
 * Calls on the builder are turned into data that a test can inspect afterwards; no archive is
 * written. The Add methods for disks, groups and partitions each append to a list of their own
 * kind and to the shared `calls`, so `calls` alone shows how the kinds were interleaved. Commit
 * adds its own line and then returns the preset answer, so `commitAnswer` has to be set before it
 * runs. Nothing is cleared between calls, so a reused object keeps accumulating.
 */
#pragma once
// Stand-in for the host's BackupImageBuilder (the host application's archive builder replaces it).
//
// RecordingBackupImageBuilder keeps every description it is handed, in call
// order, as one line of text each and as the records themselves, and
// answers Commit with `commitAnswer` after telling the progress it was
// given 0 of 2 and 2 of 2.
#include <cstdint>
#include <string>
#include <vector>

#include "common/backup_records.h"
#include "resizer/backup_image_builder.h"
#include "resizer/resizer_callback.h"

namespace Fakes {

class RecordingBackupImageBuilder : public BackupImageBuilder {
 public:
  struct Disk {
    uint32_t id;
    // Borrowed pointer, kept as handed in; this record neither owns the disk nor extends its life.
    Fdisk::SimpleDisk* io;
    Common::DiskRecord record;
    std::vector<Common::SectorExtent> extents;
  };
  struct Partition {
    uint32_t id;
    resizer::PartitionInformation information;
    Common::PartitionRecord record;
  };

  void AddDisk(uint32_t diskId, Fdisk::SimpleDisk* disk, const Common::DiskRecord& record,
               const Common::SectorExtent* extents, uint32_t extentCount, bool holdsOutput) override {
    // The extents are copied, so the caller may release its array after the call. A count of 0
    // gives an empty vector.
    disks.push_back({diskId, disk, record, std::vector<Common::SectorExtent>(extents, extents + extentCount)});
    // Id 3 with a partial record and `holdsOutput` set gives "disk 3 partial output".
    calls.push_back("disk " + std::to_string(diskId) + (record.partial ? " partial" : " whole") +
                    (holdsOutput ? " output" : ""));
  }
  void AddGroup(const Common::GroupRecord& record) override {
    groups.push_back(record);
    // The second number is how many disks the group lists: kind 1 over two disks reads "group 1 of
    // 2".
    calls.push_back("group " + std::to_string(record.kind) + " of " + std::to_string(record.diskOrderNumbers.size()));
  }
  void AddPartition(uint32_t portionId, const resizer::PartitionInformation& information,
                    const Common::PartitionRecord& parameters, uint8_t flag) override {
    partitions.push_back({portionId, information, parameters});
    // The text names the partition by its start, not by `portionId`, which is kept only in
    // `partitions`. Any nonzero flag reads as " flagged"; its exact value is not kept.
    calls.push_back("partition " + std::to_string(information.Start) + (flag != 0 ? " flagged" : ""));
  }
  // Shares `partitions` with the other overload, so only the "read" prefix in `calls` tells the
  // two apart. The reader is not used.
  void AddPartition(uint32_t portionId, BackupPartitionReader*, const resizer::PartitionInformation& information,
                    const Common::PartitionRecord& parameters, uint8_t flag) override {
    partitions.push_back({portionId, information, parameters});
    calls.push_back("read partition " + std::to_string(information.Start) + (flag != 0 ? " flagged" : ""));
  }
  std::string GetOutputFile() override { return output; }
  Common::Error Commit(const volatile bool* cancel, CommitCallback*, ResizerCallback* progress) override {
    calls.push_back("commit");
    cancelFlag = cancel;
    // Sampled before progress is reported, so a cancel raised from inside the progress callback
    // does not show here.
    canceledAtCommit = cancel != nullptr && *cancel;
    if (progress != nullptr) {
      progress->Progress(0, 2, 0, 0);
      progress->Progress(2, 2, 0, 0);
    }
    return commitAnswer;
  }

  // From here on the overrides leave no trace in `calls`, so a test cannot tell from this object
  // whether they ran.
  Common::Error SetEncryptionParameters(const uint8_t*, uint32_t) override { return Common::Error(); }
  uint32_t GetEncryptionKind() override { return 0; }
  Common::Error GetKeyInformation(std::vector<uint8_t>&) override { return Common::Error(); }
  Common::Error SetRecoveredKey(const uint8_t*, uint32_t) override { return Common::Error(); }
  void GetParameters(BackupImageBuilderParameters&) override {}
  void SetParameters(const BackupImageBuilderParameters&) override {}
  Common::Error Validate() override { return Common::Error(); }
  void BeginImages() override {}
  void EndImages() override {}
  void AddImage(uint32_t, const resizer::PartitionInformation&, const resizer::VolumeDescription&, bool) override {}
  void AddSnapshotImage(uint32_t, std::unique_ptr<Fdisk::SnapshotVolume>, const resizer::PartitionInformation&,
                        const resizer::VolumeDescription&, bool) override {}
  void Attach(uint32_t, Attachment*) override {}
  Common::Error RemovePoints() override { return Common::Error(); }
  Common::Error ForceSparse() override { return Common::Error(); }
  void AnnounceImages(CommitCallback*) override {}
  uint32_t GetFormatVersion() override { return 0; }
  void Abort() override {}
  uint32_t GetPointCount() override { return 0; }
  uint32_t GetArchiveKind() override { return 0; }
  Common::Error Verify() override { return Common::Error(); }
  Common::Error SetMetaInformation(const uint8_t*, uint32_t) override { return Common::Error(); }
  void Flush() override {}
  Common::Error DuplicatePointInTime(uint32_t) override { return Common::Error(); }
  Common::Error SetImageUniqueID(const uint8_t*, uint32_t) override { return Common::Error(); }
  Common::Error SetVirtualMachineGuid(const uint8_t*, uint32_t) override { return Common::Error(); }

  std::vector<std::string> calls;
  std::vector<Disk> disks;
  std::vector<Common::GroupRecord> groups;
  std::vector<Partition> partitions;
  std::string output;
  Common::Error commitAnswer;
  // The caller's flag itself, not a copy: read it only while that flag is still alive. Null until
  // Commit runs, or when Commit was given none.
  const volatile bool* cancelFlag = nullptr;
  bool canceledAtCommit = false;
};

}  // namespace Fakes
