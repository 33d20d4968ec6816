#pragma once
// Device table: the machine's block devices (whole disks and their
// partitions), their identities and the one path their sectors move
// through. By default it serves the real block devices under /sys/block.
// When the environment variable HALLORN_MANIFEST names a manifest file it
// serves the image files the manifest lists instead and never touches a
// real device.
//
// Manifest: one image a line, "#" starts a comment:
//   <image path> <sector size: 512, 2048 or 4096> [key=value ...]
// keys: major, minor (default 8 and 16 x the line's place), model, host, bus,
// target, type (interface type), removable (0/1), flags, mount, heads,
// sectors, md (member slots of an emulated md array, "8:1,0:0,8:33"),
// mdfail (GET_DISK_INFO fails from this slot on), direct (1: the image is
// read and written with O_DIRECT, as a real disk is). The primary entries of an
// image's DOS partition table become its partitions (kind 0).
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/platform/simple_disk.h"

#define HALLORN_API __attribute__((visibility("default")))

// Outcome of the library's own calls; the inline members below turn it into
// the engine's error records.
enum HallornStatus : uint32_t {
  kHallornOk = 0,
  kHallornOutOfRange = 1,  // sectors past the device's last one, or none
  kHallornIoFailed = 2,    // the system refused the transfer (errno kept)
  kHallornGone = 3,        // the device is no longer in the table
  kHallornBadOperation = 4,
  kHallornBusy = 5,        // the kernel kept the old partition table
};

class DeviceFile;

// Opens the device node of a device for control requests.
class HALLORN_API DeviceAccess {
 public:
  DeviceAccess() = default;
  explicit DeviceAccess(const std::string& node) : node_(node) {}
  // False with errno set when the node cannot be opened.
  bool Open(DeviceFile& file) const;

 private:
  std::string node_;
};

class HALLORN_API DeviceFile {
 public:
  DeviceFile() = default;
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;
  ~DeviceFile() { Close(); }

  // An ioctl on the node: its answer, -1 with errno set on failure.
  int Control(unsigned long request, void* data);
  void Close();
  bool IsOpen() const noexcept { return fd_ >= 0 || emulated_; }

 private:
  friend class DeviceAccess;
  int fd_ = -1;
  bool emulated_ = false;
  std::string node_;
};

class HALLORN_API DeviceId {
 public:
  std::string DevName;     // device node path (the image path for images)
  std::string MountPoint;  // where it is mounted, empty when it is not
  std::string Model;
  std::string Name;             // the name shown for the device
  std::string SecondMountPoint; // a further place it is mounted, or empty
  uint16_t Flags = 0;      // kFlag* bits
  uint16_t Flags2 = 0;     // kFlag2* bits
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t InterfaceType = 0;
  uint32_t Bus = 0;
  uint32_t Host = 0;
  uint32_t Target = 0;
  uint32_t Lun = 0;
  bool IsRemovable = false;
  uint32_t SectorSize = 0;
  uint64_t LastSector = 0;
  Fdisk::Locus MaxLocus{0, 0, 0};
  // Place of the device on its disk, in sectors (0 and the size for a disk).
  uint64_t Start = 0;
  uint64_t Length = 0;

  // Attribute bits.
  static constexpr uint16_t kFlagVirtual = 0x0002;   // loop, ram, zram
  static constexpr uint16_t kFlagNoMedia = 0x0008;   // size 0
  static constexpr uint16_t kFlagReadOnly = 0x0010;
  static constexpr uint16_t kFlagRemovable = 0x0020;
  static constexpr uint16_t kFlagWriter = 0x0040;    // an optical drive that records
  static constexpr uint16_t kFlagOptical = 0x0080;
  static constexpr uint16_t kFlagFloppy = 0x0100;
  static constexpr uint16_t kFlagHidden = 0x0800;    // kept out of the lists
  // Second set: the medium can be taken out while the drive stays.
  static constexpr uint16_t kFlag2Media = 0x0002;

  // Read, Write and Flush of whole sectors, range-checked (no sectors is
  // nothing to do); Release closes
  // the handles. Any other operation is refused.
  Common::Error Transfer(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) const {
    // The call comes before `err` is read: as two arguments of one call the
    // order would be the compiler's.
    int err = 0;
    const HallornStatus status = TransferRaw(static_cast<uint32_t>(op), first, buffer, count, err);
    return ToError(status, err, COMMON_LINE_TAG);
  }
  // Makes `count` sectors from `first` on read as zeros, range-checked like
  // a write and ordered with the writes around it (a later Flush covers
  // it): an image file gives the range back (a sparse one) or zeroes it in
  // place (an allocated one), a block device clears it with BLKZEROOUT;
  // where neither is possible zero sectors are written.
  Common::Error Zero(uint64_t first, uint64_t count) const {
    int err = 0;
    const HallornStatus status = ZeroRaw(first, count, err);
    return ToError(status, err, COMMON_LINE_TAG);
  }
  void ReleaseHandles() const;
  // Asks the kernel to take the disk's partition table again.
  Common::Error RereadPartitionTable() const {
    int err = 0;
    const HallornStatus status = RereadRaw(err);
    return ToError(status, err, COMMON_LINE_TAG);
  }
  DeviceAccess Access() const { return DeviceAccess(DevName); }

  HallornStatus TransferRaw(uint32_t op, uint64_t first, void* buffer, uint64_t count, int& err) const;
  HallornStatus ZeroRaw(uint64_t first, uint64_t count, int& err) const;
  HallornStatus RereadRaw(int& err) const;

  // The BSD lock (flock) of the whole disk the device lies on, on its node
  // or its image file, as other partitioning tools take it: shared while
  // tables are read, exclusive while they are changed. Within the process
  // holds nest and an exclusive one covers the shared ones, so a writer
  // never waits on its own readers. Another program's hold is waited for up
  // to `waitMilliseconds`, then kHallornBusy. `disk` is the locked path.
  HallornStatus LockRaw(bool exclusive, uint32_t waitMilliseconds, std::string& disk, int& err) const;
  // Gives back one hold LockRaw took on `disk`; the lock goes with the
  // last one. The path, not the identity: the table may have been read
  // again meanwhile.
  static void UnlockRaw(const std::string& disk, bool exclusive);

  // Where the table that handed this identity out keeps it: the first place
  // a request looks, so that finding the device costs no walk of the table.
  uint32_t TableIndex = 0xFFFFFFFFu;
  uint32_t TableKind = 0;

  // Codes of the records Transfer and RereadPartitionTable answer.
  static constexpr uint32_t kCodeInvalidParameter = 0x100404;
  static constexpr uint32_t kCodeNotImplemented = 0x100401;
  static constexpr uint32_t kCodeDiskGone = 0x100C02;
  static constexpr uint32_t kCodeIoFailed = 0x102001;

 private:
  static Common::Error ToError(HallornStatus status, int err, uint64_t tag) {
    switch (status) {
      case kHallornOk:
        return Common::Error();
      case kHallornOutOfRange:
        return Common::Error(tag, kCodeInvalidParameter, Common::Msg(2410));
      case kHallornGone:
        return Common::Error(tag, kCodeDiskGone, Common::Msg(2430));
      case kHallornBadOperation:
        return Common::Error(tag, kCodeNotImplemented, Common::Msg(2412));
      case kHallornIoFailed:
      case kHallornBusy:
      default: {
        Common::Error error(tag, kCodeIoFailed, Common::Msg(2411));
        error.SetSystemReason(err);
        return error;
      }
    }
  }
};

class HALLORN_API DeviceTable {
 public:
  // Kind 1: whole disks; kind 0: volumes and partitions.
  enum Kind : uint32_t { kVolumes = 0, kDisks = 1 };
  enum InitCode : uint32_t { kInitOk = 0, kInitNoDevices = 1, kInitBadManifest = 2 };

  // Null until Initialize has built the table.
  static DeviceTable* instance();
  static void Initialize(InitCode& code);
  // Set once the kernel kept an old partition table: only a restart shows
  // the new layout.
  static bool rebootRequired();

  std::map<uint32_t, DeviceId> Disks() const;
  std::map<uint32_t, DeviceId> Volumes() const;
  bool IndexByName(const DeviceId& id, uint32_t kind, uint32_t& index) const;
  bool IndexByNumber(const DeviceId& id, uint32_t kind, uint32_t& index) const;
  bool IdByIndex(uint32_t index, uint32_t kind, DeviceId& id) const;
  // The same for a caller that keeps `id` between calls: `id` is copied
  // only when it is not already that entry as of `version` (0 at first),
  // which follows the table's changes.
  bool IdByIndex(uint32_t index, uint32_t kind, DeviceId& id, uint64_t& version) const;
  // The index of the whole disk that holds the volume of that index.
  bool DiskIndexOf(uint32_t volume, uint32_t& disk) const;
  // The indexes of the volumes on that disk, in index order.
  void PartitionIndexesOf(const DeviceId& disk, std::vector<uint32_t>& indexes) const;
  // True when libblkid recognises a file system on the device.
  bool DetectFileSystem(const DeviceId& id) const;
  // A value that changes whenever the image file of the table with that
  // file-system device and inode number may have changed, through this
  // process or another: taken from its device, inode, size and change
  // times, so any write moves it. 0 when it cannot tell: no image of the
  // table is that file (block devices among them), or the file changed so
  // recently that a later change could carry the same times.
  uint64_t SourceStamp(uint64_t fileDevice, uint64_t inode) const;
  // "mount DEV DIR" (with "-o OPTIONS" when given), as an argument vector;
  // true when it exited 0.
  bool Mount(const DeviceId& id, const std::string& directory, bool readOnly, const std::string& options) const;

  // Called with a disk index (0: all) whenever mount points change, on a
  // thread of the library.
  using MountPointsCallback = void (*)(uint32_t diskIndex);
  static void AddMountPointsCallback(MountPointsCallback callback);
  // Where device nodes are made, with a trailing '/'.
  static std::string DevDirectory();
  static bool HasDevfs();
  // Each byte zero-extended; the caller frees the array with delete[].
  static char16_t* Widen(const char* text, size_t length);
  static bool IsVirtualBlockDevice(uint32_t major, uint32_t minor);

 private:
  DeviceTable() = default;
  friend struct HallornTableAccess;
};

// Test hooks. Images added at run time get new indices; a removed image's
// index is never given out again.
extern "C" {
// The new disk's index, or 0xFFFFFFFF when the line is refused.
HALLORN_API uint32_t HallornAddImage(const char* manifestLine);
HALLORN_API int HallornRemoveImage(const char* path);
// Transfers touching [first, first + count) of that image fail with `err`.
HALLORN_API void HallornFailSectors(const char* path, uint64_t first, uint64_t count, int err);
// After `skip` more writes to that image succeed, every later one fails
// with `err`, until HallornClearFailures.
HALLORN_API void HallornFailWritesAfter(const char* path, uint64_t skip, int err);
HALLORN_API void HallornClearFailures(void);
HALLORN_API void HallornSetRebootRequired(int required);
// Forgets the table: the next Initialize reads the manifest setting again.
HALLORN_API void HallornReset(void);
// How many Transfer calls reached the library (all devices).
HALLORN_API uint64_t HallornTransferCount(void);
// How many of them were writes (all devices).
HALLORN_API uint64_t HallornWriteCount(void);
// How many flushes were synced to the storage (all devices).
HALLORN_API uint64_t HallornSyncCount(void);
// Starts (non-zero) or stops recording which sectors reads cover; starting
// forgets what was recorded.
HALLORN_API void HallornRecordReads(int on);
// The image file (or device node) of the last read, write or flush that
// failed on its device, copied into `out` as a terminated text cut to
// `size`; its length is returned (0: none failed) and the record forgotten.
HALLORN_API size_t HallornTakeLastFailedDevice(char* out, size_t size);
// How many recorded reads of that image covered the sector.
HALLORN_API uint64_t HallornReadsOfSector(const char* path, uint64_t sector);
// Device directory and devfs naming answered from now on (null: the
// default "/dev/").
HALLORN_API void HallornSetDevDirectory(const char* directory);
HALLORN_API void HallornSetHasDevfs(int devfs);
// Makes (non-zero) or stops a device number counting as virtio.
HALLORN_API void HallornSetVirtualBlockDevice(uint32_t major, uint32_t minor, int isVirtual);
// Calls every mount-points callback with `diskIndex` on a thread of the
// library and returns when they have run.
HALLORN_API void HallornFireMountPointsChanged(uint32_t diskIndex);
}
