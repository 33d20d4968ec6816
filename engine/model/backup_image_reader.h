#pragma once
// The host's reader of one backup archive. The host opens the archive and
// hands the engine this reader in the open request; the engine never reads
// the archive file itself and never owns the reader.
#include <cstdint>

#include "common/error.h"

namespace Common {
struct DiskRecord;
}  // namespace Common

namespace resizer {
struct PartitionInformation;
}  // namespace resizer

namespace Fdisk {
class ProgressObserver;
class SimpleDisk;
}  // namespace Fdisk

class BackupImageReader {
 public:
  // Record kinds.
  static constexpr uint32_t kComputerHeader = 1;
  static constexpr uint32_t kDiskDescription = 2;
  static constexpr uint32_t kGroupParameters = 3;
  static constexpr uint32_t kVolume = 4;

  virtual ~BackupImageReader() = default;
  virtual uint32_t GetRecordCount() = 0;
  virtual uint32_t GetRecordKind(uint32_t index) = 0;
  // NUL-terminated, or null.
  virtual const char16_t* GetComputerName(uint32_t index) = 0;
  // 16 bytes, or null.
  virtual const uint8_t* GetComputerGuid(uint32_t index) = 0;
  // Reads the whole archive against what it records of itself; the reason
  // it is unsound, or no error. Progress (may be null) hears how far it got.
  virtual Common::Error Validate(Fdisk::ProgressObserver* progress) = 0;
  // A volume record: where its partition lay and the file system found in
  // it, into `partition` (cleared by the engine), and the record's 888
  // bytes of volume information (zeroed by the engine) into `information`.
  // The reason it cannot, or no error.
  virtual Common::Error ReadVolumeRecord(uint32_t index, resizer::PartitionInformation& partition,
                                         uint8_t* information) = 0;
  // A group record's parameters, `kGroupParametersSize` bytes (zeroed by the
  // engine), which the engine keeps whole without looking into them. The
  // reason it cannot, or no error.
  static constexpr uint32_t kGroupParametersSize = 308;
  virtual Common::Error ReadGroupParameters(uint32_t index, uint8_t* parameters) { return Common::Error(); }
  // A disk description's stored sectors as a read-only device of the
  // recorded size, sectors not stored reading as zeros; null for a record
  // that describes no disk. The reader keeps the device while it lives.
  virtual Fdisk::SimpleDisk* OpenDiskData(uint32_t index) = 0;
  // A volume record's stored sectors (its file system from the
  // partition's first sector) as a read-only device, sectors not stored
  // reading as zeros; null for a record that describes no volume. The
  // engine owns and deletes the device.
  virtual Fdisk::SimpleDisk* OpenVolumeData(uint32_t index) { return nullptr; }
  // What a disk description records of its disk (interface, model, BIOS
  // number, and as `partial` the fake flag: a fake disk's sectors are not
  // read, its volumes are built from their records alone), kept while the
  // reader lives; null when the reader has none.
  virtual const Common::DiskRecord* GetDiskRecord(uint32_t index) { return nullptr; }
  // Writes the disk of that description onto `target` whole: each
  // partition it holds at its own start, then its tables, so that a cut
  // before the tables leaves the target's old ones; every write flushed.
  // The reason it failed, or no error; progress (may be null) hears bytes.
  virtual Common::Error RestoreDevice(uint32_t index, Fdisk::SimpleDisk& target,
                                      Fdisk::ProgressObserver* progress) = 0;

  // Where a volume record's partition lay: the disk description it belongs
  // to, its first sector on that disk, and the sectors a restore of it
  // writes (its file system's own size), and the kind of that file system
  // as the archive recorded it (an fs_type number, 0 for none or unknown).
  struct VolumeImage {
    uint32_t disk = 0;
    uint64_t start = 0;
    uint64_t sectors = 0;
    uint32_t fileSystem = 0;
  };
  // False for a record that describes no volume, or a reader without them.
  virtual bool GetVolumeImage(uint32_t index, VolumeImage& image) { return false; }
  // Writes the volume of that record onto `target` from its first sector,
  // the image's sectors and no more, every write flushed; `newSerial` asks
  // for a new file-system serial. A target smaller than the image is
  // refused before any write. The reason it failed, or no error.
  virtual Common::Error RestoreVolume(uint32_t index, Fdisk::SimpleDisk& target, bool newSerial,
                                      Fdisk::ProgressObserver* progress) {
    return Common::Error(0, 0x100401, u"The code is not implemented.");
  }
};
