/*
 * Presents a range of a disk's sectors as a volume with its own letter, lock and file-system
 * driver. A VolHandler is filled by VolCreateInt and starts locked; after VolUnlock, OpenDirectory
 * opens a driver over the handler itself, and the driver's transfers come back through IoOp and
 * OpInt, which check the range and shift reads and writes to the disk's sectors. Unmounting needs
 * the lock again. The base vol_handler gives default answers and the sector-by-sector retry. The
 * current manager, found through a process-wide pointer, maps letters to handlers.
 */
#include "mount/drivetree/volume_handlers.h"

#include <cstring>
#include <new>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "fsdrivers/framework/mount_handler.h"

namespace {

// Engine-facility codes of the base operations no handler here overrides.
constexpr uint32_t kErrBaseOpInt = 0x1000E1;
constexpr uint32_t kErrIoDisabled = 0x1000E2;
constexpr uint32_t kErrBaseCreate = 0x100023;
constexpr uint32_t kErrBaseDelete = 0x100026;
constexpr uint32_t kErrBaseExtend = 0x100027;
constexpr uint32_t kErrBaseWriteCounter = 0x100028;
constexpr uint32_t kErrBaseLockFast = 0x100029;
constexpr uint32_t kErrBaseLockFull = 0x10002A;
constexpr uint32_t kErrBaseUmount = 0x10002C;
constexpr uint32_t kErrBaseGetFlags = 0x100083;
// As the disks answer a transfer past their end.
constexpr uint32_t kErrInvalidParameter = 0x100404;
constexpr uint32_t kErrSectorNotInBackup = 0x7002C;
constexpr uint32_t kOpVerify = 6;
constexpr uint32_t kVolumeFlags = 4;
constexpr uint8_t kNoLetter = 127;

Common::Error BaseError(uint64_t tag, uint32_t code, const char* name) {
  return Common::Error(tag, code, (std::string("Internal error: Base '") + name + "' called.").c_str());
}

// Looks through the whole chain of reasons, since the code sought may lie beneath a wrapping
// error.
bool ChainHas(const Common::Error& error, uint32_t code) {
  for (Common::Error at = error; !at.Empty(); at = at.Reason())
    if (at.Code() == code) return true;
  return false;
}

bool IsLetter(uint8_t letter) { return letter >= 'A' && letter <= 'Z'; }

// One slot for the process: the manager constructed last is the current one.
std::atomic<VolumeMountManager*>& CurrentManager() {
  static std::atomic<VolumeMountManager*> manager{nullptr};
  return manager;
}

}  // namespace

// ---- smart_op_disk ----------------------------------------------------------

Common::Error smart_op_disk::GetDevName(const char16_t*& name) {
  name = deviceName_.empty() ? nullptr : deviceName_.c_str();
  return Common::NoError;
}

Common::Error smart_op_disk::GetMountName(char16_t*& name) {
  // What comes in is freed, so name has to be null or an array from new[]; the caller owns the new
  // one. Null comes back for an empty name and when memory runs out.
  delete[] name;
  name = nullptr;
  if (secondName_.empty()) return Common::NoError;
  name = new (std::nothrow) char16_t[secondName_.size() + 1];
  if (name) std::memcpy(name, secondName_.c_str(), (secondName_.size() + 1) * sizeof(char16_t));
  return Common::NoError;
}

Common::Error smart_op_disk::OpInt(Fdisk::DiskOp, uint64_t, void*, uint64_t) {
  return BaseError(COMMON_LINE_TAG, kErrBaseOpInt, "smart_op_disk::OpInt");
}

// ---- vol_handler ----------------------------------------------------------------

vol_handler::vol_handler(uint32_t) { SetGeometry(512, 0, Fdisk::Locus{63, 15, 0}); }

// Tries the transfer in one piece and, if that fails, sector by sector. The retry stops at the
// first bad sector: with four sectors to read and the third bad, the first two are delivered, the
// third was cleared before its retry, and the error is returned.
Common::Error vol_handler::IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  Common::Error whole = OpInt(op, first, buffer, count);
  if (!whole.Failed()) return whole;
  if (static_cast<uint32_t>(op) == kOpVerify || ChainHas(whole, kErrSectorNotInBackup)) return whole;
  // Nothing to retry sector by sector: a failed flush stays failed, or a
  // lost barrier would read as success.
  if (count == 0) return whole;
  const uint32_t size = GetSectorSize();
  auto* at = static_cast<uint8_t*>(buffer);
  for (; count != 0; --count, ++first) {
    if (op == Fdisk::DiskOp::Read && at) std::memset(at, 0, size);
    // Once the flag is set, later retries end here too; the attempt in one piece above is still
    // made each time.
    if (ioDisabled_ || IsRemoved()) {
      ioDisabled_ = true;
      return Common::Error(COMMON_LINE_TAG, kErrIoDisabled, u"I/O disabled for removed disks.");
    }
    ioDisabled_ = false;
    Common::Error one = OpInt(op, first, at, 1);
    // No callback decides per sector here: the first sector that fails
    // again ends the transfer.
    if (one.Failed()) return one;
    if (at) at += size;
  }
  return Common::NoError;
}

Common::Error vol_handler::GetMountName(char16_t*& name) {
  delete[] name;
  name = nullptr;
  return Common::NoError;
}

Common::Error vol_handler::SetHandle(uint32_t handle) {
  handle_ = handle;
  return Common::NoError;
}
Common::Error vol_handler::VolDelete() { return BaseError(COMMON_LINE_TAG, kErrBaseDelete, "vol_handler::VolDelete"); }
Common::Error vol_handler::VolExtend() { return BaseError(COMMON_LINE_TAG, kErrBaseExtend, "vol_handler::VolExtend"); }
Common::Error vol_handler::VolGetFlags(uint32_t& flags) {
  flags = 0;
  return BaseError(COMMON_LINE_TAG, kErrBaseGetFlags, "vol_handler::VolGetFlags");
}
Common::Error vol_handler::VolSetSysGuid(const uint8_t*) { return Common::NoError; }
Common::Error vol_handler::VolGetSysGuid(uint8_t guid[16]) {
  std::memset(guid, 0, 16);
  return Common::NoError;
}
Common::Error vol_handler::VolGetLetter(uint8_t& letter) {
  // The base answers 127 for no letter, VolHandler answers 0.
  letter = kNoLetter;
  return Common::NoError;
}
Common::Error vol_handler::VolGetPath(const char16_t*& path) {
  path = nullptr;
  return Common::NoError;
}
Common::Error vol_handler::VolGetWriteCounter(uint64_t& counter) {
  counter = 0;
  return BaseError(COMMON_LINE_TAG, kErrBaseWriteCounter, "vol_handler::VolGetWriteCounter");
}
Common::Error vol_handler::VolLockFast() {
  return BaseError(COMMON_LINE_TAG, kErrBaseLockFast, "vol_handler::VolLockFast");
}
Common::Error vol_handler::VolLockFull() {
  return BaseError(COMMON_LINE_TAG, kErrBaseLockFull, "vol_handler::VolLockFull");
}
Common::Error vol_handler::VolSetLetter(uint8_t, uint8_t& previous) {
  previous = 0;
  return Common::NoError;
}
Common::Error vol_handler::VolUmount() { return BaseError(COMMON_LINE_TAG, kErrBaseUmount, "vol_handler::VolUmount"); }
Common::Error vol_handler::VolUnlock() { return Common::NoError; }
Common::Error vol_handler::VolCreateInt(smart_op_disk*, uint64_t, uint64_t, uint8_t) {
  return BaseError(COMMON_LINE_TAG, kErrBaseCreate, "vol_handler::VolCreateInt");
}

// ---- VolumeMountManager ----------------------------------------------------------

VolumeMountManager::VolumeMountManager() { CurrentManager().store(this); }

VolumeMountManager::~VolumeMountManager() {
  ReleaseAllHandlers();
  VolumeMountManager* self = this;
  // Clears the slot only if it still holds this manager; a newer one stays current. If the slot is
  // now null, the handlers deleted next find no manager in SetLetter and leave the letter table
  // alone.
  CurrentManager().compare_exchange_strong(self, nullptr);
  for (vol_handler* handler : handlers_) delete handler;
}

VolumeMountManager* VolumeMountManager::Current() noexcept { return CurrentManager().load(); }

vol_handler* VolumeMountManager::CreateVolHandler() { return new (std::nothrow) VolHandler(); }

// ---- VolHandler ----------------------------------------------------------------

VolumeMountManager::VolHandler::VolHandler() : vol_handler(2) {}

VolumeMountManager::VolHandler::~VolHandler() {
  // Gives back the driver and the letter; without it the manager would keep a pointer to a dead
  // handler.
  VolDelete();
}

Common::Error VolumeMountManager::VolHandler::OutOfRange(Fdisk::DiskOp op, uint64_t first, uint64_t count) const {
  if (op != Fdisk::DiskOp::Read && op != Fdisk::DiskOp::Write) return Common::NoError;
  // A driver's transfer past the volume's end would reach whatever lies
  // behind it on the disk.
  const uint64_t sectors = SectorCount();
  // Compares with the sectors left instead of adding, which could overflow. In a volume of 100
  // sectors, first 98 with count 2 passes; count 3 exceeds the 2 left.
  if (first >= sectors || count > sectors - first)
    return Common::Error(COMMON_LINE_TAG, kErrInvalidParameter, Common::Msg(2410));
  return Common::NoError;
}

Common::Error VolumeMountManager::VolHandler::IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  Common::MutexGuard guard(mutex_);
  if (disk_) {
    // Checked before the base runs, because its retry would otherwise write the sectors still
    // inside the volume before failing on the first one outside. OpInt locks mutex_ again on the
    // same thread, so the mutex has to be recursive.
    const Common::Error outside = OutOfRange(op, first, count);
    if (outside.Failed()) return outside;
  }
  return vol_handler::IoOp(op, first, buffer, count);
}

Common::Error VolumeMountManager::VolHandler::OpInt(Fdisk::DiskOp op, uint64_t first, void* buffer,
                                                    uint64_t count) {
  Common::MutexGuard guard(mutex_);
  if (!disk_) return Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  const Common::Error outside = OutOfRange(op, first, count);
  if (outside.Failed()) return outside;
  // Counted before the disk answers: failed writes and single-sector retries count as well.
  if (op == Fdisk::DiskOp::Write) writes_.fetch_add(1);
  const bool dataless = op != Fdisk::DiskOp::Read && op != Fdisk::DiskOp::Write;
  // Sector 5 of a volume that starts at 2048 is read from disk sector 2053.
  return disk_->OpInt(op, dataless ? first : first + startSector_, buffer, count);
}

Common::Error VolumeMountManager::VolHandler::GetMountName(char16_t*& name) { return vol_handler::GetMountName(name); }

Common::Error VolumeMountManager::VolHandler::VolCreateInt(smart_op_disk* disk, uint64_t first, uint64_t length,
                                                           uint8_t letter) {
  Common::MutexGuard guard(mutex_);
  // A volume set up earlier is given up first. Without a manager, disk or length the handler then
  // stays empty and the answer is still success; the length check also keeps length - 1 from
  // wrapping.
  VolDelete();
  if (!Current() || !disk || length == 0) return Common::NoError;
  // Borrowed: VolDelete only forgets the pointer, so the disk has to outlive the volume.
  disk_ = disk;
  startSector_ = first;
  SetGeometry(disk->GetSectorSize(), length - 1, *disk->GetMaxLocus());
  SetLetter(letter);
  locked_ = true;
  return Common::NoError;
}

Common::Error VolumeMountManager::VolHandler::VolUnlock() {
  Common::MutexGuard guard(mutex_);
  if (disk_) locked_ = false;
  return Common::NoError;
}

void VolumeMountManager::VolHandler::AttachDriver(FileSystemMountHandler* driver) {
  driver_ = driver;
  // This is the one reference VolLockFull expects to find when no directory is open.
  driver_->AddRef();
  driver_->SetOwnerCookie(GetMountHandle());
}

void VolumeMountManager::VolHandler::DropDriver() {
  FileSystemMountHandler* driver = driver_;
  // Cleared before the release, so nothing reached from it can find the old driver here.
  driver_ = nullptr;
  if (driver) ReleaseFileSystemHandler(driver);
}

Common::Error VolumeMountManager::VolHandler::OpenDirectory(const char16_t* path, rio_dir*& out) {
  Common::MutexGuard guard(mutex_);
  out = nullptr;
  if (locked_) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileLock);
  if (!driver_) {
    // The driver is made at the first open and kept until VolUmount drops it.
    FileSystemMountHandler* made = OpenFileSystemHandler(this, 0, SectorCount(), 0, nullptr, nullptr, 0);
    if (!made) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
    AttachDriver(made);
  }
  out = driver_->OpenDirectory(path);
  return out ? Common::NoError : Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
}

// driver_ must not be null. Only Common::Error becomes an answer; other exceptions go through.
Common::Error VolumeMountManager::VolHandler::FlushDriver() {
  // Drivers throw; a drive answers.
  try {
    driver_->Flush();
    return Common::NoError;
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error VolumeMountManager::VolHandler::Flush() {
  Common::MutexGuard guard(mutex_);
  return driver_ && !locked_ ? FlushDriver() : Common::NoError;
}

Common::Error VolumeMountManager::VolHandler::VolLockFull() {
  Common::MutexGuard guard(mutex_);
  // Locks do not nest: a second one succeeds, and a single VolUnlock ends both.
  if (locked_) return Common::NoError;
  if (driver_) {
    // Directories opened through the driver still hold it.
    if (driver_->Count() != 1) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileLock);
    const Common::Error flushed = FlushDriver();
    if (flushed.Failed()) return flushed;
  }
  locked_ = true;
  return Common::NoError;
}

Common::Error VolumeMountManager::VolHandler::VolLockFast() {
  return Common::FileError(COMMON_LINE_TAG, Common::kErrFileLock);
}

Common::Error VolumeMountManager::VolHandler::VolUmount() {
  Common::MutexGuard guard(mutex_);
  if (!locked_) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileLock);
  // Only the driver goes; disk and letter stay, so after VolUnlock the next OpenDirectory makes a
  // new driver.
  DropDriver();
  return Common::NoError;
}

Common::Error VolumeMountManager::VolHandler::VolDelete() {
  Common::MutexGuard guard(mutex_);
  if (!disk_) return Common::NoError;
  // VolUmount refuses an unlocked volume, so the lock is set by force, without VolLockFull's look
  // at open directories. It stays set: VolUnlock does nothing while there is no disk.
  locked_ = true;
  // The variant's own unmount (a kernel mount too); in the destructor this
  // class's.
  VolUmount();
  SetLetter(0);
  disk_ = nullptr;
  return Common::NoError;
}

Common::Error VolumeMountManager::VolHandler::VolSetLetter(uint8_t letter, uint8_t& previous) {
  Common::MutexGuard guard(mutex_);
  previous = 0;
  if (disk_) SetLetter(letter);
  return Common::NoError;
}

Common::Error VolumeMountManager::VolHandler::VolGetLetter(uint8_t& letter) {
  Common::MutexGuard guard(mutex_);
  letter = static_cast<uint8_t>(drivePath_[0]);
  return Common::NoError;
}

Common::Error VolumeMountManager::VolHandler::VolGetPath(const char16_t*& path) {
  Common::MutexGuard guard(mutex_);
  // Points into the handler, so the path changes with the next SetLetter.
  path = drivePath_[0] ? drivePath_ : nullptr;
  return Common::NoError;
}

Common::Error VolumeMountManager::VolHandler::VolGetFlags(uint32_t& flags) {
  flags = kVolumeFlags;
  return Common::NoError;
}

Common::Error VolumeMountManager::VolHandler::VolSetSysGuid(const uint8_t guid[16]) {
  Common::MutexGuard guard(mutex_);
  std::memcpy(guid_, guid, sizeof guid_);
  return Common::NoError;
}

Common::Error VolumeMountManager::VolHandler::VolGetSysGuid(uint8_t guid[16]) {
  Common::MutexGuard guard(mutex_);
  std::memcpy(guid, guid_, sizeof guid_);
  return Common::NoError;
}

Common::Error VolumeMountManager::VolHandler::VolGetWriteCounter(uint64_t& counter) {
  counter = static_cast<uint64_t>(static_cast<int64_t>(writes_.load()));
  return Common::NoError;
}

// The old letter is given up before the new one is taken. 'C' goes to slot 2 of the manager; any
// value outside 'A' to 'Z', such as the 0 from VolDelete, leaves the handler without a letter.
void VolumeMountManager::VolHandler::SetLetter(uint8_t letter) {
  VolumeMountManager* manager = Current();
  if (!manager) {
    drivePath_[0] = 0;
    return;
  }
  if (drivePath_[0]) {
    // Another handler may have taken the letter since: its entry stays.
    manager->ClearHandler(drivePath_[0] - u'A', this);
    drivePath_[0] = 0;
  }
  if (IsLetter(letter)) {
    manager->SetHandler(letter - 'A', this);
    drivePath_[0] = letter;
  }
}
