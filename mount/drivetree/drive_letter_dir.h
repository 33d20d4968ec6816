#pragma once
// A directory of the drive-letter tree: the list of drives (empty path) or
// a directory on one drive ("C:\data\"). It keeps only its path: every
// operation opens the drive's own directory for it, passes the call on and
// takes the drive's error over.
#include <cstdint>
#include <memory>
#include <string>

#include "common/windows_dir.h"
#include "fsdrivers/framework/adaptor_directory.h"
#include "mount/drivetree/mount_manager.h"

class MountManager::Directory : public windows_dir, public nocache_dir {
 public:
  Directory(std::u16string path, MountManager* manager);
  ~Directory() override;

  // "X:\..." with X a capital letter: the path becomes drive-relative with
  // '/' separators ("C:\" gives "/", "C:\a\b\" gives "/a/b") and the
  // answer is the drive of X (null when it has none), held while the
  // caller uses it. Anything else: null, the path left as it was.
  virtual std::shared_ptr<MountManagerBase::DriveHandler> SplitDrivePath(std::u16string& path);

  // i_dir
  ri_file* OpenFile(const char16_t* name, bool noLock) override;
  ri_file* OpenFileAt(const i_dir::iterator* entry, bool noLock) override;
  ri_file* OpenFileById(const file_identifier* id, bool noLock) override;
  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override;
  rio_dir* OpenSpecialDirectory(int32_t kind) override;
  i_dir::iterator* CreateIterator() override;
  i_dir::iterator* GetEntryIterator(const char16_t* name) override;
  i_dir::iterator* GetEntryIteratorById(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  uint32_t CompareLocation(i_dir* other) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  uint32_t GetFileType() override;
  void GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) override;
  void GetVolumeLabel(char16_t* buffer, uint32_t size) override;
  void Control(void* request) override;

  // o_dir / rio_dir
  ro_file* OpenFileForWrite(const char16_t* name, bool noLock) override;
  ro_file* OpenFileForWrite(const i_dir::iterator* entry, bool noLock) override;
  ro_file* OpenFileForWrite(const file_identifier* id, bool noLock) override;
  rio_file* OpenFileReadWrite(const char16_t* name, bool noLock) override;
  rio_file* OpenFileReadWrite(const i_dir::iterator* entry, bool noLock) override;
  rio_file* OpenFileReadWrite(const file_identifier* id, bool noLock) override;
  rio_file* CreateFile(const char16_t* name, bool noLock, const void* attr) override;
  void DeleteFile(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  void CreateHardLink(const char16_t* name, const char16_t* existingName) override;
  void CreateSymlink(const char16_t* name, const char16_t* target, uint32_t first, uint32_t second) override;
  void CreateDirectory(const char16_t* name, const void* attr) override;
  void RemoveDirectory(const char16_t* name) override;
  void SetFileAttributes(const char16_t* name, uint32_t attributes) override;
  void SetPermissions(const char16_t* name, uint32_t mode) override;
  void SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) override;
  void CreateNode(const char16_t* name, uint32_t kind, uint32_t permissions, uint32_t major, uint32_t minor) override;

  // nocache_dir
  rio_file* OpenUncached(const char16_t* name, uint32_t mode, bool noLock) override;
  uint32_t GetSectorSize() override { return alignment_; }

  // Splits a full path ("C:\a\b\") into its parent ("C:\a\") and leaf
  // ("b"); false when it has no parent on a drive.
  static bool SplitParent(const std::u16string& full, std::u16string& parent, std::u16string& leaf);
  // A drive's error as a directory of `path` passes it on: out of memory
  // on a network path is the remote host's.
  static Common::Error Translated(const std::u16string& path, const Common::Error& error);

 protected:
  // This directory on its drive; null with the error recorded.
  rio_dir* OpenOnDrive();
  // The parent of `name` on its drive and the leaf; null with the error
  // recorded.
  rio_dir* OpenParentOnDrive(const char16_t* name, std::u16string& leaf);
  // Records the drive object's error as this one's.
  void TakeFrom(file_object& inner, bool translate);
  // What a drive answered: the directory, or null with its error (the open
  // error when it answered none).
  rio_dir* Opened(const Common::Error& error, rio_dir* dir);
  // After a failed resolution: the operation's own code in place of the
  // plain open error.
  void FailWith(uint32_t code);

  template <class R, class Call>
  R OnThis(Call&& call);
  template <class R, class Call>
  R ByName(const char16_t* name, uint32_t failCode, Call&& call);
  template <class Call>
  void TwoNames(const char16_t* first, const char16_t* second, uint32_t code, Call&& call);

  bool AtRoot() const noexcept { return PathText().empty(); }

  MountManager* manager_;
  uint32_t alignment_;
};
