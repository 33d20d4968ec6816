#pragma once
// The directory view of a natively mounted volume: the local POSIX tree
// under the mount directory, seen from there. Every name of every operation
// resolves beneath the mount directory: the mount directory is the floor of
// the POSIX directory's paths ('/' starts there, ".." stops there), and the
// kernel resolves what lies below it as if it were "/" (links inside lead
// no further out). Every object holds the handler, and every change first
// tells the handler.
#include <memory>
#include <string>

#include "filecopy/posix/posix_dir.h"
#include "mount/drivetree/native_mount_handler.h"
#include "mount/unixtree/file_delegate.h"

namespace UnixNativeMount {

// One reference on the handler for the object's life.
class file_object_ref : public virtual file_object {
 public:
  explicit file_object_ref(MountHandler* handler) : handler_(handler) { handler_->AddRef(); }
  ~file_object_ref() override { handler_->Release(); }
  MountHandler* Handler() const noexcept { return handler_; }

 private:
  MountHandler* handler_;
};

class MountedFile : public file_object_ref, public rio_file_delegate {
 public:
  MountedFile(MountHandler* handler, std::unique_ptr<rio_file> file);
  void Write(const void* buffer, uint32_t size, uint32_t& count) override;
  void SetSize(uint64_t size) override;
};

class MountedDir : public file_object_ref, public posix_dir {
 public:
  class MountedDirRootIter;

  MountedDir(const std::string& path, MountHandler* handler);

  // A path outside the mount directory becomes the mount directory.
  std::string ClampToRoot(const std::string& path) const;

  rio_dir* OpenSpecialDirectory(int32_t selector) override;
  i_dir::iterator* GetSelfIterator() override;
  const char16_t* GetPath() override;
  void GetVolumeLabel(char16_t* buffer, uint32_t size) override;
  void Control(void* request) override;

  rio_file* CreateFile(const char16_t* name, bool noLock, const void* attr) override;
  void DeleteFile(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  void CreateHardLink(const char16_t* name, const char16_t* existingName) override;
  void CreateSymlink(const char16_t* name, const char16_t* target, uint32_t first, uint32_t second) override;
  void CreateDirectory(const char16_t* name, const void* attr) override;
  void RemoveDirectory(const char16_t* name) override;
  void SetAttributes(const char16_t* name, const void* attr) override;
  void SetPermissions(const char16_t* name, uint32_t mode) override;
  void SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) override;
  void CreateNode(const char16_t* name, uint32_t kind, uint32_t permissions, uint32_t major, uint32_t minor) override;

  rio_file* OpenPosixFile(const std::string& path, int flags, uint8_t flagByte, uint32_t permissions) override;

 protected:
  int OpenPath(const std::string& path, int flags, uint32_t mode) override;
  rio_dir* MakeChild(const std::string& path) override;

 private:
  bool Prepare();

  std::string root_;
  std::u16string relativePath_;
};

// The file-system names of the kinds, as a control request answers them.
const char* FileSystemName(uint32_t fsType);

}  // namespace UnixNativeMount
