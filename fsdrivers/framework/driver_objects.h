#pragma once
// The objects through which a driver describes its volume: directory
// objects (cached by id, found by path), iterator objects standing on one
// entry, and file objects reading and writing one file's data. All of them
// throw Common::Error and expect the caller to hold the object mutex.
#include <atomic>
#include <cstdint>
#include <new>
#include <string>

#include "fsdrivers/framework/file_system_driver.h"

class FileSystemDriver::IteratorObject {
 public:
  IteratorObject() = default;
  IteratorObject(const IteratorObject&) = delete;
  IteratorObject& operator=(const IteratorObject&) = delete;
  virtual ~IteratorObject() = default;

  // False: no more entries.
  virtual bool Next() = 0;
  // A new identifier, owned by the caller.
  virtual file_identifier* GetIdentifier() = 0;
  virtual const char16_t* GetName() = 0;
  virtual uint64_t GetSize() = 0;
  virtual uint64_t GetAllocatedSize() = 0;
  // 0 regular, 1-0x7F other non-directories, 0x80 and above directories.
  virtual uint32_t GetKind() = 0;
  // Milliseconds since 1970.
  virtual uint64_t GetModificationTime() = 0;
  virtual uint64_t GetChangeTime() { return 0; }
  virtual uint64_t GetCreationTime() = 0;
  virtual uint64_t GetAccessTime() = 0;
  virtual bool IsHidden() = 0;
  virtual uint64_t GetFileId() = 0;
  // Volume-relative first sector of the entry's data; 0 when it has none.
  virtual uint64_t GetVolumeOffset() = 0;
  virtual const char16_t* GetShortName() { return nullptr; }
  virtual uint32_t GetAttributes() { return 0xFFFFFFFFu; }
  virtual uint32_t GetMode() { return 0xFFFFFFFFu; }
  // A new driver-specific record in `record` (or null); answers its size.
  virtual uint32_t GetSecurity(void** record) {
    *record = nullptr;
    return 0;
  }
  virtual uint32_t GetLinkCount() { return 1; }
  virtual uint32_t GetUid() { return 0xFFFFFFFFu; }
  virtual uint32_t GetGid() { return 0xFFFFFFFFu; }
  virtual uint32_t GetDeviceMajor() { return 0; }
  virtual uint32_t GetDeviceMinor() { return 0; }
  virtual const char16_t* GetLinkTarget() { return nullptr; }
  // True when GetName is the entry's whole name and OpenFileAt opens this
  // entry; false when not known.
  virtual bool IsNameWhole() { return false; }
};

class FileSystemDriver::FileObject : public LRUList<FileSystemDriver::FileObject> {
 public:
  FileObject() = default;
  virtual ~FileObject() = default;

  virtual uint64_t GetSize() = 0;
  // The run of contiguous volume sectors holding the data from `offset`.
  virtual void GetExtent(uint64_t offset, uint64_t* firstSector, uint64_t* sectorCount) = 0;
  virtual void ReadAt(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) = 0;
  // A full volume throws 0x40004.
  virtual void WriteAt(const void* buffer, uint64_t offset, uint32_t size, uint32_t* done) = 0;
  virtual void SetSize(uint64_t size) = 0;
  virtual void SetTimes(uint64_t modification, uint64_t creation, uint64_t access) = 0;
  virtual void Flush() = 0;
  // "ALCM" and "SFTM"; anything else is not supported.
  virtual void Control(uint32_t* request);
  virtual uint32_t GetAllocationMap(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  virtual BackupObject* CreateBackupObject(uint32_t flags);
  virtual RestoreObject* CreateRestoreObject(uint32_t flags);

  // Kept by the file references under the object mutex.
  uint32_t references = 0;
  uint32_t writers = 0;
  uint32_t lockHolders = 0;
};

// Leaves are single entry names without separators.
class FileSystemDriver::DirectoryObject : public LRUList<FileSystemDriver::DirectoryObject> {
 public:
  // Links itself first in the driver's list and counts itself there.
  DirectoryObject(FileSystemDriver* driver, uint64_t id) noexcept;
  virtual ~DirectoryObject();

  uint64_t Id() const noexcept { return id_; }
  FileSystemDriver* Driver() const noexcept { return driver_; }
  // Above 0 the object is in use and trimming leaves it alone.
  uint32_t AddUse() noexcept { return uses_.fetch_add(1) + 1; }
  uint32_t ReleaseUse() noexcept { return uses_.fetch_sub(1) - 1; }
  uint32_t Uses() const noexcept { return uses_.load(); }

  // Null for an empty directory.
  virtual IteratorObject* CreateIterator() = 0;
  virtual IteratorObject* GetEntryIterator(const std::u16string& leaf) = 0;
  virtual IteratorObject* GetEntryIteratorById(const file_identifier* id) = 0;
  // The id of a child directory; a child that is no directory throws 0x40007.
  virtual uint64_t LookupDirectory(const std::u16string& leaf) = 0;
  virtual FileObject* OpenFile(const std::u16string& leaf) = 0;
  virtual FileObject* OpenFileAt(IteratorObject* entry) = 0;
  virtual FileObject* OpenFileById(const file_identifier* id) = 0;
  virtual FileObject* CreateFile(const std::u16string& leaf) = 0;
  virtual void DeleteFile(const std::u16string& leaf) = 0;
  virtual void RemoveDirectory(const std::u16string& leaf) = 0;
  virtual void CreateDirectory(const std::u16string& leaf) = 0;
  virtual void Rename(const std::u16string& oldLeaf, DirectoryObject* target, const std::u16string& newLeaf) = 0;
  virtual void CreateHardLink(const std::u16string& newLeaf, DirectoryObject* existingDirectory,
                              const std::u16string& existingLeaf) = 0;
  // The file `leaf` takes the name `replaced` in one step and the file
  // that held it goes: at every cut the name reads one of the two. The
  // base answers 0x4000E.
  virtual void ReplaceFile(const std::u16string& leaf, const std::u16string& replaced);
  virtual void CreateSymlink(const std::u16string& leaf, const std::u16string& target) = 0;
  // `leaf` empty: this directory itself.
  virtual void SetSecurity(const std::u16string& leaf, const void* record, uint32_t size);
  // This directory's own driver-specific record, as an iterator's.
  virtual uint32_t GetSecurity(void** record);
  virtual void SetFileAttributes(const std::u16string& leaf, uint32_t attributes) = 0;
  virtual void SetPermissions(const std::u16string& leaf, uint32_t mode);
  virtual void SetOwner(const std::u16string& leaf, uint32_t uid, uint32_t gid);
  virtual void SetTimes(const std::u16string& leaf, uint64_t modification, uint64_t creation, uint64_t access);
  virtual void CreateNode(const std::u16string& leaf, uint32_t kind, uint32_t permissions, uint32_t major,
                          uint32_t minor);
  virtual void SetShortName(const std::u16string& leaf, const std::u16string& shortName);
  // The extended attribute `name` (its full 8-bit name, "user.x") of the
  // entry takes `value`; a driver that keeps none answers 0x4000E.
  virtual void SetExtendedAttribute(const std::u16string& leaf, const std::string& name, const void* value,
                                    uint64_t size);
  // Makes the empty directory `leaf` a junction to a Windows path.
  virtual void CreateJunction(const std::u16string& leaf, const std::u16string& target);
  // A named fork of the entry as a file of its own ("rsrc": the resource
  // fork); a driver that keeps none answers 0x4000E.
  virtual FileObject* OpenFork(const std::u16string& leaf, const std::u16string& fork);
  // The entry's raw reparse data (tag first) into `buffer`, its length
  // back; 0 for an entry that is no reparse point. A driver that keeps
  // none answers 0x4000E.
  virtual uint32_t ReadReparseData(const std::u16string& leaf, uint8_t* buffer, uint32_t size);
  // `entry` null: this directory itself.
  virtual BackupObject* CreateBackupObject(IteratorObject* entry, uint32_t flags);
  virtual RestoreObject* CreateRestoreObject(uint32_t flags);
  // A hint: about `count` entries are about to be made here. A driver may
  // size its index for them at once; the others ignore it.
  virtual void ExpectEntries(uint64_t) {}

 private:
  FileSystemDriver* driver_;
  uint64_t id_;
  std::atomic<uint32_t> uses_{0};
};

// Splits a driver path at its last '/': "/a" gives "/" and "a", "/" gives
// "/" and "", a text without '/' an empty parent.
void SplitDriverPath(const std::u16string& path, std::u16string& parent, std::u16string& leaf);

// Raises a directory object's use for a scope.
class DirectoryUse {
 public:
  explicit DirectoryUse(FileSystemDriver::DirectoryObject* d) noexcept : d_(d) {
    if (d_) d_->AddUse();
  }
  DirectoryUse(const DirectoryUse&) = delete;
  DirectoryUse& operator=(const DirectoryUse&) = delete;
  ~DirectoryUse() {
    if (d_) d_->ReleaseUse();
  }

 private:
  FileSystemDriver::DirectoryObject* d_;
};

// An identifier that is the entry's name alone, as drivers whose entries
// are found by name hand them out.
class NamedEntryIdentifier : public file_identifier {
 public:
  explicit NamedEntryIdentifier(std::u16string name) : name_(std::move(name)) {}
  file_identifier* Clone() const override { return new (std::nothrow) NamedEntryIdentifier(name_); }
  const char16_t* GetName() const override { return name_.c_str(); }

 private:
  std::u16string name_;
};
