#pragma once
// Drivers whose volumes are browsed as a '/'-separated tree from "/". A
// directory reference holds only its path and a counted driver; opening a
// subdirectory is path arithmetic, and every other operation resolves the
// path afresh under the driver's object mutex.
#include <cstdint>
#include <string>

#include "fsdrivers/framework/adaptor_directory.h"
#include "fsdrivers/framework/file_system_driver.h"

// Extends `base` in place by the relative path: "." is skipped, ".." climbs
// (never above the first character), a leading '/' starts again at "/".
void AppendPosixPath(std::u16string& base, const char16_t* relative);

// One plain entry name: not empty, neither "." nor "..", no '/'.
bool IsValidPosixEntryName(const char16_t* name);

// Splits a full path at its last '/': "/a" gives "/" and "a"; a text
// without '/' has an empty parent.
void SplitPosixPath(const std::u16string& path, std::u16string& parent, std::u16string& leaf);

class FileSystemDriverPosix : public FileSystemDriver {
 public:
  class DirReference;
  class RootSelfIterator;

  using FileSystemDriver::FileSystemDriver;

  rio_dir* OpenRoot() override;
  // The path is kept as given.
  rio_dir* OpenDirectory(const char16_t* path) override;
  // Code-unit order of the two names; case matters.
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
};

class FileSystemDriverPosix::RootSelfIterator : public AdaptorRootSelfIterator {
 public:
  RootSelfIterator() noexcept : AdaptorRootSelfIterator(u"/") {}
};

class FileSystemDriverPosix::DirReference : public AdaptorDirectory<rio_dir> {
 public:
  DirReference(FileSystemDriverPosix* driver, std::u16string path);

  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryById(const file_identifier* id) override;
  rio_dir* OpenDirectoryPath(const char16_t** path) override;
  using rio_dir::OpenDirectoryPath;
  const char16_t* GetPath() override;
  uint32_t CompareLocation(i_dir* other) override;
  bool IsSeparator(char16_t c) override { return c == u'/'; }
  char16_t GetSeparator() override { return u'/'; }

  void SetPermissions(const char16_t* name, uint32_t mode) override;
  void SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) override;
  void CreateNode(const char16_t* name, uint32_t kind, uint32_t permissions, uint32_t major, uint32_t minor) override;

  const std::u16string& PathText() const noexcept { return path_; }

 protected:
  const std::u16string& OwnPath() const override { return path_; }
  bool IsRoot() const override { return path_ == u"/"; }
  bool IsRootPath(const std::u16string&) const override { return false; }
  const char16_t* RootName() const override { return u"/"; }
  bool IsEntryName(const char16_t* name) const override { return IsValidPosixEntryName(name); }
  void Combine(const char16_t* name, uint32_t failCode, std::u16string& full) const override;
  void SplitEntry(const std::u16string& full, std::u16string& parent, std::u16string& leaf) const override {
    SplitPosixPath(full, parent, leaf);
  }
  std::u16string ToDriverForm(const std::u16string& path) const override { return path; }
  DirectoryObject* Lookup(const std::u16string& path) override { return driver_->GetDirectoryObject(path); }
  bool StyleControl(uint32_t code, void* request) override;

 private:
  std::u16string path_;
  std::u16string pathText_;
};
