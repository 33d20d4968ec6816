#pragma once
// The host's archive builder as the engine's backup drives it: the disk,
// group and partition descriptions the backup makes go into the host's
// archive of one disk image, numbered as the archive numbers them, and the
// backup's commit writes the archive file.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "resizer/backup_image_builder.h"
#include "hostlibs/host/volume_archive.h"

namespace Host {

class EngineArchiveBuilder : public ::BackupImageBuilder {
 public:
  // Where a partition starting at `start` lies and what it holds, as the
  // host's view shows it; false with the reason for one it does not show.
  using Placer = std::function<bool(uint64_t start, ArchiveVolumePlace& place, std::string& why)>;

  // Every disk described is the image open as `fd` (not owned), at `disk`.
  EngineArchiveBuilder(Host::BackupImageBuilder& builder, std::string output, int fd, ArchiveDiskPlace disk,
                       Placer placer);

  void AddDisk(uint32_t diskId, Fdisk::SimpleDisk* disk, const Common::DiskRecord& record,
               const Common::SectorExtent* extents, uint32_t extentCount, bool holdsOutput) override;
  void AddGroup(const Common::GroupRecord& record) override;
  void AddPartition(uint32_t portionId, const resizer::PartitionInformation& information,
                    const Common::PartitionRecord& parameters, uint8_t flag) override;
  // The host reads its image itself, whoever else could read the volume.
  void AddPartition(uint32_t portionId, BackupPartitionReader* reader, const resizer::PartitionInformation& information,
                    const Common::PartitionRecord& parameters, uint8_t flag) override;
  std::string GetOutputFile() override { return output_; }
  // The first description the archive could not take fails the commit,
  // which then writes nothing.
  Common::Error Commit(const volatile bool* cancel, CommitCallback* callback, ResizerCallback* progress) override;

  Common::Error SetEncryptionParameters(const uint8_t*, uint32_t) override { return Unsupported(); }
  uint32_t GetEncryptionKind() override { return 0; }
  Common::Error GetKeyInformation(std::vector<uint8_t>&) override { return Unsupported(); }
  Common::Error SetRecoveredKey(const uint8_t*, uint32_t) override { return Unsupported(); }
  void GetParameters(BackupImageBuilderParameters& parameters) override { parameters = parameters_; }
  void SetParameters(const BackupImageBuilderParameters& parameters) override { parameters_ = parameters; }
  Common::Error Validate() override { return Common::Error(); }
  void BeginImages() override {}
  void EndImages() override {}
  void AddImage(uint32_t, const resizer::PartitionInformation&, const resizer::VolumeDescription&, bool) override {
    Refuse("the archive takes partitions, not images");
  }
  void AddSnapshotImage(uint32_t, std::unique_ptr<Fdisk::SnapshotVolume>, const resizer::PartitionInformation&,
                        const resizer::VolumeDescription&, bool) override {
    Refuse("the archive takes partitions, not images");
  }
  void Attach(uint32_t, Attachment* object) override {
    if (object != nullptr) object->Attached();
  }
  Common::Error RemovePoints() override { return Unsupported(); }
  Common::Error ForceSparse() override { return Unsupported(); }
  void AnnounceImages(CommitCallback*) override {}
  uint32_t GetFormatVersion() override { return 1; }
  void Abort() override {}
  uint32_t GetPointCount() override { return 1; }
  uint32_t GetArchiveKind() override { return 0; }
  Common::Error Verify() override { return Common::Error(); }
  Common::Error SetMetaInformation(const uint8_t*, uint32_t) override { return Unsupported(); }
  void Flush() override {}
  Common::Error DuplicatePointInTime(uint32_t) override { return Unsupported(); }
  Common::Error SetImageUniqueID(const uint8_t*, uint32_t) override { return Unsupported(); }
  Common::Error SetVirtualMachineGuid(const uint8_t*, uint32_t) override { return Unsupported(); }

  // What the backup described, in its order: "disk", "group", "partition".
  const std::vector<std::string>& Described() const noexcept { return described_; }
  // The engine describes no disk under the partitions of a scheme other
  // than MBR: the archive then holds `record` for the image (marked
  // partial, without metadata) under them.
  void SetImpliedDisk(const Common::DiskRecord& record) { implied_ = record; }
  // Asked before the archive is written: false with the reason refuses the
  // commit.
  void SetCommitCheck(std::function<bool(const std::vector<std::string>& described, std::string& why)> check) {
    check_ = std::move(check);
  }

 private:
  static Common::Error Unsupported();
  // The archive's number of the implied disk, added on first use; false
  // when another disk is there already.
  bool ImplyDisk(uint32_t& number);
  void Refuse(const std::string& why) {
    if (failure_.empty()) failure_ = why;
  }

  Host::BackupImageBuilder& builder_;
  std::string output_;
  int fd_;
  ArchiveDiskPlace disk_;
  Placer placer_;
  BackupImageBuilderParameters parameters_;
  // The archive's number of each disk, by the sector device it is read
  // through and by the engine's order number.
  std::map<const Fdisk::SimpleDisk*, uint32_t> byDevice_;
  std::map<uint32_t, uint32_t> byOrder_;
  std::map<uint32_t, uint32_t> sectorSizes_;
  Common::DiskRecord implied_;
  bool impliedAdded_ = false;
  const Fdisk::SimpleDisk* impliedDevice_ = nullptr;  // the one its partitions are read through
  std::vector<std::string> described_;
  std::function<bool(const std::vector<std::string>&, std::string&)> check_;
  std::string failure_;
};

}  // namespace Host
