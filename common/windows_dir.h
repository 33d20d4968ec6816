#pragma once
// Drive-letter paths: "X:\" then every component followed by '\'. Both '\'
// and '/' separate on input; the text kept always uses '\'.
#include <cstdint>
#include <string>

#include "common/file.h"

// One plain entry name; with `driveSpec`, exactly a letter and ':'.
bool IsValidFileName(const char16_t* name, bool driveSpec);

// Combines `input` with `base` (a path of the form above, or empty). False
// for an empty input, a refused component, or a rooted input without a
// base to take the root from; on true `out` is the result, which is empty
// when ".." climbed above the root.
bool CombineWindowsPath(const std::u16string& base, std::u16string& out, const char16_t* input, bool allowStream);

// A directory named by a drive-letter path; the path is its only state.
class windows_dir : public rio_dir {
 public:
  explicit windows_dir(std::u16string path) : path_(std::move(path)) {}

  rio_dir* OpenDirectoryById(const file_identifier* id) override;
  // Opens up to the last '/', '\' or ':' and moves `path` to the leaf after it.
  rio_dir* OpenDirectoryPath(const char16_t** path) override;
  const char16_t* GetPath() override { return path_.c_str(); }
  using rio_dir::OpenDirectoryPath;

  bool CombinePath(const char16_t* input, std::u16string& out) const {
    return CombineWindowsPath(path_, out, input, false);
  }
  const std::u16string& PathText() const noexcept { return path_; }

  class root_iterator;

 private:
  std::u16string path_;
};

// The self entry of the list of drives: no name, kind 138, nothing after it.
class windows_dir::root_iterator : public i_dir::iterator {
 public:
  void Next() override {}
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return u""; }
  uint64_t GetSize() override { return 0; }
  uint32_t GetFileType() override { return 138; }
};
