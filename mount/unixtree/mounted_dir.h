#pragma once
// A directory of a mountable's tree. Its path is kept relative to the
// mount directory ("/" is the mount's root), so that every name resolves
// below the mount directory and the object stays valid when the mountable
// mounts on a fresh directory. Each operation holds a use of the mountable;
// iterators and files hold one for their whole life.
#include <cstdint>
#include <memory>
#include <string>

#include "filecopy/posix/posix_dir.h"
#include "mount/unixtree/file_delegate.h"
#include "mount/unixtree/mountable.h"

namespace UnixTree {

class MountedFile : public MountedObject, public rio_file_delegate {
 public:
  MountedFile(std::unique_ptr<rio_file> file, Mountable* mountable);
};

class MountedDir : public MountedObject, public posix_dir {
 public:
  class iterator;
  class self_iterator;

  // `path` is relative to the mount directory and begins with '/'.
  MountedDir(const std::string& path, Mountable* mountable, uint32_t fileType, const std::string& displayPrefix);

  // A name shown under the display prefix, as a path of the device ("/...");
  // other names unchanged.
  std::u16string MapDisplayPath(const char16_t* name) const;
  const std::string& DisplayPrefix() const noexcept { return prefix_; }

  rio_file* OpenPosixFile(const std::string& path, int flags, uint8_t flagByte, uint32_t permissions) override;
  ri_file* OpenFile(const char16_t* name, bool noLock) override;
  ro_file* OpenFileForWrite(const char16_t* name, bool noLock) override;
  rio_file* OpenFileReadWrite(const char16_t* name, bool noLock) override;
  rio_file* CreateFile(const char16_t* name, bool noLock, const void* attr) override;
  using posix_dir::OpenFileForWrite;
  using posix_dir::OpenFileReadWrite;
  const char16_t* GetPath() override;
  uint32_t GetFileType() override { return fileType_; }
  i_dir::iterator* CreateIterator() override;
  i_dir::iterator* GetEntryIterator(const char16_t* name) override;
  i_dir::iterator* GetEntryIteratorById(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override;
  rio_dir* OpenDirectoryById(const file_identifier* id) override;
  uint32_t CompareLocation(i_dir* other) override;
  void CreateDirectory(const char16_t* name, const void* attr) override;
  void RemoveDirectory(const char16_t* name) override;
  void DeleteFile(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  void CreateHardLink(const char16_t* name, const char16_t* existingName) override;
  void GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) override;
  void EnableNotification(notification*) override {}
  void RearmNotification() override {}
  void Control(void* request) override;
  rio_dir* OpenSpecialDirectory(int32_t selector) override;

 protected:
  int OpenPath(const std::string& path, int flags, uint32_t mode) override;
  rio_dir* MakeChild(const std::string& path) override;

 private:
  bool Begin();
  void End();
  rio_dir* Child(const std::string& path);
  template <class Call>
  auto ThroughTree(const char16_t* name, Call&& call) -> decltype(call(static_cast<rio_dir*>(nullptr), name));

  uint32_t fileType_;
  std::string prefix_;
  std::u16string shownPath_;
};

}  // namespace UnixTree
