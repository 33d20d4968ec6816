#pragma once
// File abstraction bases. Every file-like object keeps a sticky last error:
// operations never throw, do nothing while an error is recorded, and the
// caller looks at the error after a sequence of calls.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"

// File-facility codes used by the runtime.
namespace Common {
constexpr uint32_t kErrFileRead = 0x40001;
constexpr uint32_t kErrFileEnd = 0x40002;
constexpr uint32_t kErrFileWrite = 0x40003;
constexpr uint32_t kErrDiskFull = 0x40004;
constexpr uint32_t kErrFileSeek = 0x40005;
constexpr uint32_t kErrNoMemory = 0x40006;
constexpr uint32_t kErrFileOpen = 0x40007;
constexpr uint32_t kErrFileDelete = 0x40008;
constexpr uint32_t kErrFileRename = 0x40009;
constexpr uint32_t kErrFileCreate = 0x4000A;
constexpr uint32_t kErrNotReady = 0x4000B;
constexpr uint32_t kErrReadOnly = 0x4000C;
constexpr uint32_t kErrFileCorrupted = 0x4000D;
constexpr uint32_t kErrNotSupported = 0x4000E;
constexpr uint32_t kErrCanceled = 0x4000F;
constexpr uint32_t kErrFileNotFound = 0x40011;
constexpr uint32_t kErrFileExists = 0x40013;
constexpr uint32_t kErrFileLock = 0x40017;
constexpr uint32_t kErrBackup = 0x40019;
constexpr uint32_t kErrAccessDenied = 0x40014;

// Builds the error of a file-facility code with its message-table text.
Error FileError(uint64_t lineTag, uint32_t code) noexcept;
}  // namespace Common

class file_object {
 public:
  file_object() = default;
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;
  virtual ~file_object() = default;

  // A request whose first four bytes are a four-character code in reading
  // order; the default does not support any.
  virtual void Control(void* request);

  const Common::Error& LastError() const noexcept { return lastError_; }
  bool HasError() const noexcept { return lastError_.Failed(); }
  // Moves the last error out and leaves no error behind.
  Common::Error TakeError() noexcept;
  // Records `e` unless an error is already recorded.
  void SetError(const Common::Error& e) noexcept;
  // Replaces whatever is recorded (wrappers passing another object's error on).
  void ReplaceError(const Common::Error& e) noexcept { lastError_ = e; }

 protected:
  void SetNotSupported(uint64_t lineTag) noexcept;

 private:
  Common::Error lastError_;
};

class i_file : public virtual file_object {
 public:
  virtual void Read(void* buffer, uint32_t size, uint32_t& count) = 0;
};

class sized_file : public virtual file_object {
 public:
  virtual void Rewind() = 0;
  virtual uint64_t GetSize() = 0;
};

class si_file : public i_file, public virtual sized_file {};

class raccess_file : public virtual sized_file {
 public:
  void Rewind() override { Seek(0); }
  // Keeps the position where it was.
  uint64_t GetSize() override;
  virtual void Seek(uint64_t position) = 0;
  // Moves by `offset` from the current position; 0 only reports it.
  virtual uint64_t Tell(int64_t offset) = 0;
  virtual uint64_t SeekEnd(uint64_t offset) = 0;
  virtual void Unlock(uint64_t offset, uint64_t length);
};

class ri_file : public si_file, public virtual raccess_file {
 public:
  virtual void LockShared(uint64_t offset, uint64_t length, bool wait);
};

class o_file : public virtual file_object {
 public:
  virtual void Write(const void* buffer, uint32_t size, uint32_t& count) = 0;
  virtual void Flush() {}
};

class ro_file : public o_file, public virtual raccess_file {
 public:
  virtual void SetSize(uint64_t size) = 0;
  virtual void LockExclusive(uint64_t offset, uint64_t length, bool wait);
};

class rio_file : public ri_file, public ro_file {};

// The identity of one directory entry; Clone answers null when out of
// memory.
class file_identifier {
 public:
  file_identifier() = default;
  file_identifier(const file_identifier&) = delete;
  file_identifier& operator=(const file_identifier&) = delete;
  virtual ~file_identifier() = default;
  virtual file_identifier* Clone() const = 0;
  // NUL-terminated, never null.
  virtual const char16_t* GetName() const = 0;
};

class ri_dir;
class ro_dir;
class rio_dir;

// A directory of a file tree, read side. Names and paths are NUL-terminated
// and left unchanged; every returned object belongs to the caller; a failure
// is recorded as the last error and answered with null, zero or nothing.
class i_dir : public virtual file_object {
 public:
  class iterator;
  class notification;
  class companion_maker;

  virtual ri_file* OpenFile(const char16_t* name, bool noLock) = 0;
  virtual ri_file* OpenFileAt(const iterator* entry, bool noLock) = 0;
  virtual ri_file* OpenFileById(const file_identifier* id, bool noLock) = 0;
  // "." is the directory itself.
  virtual ri_dir* OpenDirectory(const char16_t* name) = 0;
  virtual ri_dir* OpenDirectoryAt(const iterator* entry) = 0;
  virtual ri_dir* OpenDirectoryById(const file_identifier* id) = 0;
  // Walks the relative path as far as it goes; `path` is moved on.
  virtual ri_dir* OpenDirectoryPath(const char16_t** path) = 0;
  virtual ri_dir* Duplicate() { return nullptr; }
  virtual ri_dir* OpenSpecialDirectory(int32_t selector);
  virtual iterator* CreateIterator() = 0;
  virtual iterator* GetEntryIterator(const char16_t* name) = 0;
  virtual iterator* GetEntryIteratorById(const file_identifier* id) = 0;
  virtual iterator* GetSelfIterator() = 0;
  // Owned by the directory.
  virtual const char16_t* GetPath() = 0;
  // 0 the same directory, 1 `other` lies inside this one, 2 unrelated.
  virtual uint32_t CompareLocation(i_dir* other) = 0;
  virtual int32_t CompareNames(const file_identifier* first, const file_identifier* second) = 0;
  virtual uint32_t GetCapabilities() { return 0x89; }
  // The kind of the directory's own drive (137: not known).
  virtual uint32_t GetFileType() { return 137; }
  virtual void GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available);
  virtual void GetVolumeLabel(char16_t* buffer, uint32_t size);
  virtual bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
  virtual char16_t GetSeparator() { return u'\\'; }
  virtual uint32_t GetReserved() { return 0; }
  void Control(void* request) override;
  // Registers `sink` (null withdraws it) and arms one call: the next change
  // is told once, later ones only after RearmNotification. The directory
  // holds a reference on the sink it keeps.
  virtual void EnableNotification(notification* sink);
  virtual void RearmNotification();
  // True only for directories of the host's own file tree.
  virtual bool IsHostFileSystem() { return false; }
  // This directory opened again and, when `maker` is given, the companion it
  // makes; (null, null) with 0x40006 when the companion cannot be made.
  virtual std::pair<ri_dir*, void*> DuplicateWith(companion_maker* maker, uint32_t word);
  // The directory holding the entry (this one, opened again) and a copy of
  // its identifier; two nulls on failure.
  virtual std::pair<ri_dir*, file_identifier*> LocateEntry(const file_identifier* id);
  virtual uint32_t QueryEntryWord(const char16_t*, bool) { return 0; }
  virtual std::pair<uint32_t, uint32_t> QueryPairWords(const void*) { return {0, 0}; }
  virtual uint32_t QueryWord() { return 0; }

 protected:
  // Replaces whatever was recorded with "not supported".
  void RecordNotSupported(uint64_t lineTag) noexcept;
};

// Kind words of GetFileType.
namespace EntryKinds {
constexpr uint32_t kRegular = 0;
constexpr uint32_t kCharDevice = 1;
constexpr uint32_t kBlockDevice = 2;
constexpr uint32_t kFifo = 3;
constexpr uint32_t kSocket = 4;
constexpr uint32_t kSymlink = 5;
constexpr uint32_t kDirectory = 0x80;  // and every value above
constexpr uint32_t kRoot = 0x83;
inline bool IsDirectory(uint32_t kind) noexcept { return kind >= kDirectory; }
}  // namespace EntryKinds

// One entry of a directory; Next at the end records 0x40002.
class i_dir::iterator : public virtual file_object {
 public:
  ~iterator() override = default;
  virtual void Next() = 0;
  // A new identifier, owned by the caller.
  virtual file_identifier* GetIdentifier() = 0;
  virtual const char16_t* GetName() = 0;
  virtual const char16_t* GetShortName() { return nullptr; }
  virtual const char16_t* GetDisplayName() { return GetName(); }
  virtual const char16_t* GetPrincipalName() { return nullptr; }
  virtual uint64_t GetSize() = 0;
  virtual uint64_t GetAllocatedSize() { return GetSize(); }
  virtual uint32_t GetFileType() = 0;
  // Milliseconds since 1970.
  virtual uint64_t GetModificationTime() { return 0; }
  virtual uint64_t GetChangeTime() { return 0; }
  virtual uint64_t GetCreationTime() { return 0; }
  virtual uint64_t GetAccessTime() { return 0; }
  virtual uint32_t GetAttributes() { return 0xFFFFFFFFu; }
  virtual uint32_t GetMode() { return 0xFFFFFFFFu; }
  virtual bool IsHidden() { return false; }
  virtual uint32_t GetUid() { return 0xFFFFFFFFu; }
  virtual uint32_t GetGid() { return 0xFFFFFFFFu; }
  virtual uint64_t GetReserved20() { return 0; }
  virtual uint32_t GetLinkCount() { return 1; }
  virtual uint32_t GetDeviceMajor() { return 0; }
  virtual uint32_t GetDeviceMinor() { return 0; }
  // 1; containers of other entries answer 2.
  virtual uint32_t GetSubdirectoriesFlag() { return 1; }
  virtual uint64_t GetFileId() { return 0; }
  virtual const char16_t* GetLinkTarget() { return nullptr; }
  // True when GetName gives the entry's whole name (no NUL cut it short)
  // and an open at this iterator takes that very entry, so a walk need not
  // look the name up again to be sure of it; false when not known.
  virtual bool IsNameWhole() { return false; }
};

// A sink for change notices, reference counted: the last Release deletes
// it. OnChange runs on the watching thread; `changed` is valid only during
// the call.
class i_dir::notification {
 public:
  notification() = default;
  notification(const notification&) = delete;
  notification& operator=(const notification&) = delete;
  virtual void OnChange(i_dir& changed) = 0;
  virtual ~notification() = default;
  void AddRef() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<uint32_t> references_{1};
};

// What DuplicateWith asks for a companion object.
class i_dir::companion_maker {
 public:
  virtual ~companion_maker() = default;
  virtual void* MakeCompanion() = 0;
};

// The writable side of a directory. `attr` points at a caller's attribute
// record whose second 32-bit word holds the POSIX permission bits; null
// leaves the implementation's default.
class o_dir : public virtual file_object {
 public:
  virtual ro_file* OpenFileForWrite(const char16_t* name, bool noLock) = 0;
  virtual void DeleteFile(const char16_t* name) = 0;
  virtual void Rename(const char16_t* oldName, const char16_t* newName) = 0;
  virtual void CreateHardLink(const char16_t* name, const char16_t* existingName);
  virtual void CreateSymlink(const char16_t* name, const char16_t* target, uint32_t first, uint32_t second);
  virtual void CreateDirectory(const char16_t* name, const void* attr) = 0;
  // "." removes the directory itself.
  virtual void RemoveDirectory(const char16_t* name) = 0;
  virtual void SetAttributes(const char16_t* name, const void* attr);
  virtual void SetFileAttributes(const char16_t* name, uint32_t attributes);
  virtual void SetPermissions(const char16_t* name, uint32_t mode);
  virtual void SetOwner(const char16_t* name, uint32_t uid, uint32_t gid);
  virtual void CreateNode(const char16_t* name, uint32_t kind, uint32_t permissions, uint32_t major, uint32_t minor);
  void Control(void* request) override;
  // Creates or truncates.
  virtual ro_file* CreateFile(const char16_t* name, bool noLock, const void* attr) = 0;
  virtual ro_dir* OpenDirectory(const char16_t* name) = 0;
  virtual ro_dir* OpenDirectoryPath(const char16_t* path) = 0;

 protected:
  void RecordNotSupported(uint64_t lineTag) noexcept;
};

class ro_dir : public o_dir {};

class si_dir : public i_dir {};

class ri_dir : public si_dir {
 public:
  ri_dir* OpenSpecialDirectory(int32_t selector) override;
};

// Both sides share one last error. The readable side starts the object.
class rio_dir : public ri_dir, public ro_dir {
 public:
  using o_dir::OpenFileForWrite;

  rio_dir* OpenDirectory(const char16_t* name) override = 0;
  rio_dir* OpenDirectoryAt(const iterator* entry) override = 0;
  rio_dir* OpenDirectoryById(const file_identifier* id) override = 0;
  rio_dir* OpenDirectoryPath(const char16_t** path) override = 0;
  // Opens "." again.
  rio_dir* Duplicate() override;
  rio_dir* OpenSpecialDirectory(int32_t selector) override;
  void Control(void* request) override;

  virtual ro_file* OpenFileForWrite(const i_dir::iterator* entry, bool noLock) = 0;
  virtual ro_file* OpenFileForWrite(const file_identifier* id, bool noLock) = 0;
  virtual rio_file* OpenFileReadWrite(const char16_t* name, bool noLock) = 0;
  virtual rio_file* OpenFileReadWrite(const i_dir::iterator* entry, bool noLock) = 0;
  virtual rio_file* OpenFileReadWrite(const file_identifier* id, bool noLock) = 0;
  rio_file* CreateFile(const char16_t* name, bool noLock, const void* attr) override = 0;
  // The readable side's walk, answered as the writable side.
  ro_dir* OpenDirectoryPath(const char16_t* path) override;
};

// Control request "GPHL" to a directory: the volume-relative first data
// sector of the entry an iterator of the same tree stands on.
struct FirstSectorRequest {
  uint32_t code;
  uint32_t reserved;
  const i_dir::iterator* entry;
  uint64_t sector;
};

// Control request "STME" to a directory: the three times of the named
// entry, ms since 1970.
struct SetTimesRequest {
  uint32_t code;
  uint32_t reserved;
  const char16_t* name;
  uint64_t modification;
  uint64_t creation;
  uint64_t access;
};

// Control request "OFRK" to a directory: a named fork of the entry `name`
// ("rsrc", a resource fork) opened for reading and writing as a file of its
// own, owned by the caller; null with the directory's error when the
// driver keeps no such fork.
struct OpenForkRequest {
  uint32_t code;
  uint32_t reserved;
  const char16_t* name;
  const char16_t* fork;
  rio_file* file;
};

// Control request "REPP" to a directory: the raw reparse data of the entry
// `name` (tag first) copied into `buffer` of `size` bytes, and its length;
// 0 when the entry is no reparse point.
struct ReparseDataRequest {
  uint32_t code;
  uint32_t reserved;
  const char16_t* name;
  uint8_t* buffer;
  uint32_t size;
  uint32_t length;
};

// The code word of a control request: the four characters in memory order.
constexpr uint32_t ControlCode(char a, char b, char c, char d) noexcept {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
