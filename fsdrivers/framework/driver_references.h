#pragma once
// The file abstraction over a driver's file and iterator objects. Each
// reference keeps its driver alive, runs every call under the out-of-memory
// guard and the object mutex, and keeps the first error as its pending one.
#include <cstdint>

#include "common/file.h"
#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/framework/entry_requests.h"

class FileSystemDriver::FileReference : public rio_file {
 public:
  ~FileReference() override;

  void Read(void* buffer, uint32_t size, uint32_t& count) override;
  void Write(const void* buffer, uint32_t size, uint32_t& count) override;
  void Flush() override;
  void Seek(uint64_t position) override;
  uint64_t Tell(int64_t offset) override;
  uint64_t SeekEnd(uint64_t offset) override;
  uint64_t GetSize() override;
  void SetSize(uint64_t size) override;
  void Control(void* request) override;

  FileObject* Object() const noexcept { return object_; }
  bool Writable() const noexcept { return writable_; }

 private:
  friend class FileSystemDriver;
  FileReference(FileSystemDriver* driver, FileObject* object, bool writable, bool noLock) noexcept;
  template <class F>
  bool Guarded(F&& call);

  FileSystemDriver* driver_;
  FileObject* object_;
  bool writable_;
  bool noLock_;
  uint64_t position_ = 0;
};

class FileSystemDriver::IteratorReference : public i_dir::iterator {
 public:
  ~IteratorReference() override;

  void Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override;
  const char16_t* GetShortName() override;
  uint64_t GetSize() override;
  uint64_t GetAllocatedSize() override;
  uint32_t GetFileType() override;
  uint64_t GetModificationTime() override;
  uint64_t GetChangeTime() override;
  uint64_t GetCreationTime() override;
  uint64_t GetAccessTime() override;
  uint32_t GetAttributes() override;
  uint32_t GetMode() override;
  bool IsHidden() override;
  uint32_t GetUid() override;
  uint32_t GetGid() override;
  uint32_t GetLinkCount() override;
  uint32_t GetDeviceMajor() override;
  uint32_t GetDeviceMinor() override;
  uint64_t GetFileId() override;
  const char16_t* GetLinkTarget() override;
  bool IsNameWhole() override;
  void Control(void* request) override;

  // The driver object behind the iterator; 0x40002 once it has ended.
  IteratorObject* GetObject() const;
  FileSystemDriver* Driver() const noexcept { return driver_; }

 private:
  friend class FileSystemDriver;
  IteratorReference(FileSystemDriver* driver, IteratorObject* object) noexcept;
  template <class R, class F>
  R Ask(F&& call);

  FileSystemDriver* driver_;
  IteratorObject* object_;
};

namespace DriverReferences {
// The iterator object behind `entry` when a directory of `driver` handed the
// iterator out; anything else is refused with 0x40007, an ended one with 0x40002.
FileSystemDriver::IteratorObject* ObjectOf(FileSystemDriver* driver, const i_dir::iterator* entry);
}  // namespace DriverReferences
