#pragma once
// Which files a split or a move leaves out. A filter is asked about files
// only, never about directories; the collecting filter keeps what its inner
// filter matched, so that the engine can name the files it could not move.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/file.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
namespace Files {

// An attribute word of all ones stands for a tree that keeps no attributes.
constexpr uint32_t kNoAttributes = 0xFFFFFFFFu;
constexpr uint32_t kCompressedAttribute = 0x800;
constexpr uint32_t kEncryptedAttribute = 0x4000;

}  // namespace Files

class FileFilter {
 public:
  virtual ~FileFilter() = default;
  // True: the file stays where it is. Given the directory that holds the
  // entry and an iterator standing on it.
  virtual bool Match(WiseObject<rio_dir> directory, WiseObject<i_dir::iterator> entry) = 0;
};

class NullFileFilter : public FileFilter {
 public:
  bool Match(WiseObject<rio_dir>, WiseObject<i_dir::iterator>) override { return false; }
};

class EncryptedFileFilter : public FileFilter {
 public:
  bool Match(WiseObject<rio_dir> directory, WiseObject<i_dir::iterator> entry) override;
};

class CompressedFileFilter : public FileFilter {
 public:
  bool Match(WiseObject<rio_dir> directory, WiseObject<i_dir::iterator> entry) override;
};

// Matches what the inner filter matches and keeps the full path of each.
class FileCollectingFilter : public FileFilter {
 public:
  explicit FileCollectingFilter(const WiseObject<FileFilter>& inner) : inner_(inner) {}
  // Keeps the entry's full path without a drive designation.
  bool Match(WiseObject<rio_dir> directory, WiseObject<i_dir::iterator> entry) override;
  std::set<std::u16string> GetFiles() const { return files_; }

 private:
  WiseObject<FileFilter> inner_;
  std::set<std::u16string> files_;
};

// The system's own files, never carried to another volume.
class GlobalIgnoreFileFilter : public FileFilter {
 public:
  bool Match(WiseObject<rio_dir> directory, WiseObject<i_dir::iterator> entry) override;
};

// The first member that matches decides; none matching lets the file pass.
class CompoundFileFilter : public FileFilter {
 public:
  void Add(const WiseObject<FileFilter>& filter) { members_.push_back(filter); }
  bool Match(WiseObject<rio_dir> directory, WiseObject<i_dir::iterator> entry) override;

 private:
  std::vector<WiseObject<FileFilter>> members_;
};

}  // namespace Fdisk
