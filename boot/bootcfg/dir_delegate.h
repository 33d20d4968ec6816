#pragma once
// A directory that passes every operation to the directory it owns and
// takes that directory's pending error over after each call, so callers
// look at the wrapper's error only. Wrappers derive from it and replace
// the operations they change.
#include <cstdint>
#include <utility>

#include "common/file.h"

class rio_dir_delegate : public rio_dir {
 public:
  // Owns `target`.
  explicit rio_dir_delegate(rio_dir* target) : target_(target) {}
  ~rio_dir_delegate() override;

  rio_dir* Target() const { return target_; }

  ri_file* OpenFile(const char16_t* name, bool noLock) override;
  ri_file* OpenFileAt(const iterator* entry, bool noLock) override;
  ri_file* OpenFileById(const file_identifier* id, bool noLock) override;
  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryAt(const iterator* entry) override;
  rio_dir* OpenDirectoryById(const file_identifier* id) override;
  rio_dir* OpenDirectoryPath(const char16_t** path) override;
  using rio_dir::OpenDirectoryPath;
  rio_dir* OpenSpecialDirectory(int32_t selector) override;
  iterator* CreateIterator() override;
  iterator* GetEntryIterator(const char16_t* name) override;
  iterator* GetEntryIteratorById(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  const char16_t* GetPath() override;
  uint32_t CompareLocation(i_dir* other) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  uint32_t GetCapabilities() override;
  uint32_t GetFileType() override;
  void GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) override;
  void GetVolumeLabel(char16_t* buffer, uint32_t size) override;
  // These three ask the target without touching either error.
  bool IsSeparator(char16_t c) override { return target_->IsSeparator(c); }
  char16_t GetSeparator() override { return target_->GetSeparator(); }
  uint32_t GetReserved() override { return target_->GetReserved(); }
  void Control(void* request) override;
  void EnableNotification(notification* sink) override;
  void RearmNotification() override;
  bool IsHostFileSystem() override;
  std::pair<ri_dir*, void*> DuplicateWith(companion_maker* maker, uint32_t word) override;
  std::pair<ri_dir*, file_identifier*> LocateEntry(const file_identifier* id) override;
  uint32_t QueryEntryWord(const char16_t* name, bool flag) override;
  std::pair<uint32_t, uint32_t> QueryPairWords(const void* what) override;
  uint32_t QueryWord() override;

  ro_file* OpenFileForWrite(const char16_t* name, bool noLock) override;
  ro_file* OpenFileForWrite(const i_dir::iterator* entry, bool noLock) override;
  ro_file* OpenFileForWrite(const file_identifier* id, bool noLock) override;
  rio_file* OpenFileReadWrite(const char16_t* name, bool noLock) override;
  rio_file* OpenFileReadWrite(const i_dir::iterator* entry, bool noLock) override;
  rio_file* OpenFileReadWrite(const file_identifier* id, bool noLock) override;
  void DeleteFile(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  void CreateHardLink(const char16_t* name, const char16_t* existingName) override;
  void CreateSymlink(const char16_t* name, const char16_t* target, uint32_t first, uint32_t second) override;
  void CreateDirectory(const char16_t* name, const void* attr) override;
  void RemoveDirectory(const char16_t* name) override;
  void SetAttributes(const char16_t* name, const void* attr) override;
  void SetFileAttributes(const char16_t* name, uint32_t attributes) override;
  void SetPermissions(const char16_t* name, uint32_t mode) override;
  void SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) override;
  void CreateNode(const char16_t* name, uint32_t kind, uint32_t permissions, uint32_t major, uint32_t minor) override;
  rio_file* CreateFile(const char16_t* name, bool noLock, const void* attr) override;

 protected:
  // The target's error becomes this directory's (none included); the
  // target is left without one.
  template <class T>
  T Took(T value) {
    TakeTargetError();
    return value;
  }
  void TakeTargetError() noexcept { ReplaceError(target_->TakeError()); }

 private:
  rio_dir* target_;
};
