#pragma once
// Volumes as drives of the letter tree: the sector interface of a disk and
// of a volume on it, the manager a volume provider asks for volume
// handlers, and the handler that serves one volume through the program's
// own file-system drivers.
#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "engine/platform/simple_disk.h"
#include "mount/drivetree/mount_manager.h"

// A disk with the raw-operation interface: OpInt moves the sectors.
class smart_op_disk : public Fdisk::SimpleDisk {
 public:
  smart_op_disk() = default;
  ~smart_op_disk() override = default;

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override = 0;
  virtual void* GetEventSink() = 0;
  // The device name (null when none); the disk keeps the text.
  virtual Common::Error GetDevName(const char16_t*& name);
  virtual uint32_t GetDeviceId() = 0;
  virtual uint32_t GetHandle() { return 0; }
  // A new array (letter and NUL, or the second name) or null; the caller
  // frees it with delete[]. `name` is freed first.
  virtual Common::Error GetMountName(char16_t*& name);
  virtual Common::Error OpInt(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count);
  virtual uint64_t GetStartSector() = 0;
  virtual bool IsRemoved() { return false; }

  void SetDeviceName(std::u16string name) { deviceName_ = std::move(name); }
  void SetSecondName(std::u16string name) { secondName_ = std::move(name); }

 protected:
  std::u16string deviceName_;
  std::u16string secondName_;
  bool ioDisabled_ = false;
};

// A volume's extent on its disk, in sectors.
struct VolumeExtent {
  uint64_t first;
  uint64_t length;
};

class vol_handler : public smart_op_disk {
 public:
  explicit vol_handler(uint32_t flags);
  ~vol_handler() override = default;

  // Whole range first; a failure is retried sector by sector, a failed
  // read sector reading as zeros.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  void* GetEventSink() override { return nullptr; }
  uint32_t GetDeviceId() override { return deviceId_; }
  uint32_t GetHandle() override { return handle_; }
  Common::Error GetMountName(char16_t*& name) override;
  uint64_t GetStartSector() override { return startSector_; }

  virtual Common::Error SetHandle(uint32_t handle);
  virtual Common::Error VolDelete();
  virtual Common::Error VolExtend();
  virtual Common::Error VolGetFlags(uint32_t& flags);
  virtual Common::Error VolSetSysGuid(const uint8_t guid[16]);
  virtual Common::Error VolGetSysGuid(uint8_t guid[16]);
  virtual Common::Error VolGetLetter(uint8_t& letter);
  virtual Common::Error VolGetPath(const char16_t*& path);
  virtual Common::Error VolGetWriteCounter(uint64_t& counter);
  virtual Common::Error VolLockFast();
  virtual Common::Error VolLockFull();
  virtual Common::Error VolSetLetter(uint8_t letter, uint8_t& previous);
  virtual Common::Error VolUmount();
  virtual Common::Error VolUnlock();
  virtual Common::Error VolCreateInt(smart_op_disk* disk, uint64_t first, uint64_t length, uint8_t letter);
  Common::Error VolCreate(smart_op_disk* disk, uint8_t letter, const VolumeExtent& extent) {
    return VolCreateInt(disk, extent.first, extent.length, letter);
  }

 protected:
  uint64_t startSector_ = 0;
  uint32_t deviceId_ = 0;
  uint32_t handle_ = 0;
};

// What a volume provider asks of the manager.
class volume_mounter_hook {
 public:
  virtual ~volume_mounter_hook() = default;
  virtual void BuildDrives() {}
  virtual void ReleaseAllHandlers() = 0;
  virtual void Idle() {}
  // A new handler owned by the caller.
  virtual vol_handler* CreateVolHandler() = 0;
  virtual uint32_t GetFreeLetters() = 0;
};

class VolumeMountManager : public MountManager, public volume_mounter_hook {
 public:
  class VolHandler;

  // Only one manager at a time takes volume handlers: the newest.
  VolumeMountManager();
  ~VolumeMountManager() override;

  void ReleaseAllHandlers() override { MountManagerBase::ReleaseAllHandlers(); }
  uint32_t GetFreeLetters() override { return MountManagerBase::GetFreeLetters(); }
  vol_handler* CreateVolHandler() override;

  // The manager whose table volume handlers enter; null when none.
  static VolumeMountManager* Current() noexcept;

 private:
  std::list<vol_handler*> handlers_;
};

class VolumeMountManager::VolHandler : public vol_handler, public MountManagerBase::DriveHandler {
 public:
  VolHandler();
  ~VolHandler() override;

  // A transfer that reaches past the volume's end moves nothing.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  Common::Error OpInt(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  Common::Error GetMountName(char16_t*& name) override;
  Common::Error VolDelete() override;
  Common::Error VolGetFlags(uint32_t& flags) override;
  Common::Error VolSetSysGuid(const uint8_t guid[16]) override;
  Common::Error VolGetSysGuid(uint8_t guid[16]) override;
  Common::Error VolGetLetter(uint8_t& letter) override;
  Common::Error VolGetPath(const char16_t*& path) override;
  Common::Error VolGetWriteCounter(uint64_t& counter) override;
  Common::Error VolLockFast() override;
  Common::Error VolLockFull() override;
  Common::Error VolSetLetter(uint8_t letter, uint8_t& previous) override;
  Common::Error VolUmount() override;
  Common::Error VolUnlock() override;
  Common::Error VolCreateInt(smart_op_disk* disk, uint64_t first, uint64_t length, uint8_t letter) override;

  // The drive.
  Common::Error OpenDirectory(const char16_t* path, rio_dir*& out) override;
  uint32_t GetDriveKind() override { return DriveKinds::kFixed; }
  uint32_t GetMountHandle() override { return GetHandle(); }
  Common::Error Flush() override;

  bool IsLocked() const noexcept { return locked_; }
  FileSystemMountHandler* Driver() const noexcept { return driver_; }

 protected:
  // Moves the handler to `letter` (none unless 'A' to 'Z').
  void SetLetter(uint8_t letter);
  // Takes the handler's reference on a new driver.
  void AttachDriver(FileSystemMountHandler* driver);
  void DropDriver();
  uint64_t SectorCount() const noexcept { return GetMaxAbsSector() + 1; }
  Common::Error FlushDriver();
  Common::Error OutOfRange(Fdisk::DiskOp op, uint64_t first, uint64_t count) const;

  Common::Mutex mutex_;
  FileSystemMountHandler* driver_ = nullptr;
  smart_op_disk* disk_ = nullptr;
  bool locked_ = true;
  char16_t drivePath_[4] = {0, u':', u'\\', 0};
  std::atomic<int32_t> writes_{0};
  uint8_t guid_[16] = {};
};
