#pragma once
// The writer of images, as the engine drives it: the host's backup archive
// and the resizer's clone transmitter take the same calls, in the same
// order. One image is added per source volume; nothing is read until the
// commit. Operations that can fail answer the error by value; none throws.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/backup_records.h"
#include "common/error.h"
#include "resizer/partition_information.h"
#include "resizer/volume_description.h"

class ResizerCallback;

namespace Fdisk {
class SnapshotVolume;
}  // namespace Fdisk

namespace Crypto {

class EncryptedObjectCreator {
 public:
  virtual ~EncryptedObjectCreator() = default;
  virtual Common::Error SetEncryptionParameters(const uint8_t* parameters, uint32_t size) = 0;
};

class EncryptedObjectOpener {
 public:
  virtual ~EncryptedObjectOpener() = default;
  virtual uint32_t GetEncryptionKind() = 0;
  virtual Common::Error GetKeyInformation(std::vector<uint8_t>& information) = 0;
  virtual Common::Error SetRecoveredKey(const uint8_t* key, uint32_t size) = 0;
};

class EncryptedObject : public EncryptedObjectCreator, public EncryptedObjectOpener {};

}  // namespace Crypto

// Chooses the files whose blocks a backup keeps; the builder owns the one
// set in its parameters and destroys it through this destructor.
class FileSelectionVisitor {
 public:
  virtual ~FileSelectionVisitor() = default;
};

// The builder's settings, copied in and out as one record; no pointer is
// followed on copy.
struct BackupImageBuilderParameters {
  uint32_t FirstSetting = 12;
  uint32_t SendBufferSize = 0x40000;  // bytes
  uint32_t ThirdSetting = 2;
  uint8_t AnalysisSwitch = 1;
  uint8_t SecondSwitch = 1;
  uint8_t ThirdSwitch = 1;
  uint32_t SnapshotPreparationCode = 0;  // sent with Control when not 0
  uint8_t ShareSnapshots = 0;
  uint32_t FourthSetting = 0;
  uint8_t FourthSwitch = 0;
  FileSelectionVisitor* Visitor = nullptr;
  uint32_t FifthSetting = 0;
  uint8_t AnalysisBlock[32] = {};
  int32_t SixthSetting = -1;
  uint32_t SeventhSetting = 0x7FFFFFFF;
  uint32_t EighthSetting = 10;
  uint32_t NinthSetting = 16384;
  uint8_t FifthSwitch = 1;
  uint8_t SixthSwitch = 0;
  uint8_t SeventhSwitch = 0;
};

// The defaults a fresh record holds.
inline BackupImageBuilderParameters DefaultBackupImageBuilderParameters() { return BackupImageBuilderParameters(); }

class BackupImageBuilderBase : public virtual Crypto::EncryptedObject {
 public:
  virtual void GetParameters(BackupImageBuilderParameters& parameters) = 0;
  virtual void SetParameters(const BackupImageBuilderParameters& parameters) = 0;
  virtual Common::Error Validate() = 0;
  ~BackupImageBuilderBase() override = default;
};

// Reads a partition for the builder where the volume has a reader of its
// own instead of the sector device the information names.
class BackupPartitionReader {
 public:
  virtual ~BackupPartitionReader() = default;
  virtual Common::Error Read(uint64_t first, uint32_t count, void* buffer) = 0;
};

class BackupImageBuilder : public BackupImageBuilderBase {
 public:
  // What the builder tells its caller during a commit.
  class CommitCallback {
   public:
    // Event 1: the image with this tag starts streaming.
    static constexpr int32_t kImageStarts = 1;
    static constexpr int32_t kOtherEvent = 0;

    virtual ~CommitCallback() = default;
    virtual void OnImage(int32_t event, uint32_t tag) = 0;
  };
  // An object the builder notifies once it is attached.
  class Attachment {
   public:
    virtual ~Attachment() = default;
    virtual void Attached() = 0;
  };

  // A backup's descriptions, in the order it makes them: a disk with the
  // extents of its metadata sectors, read through `disk` at commit (the
  // disk holds the output file when `holdsOutput`); a group of a scheme
  // other than MBR; a partition read through the information's drive, or
  // through `reader`. The records are the caller's and valid during the
  // call only; `flag` is always 0.
  virtual void AddDisk(uint32_t diskId, Fdisk::SimpleDisk* disk, const Common::DiskRecord& record,
                       const Common::SectorExtent* extents, uint32_t extentCount, bool holdsOutput) = 0;
  virtual void AddGroup(const Common::GroupRecord& record) = 0;
  virtual void AddPartition(uint32_t portionId, const resizer::PartitionInformation& information,
                            const Common::PartitionRecord& parameters, uint8_t flag) = 0;
  virtual void AddPartition(uint32_t portionId, BackupPartitionReader* reader,
                            const resizer::PartitionInformation& information,
                            const Common::PartitionRecord& parameters, uint8_t flag) = 0;
  // The file the archive goes to, by path; empty when the builder writes
  // none the engine could find on a disk.
  virtual std::string GetOutputFile() = 0;

  virtual void BeginImages() = 0;
  virtual void EndImages() = 0;
  // Reads the image from the information's drive range.
  virtual void AddImage(uint32_t tag, const resizer::PartitionInformation& information,
                        const resizer::VolumeDescription& description, bool flag) = 0;
  // Reads the image from `snapshot`, the builder's from now on (may be
  // empty where the commit never streams). `flag` is the archive's.
  virtual void AddSnapshotImage(uint32_t tag, std::unique_ptr<Fdisk::SnapshotVolume> snapshot,
                                const resizer::PartitionInformation& information,
                                const resizer::VolumeDescription& description, bool flag) = 0;
  virtual void Attach(uint32_t kind, Attachment* object) = 0;
  virtual Common::Error RemovePoints() = 0;
  virtual Common::Error ForceSparse() = 0;
  // Walks the images as a commit would, sending nothing.
  virtual void AnnounceImages(CommitCallback* callback) = 0;
  // Streams every image added; every failure is the answer.
  virtual Common::Error Commit(const volatile bool* cancel, CommitCallback* callback, ResizerCallback* progress) = 0;
  virtual uint32_t GetFormatVersion() = 0;
  virtual void Abort() = 0;
  virtual uint32_t GetPointCount() = 0;
  virtual uint32_t GetArchiveKind() = 0;
  virtual Common::Error Verify() = 0;
  virtual Common::Error SetMetaInformation(const uint8_t* information, uint32_t size) = 0;
  virtual void Flush() = 0;
  virtual Common::Error DuplicatePointInTime(uint32_t point) = 0;
  virtual Common::Error SetImageUniqueID(const uint8_t* id, uint32_t size) = 0;
  virtual Common::Error SetVirtualMachineGuid(const uint8_t* guid, uint32_t size) = 0;
};
