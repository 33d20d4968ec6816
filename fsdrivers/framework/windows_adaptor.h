#pragma once
// Drivers whose volumes are browsed with drive-letter paths: the volume is
// the single drive "C:", its root "C:\". The driver sees its own form of a
// path: "/" for the root, "/a/b" for C:\a\b\.
#include <cstdint>
#include <string>

#include "common/windows_dir.h"
#include "fsdrivers/framework/adaptor_directory.h"
#include "fsdrivers/framework/file_system_driver.h"

// The driver's path of a drive-letter path; shorter than 4 characters is the root.
std::u16string WindowsToDriverPath(const std::u16string& path);

// Splits a full path (ending in '\') at the '\' before its last component:
// C:\a\b\ gives C:\a\ and b.
void SplitWindowsPath(const std::u16string& path, std::u16string& parent, std::u16string& leaf);

class FileSystemDriverWindows : public FileSystemDriver {
 public:
  class DirReference;
  class RootSelfIterator;

  using FileSystemDriver::FileSystemDriver;

  rio_dir* OpenRoot() override;
  // Combined with "C:\"; null when it does not combine.
  rio_dir* OpenDirectory(const char16_t* path) override;
};

class FileSystemDriverWindows::RootSelfIterator : public AdaptorRootSelfIterator {
 public:
  RootSelfIterator() noexcept : AdaptorRootSelfIterator(u"C:") {}
};

class FileSystemDriverWindows::DirReference : public AdaptorDirectory<windows_dir> {
 public:
  DirReference(FileSystemDriverWindows* driver, std::u16string path);

  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryById(const file_identifier* id) override;
  uint32_t CompareLocation(i_dir* other) override;
  void SetFileAttributes(const char16_t* name, uint32_t attributes) override;

 protected:
  const std::u16string& OwnPath() const override { return PathText(); }
  bool IsRoot() const override { return PathText().size() <= 4; }
  bool HoldsLabel() const override { return PathText().size() == 3; }
  bool IsRootPath(const std::u16string& path) const override { return path.size() <= 4; }
  const char16_t* RootName() const override { return u"C:"; }
  bool IsEntryName(const char16_t* name) const override { return IsValidFileName(name, PathText().empty()); }
  void Combine(const char16_t* name, uint32_t failCode, std::u16string& full) const override;
  void SplitEntry(const std::u16string& full, std::u16string& parent, std::u16string& leaf) const override {
    SplitWindowsPath(full, parent, leaf);
  }
  std::u16string ToDriverForm(const std::u16string& path) const override { return WindowsToDriverPath(path); }
  DirectoryObject* Lookup(const std::u16string& path) override;
  bool StyleControl(uint32_t code, void* request) override;
};
