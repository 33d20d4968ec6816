#pragma once
// The size of a folder's whole tree: a depth-first walk with a visitor over
// an explicit stack (one open directory and one iterator a level), and the
// visitor that counts folders, files and bytes and reports the running
// counts to the host as "FileInfoProgressData" progress packets.
#include <cstdint>
#include <ctime>

#include "common/file.h"
#include "common/progress.h"

namespace FileManagement {

class DirectoryVisitor {
 public:
  // False ends the walk.
  virtual bool Visit(i_dir& dir, i_dir::iterator& entry) = 0;
  virtual ~DirectoryVisitor() = default;
};

// Every entry below `start` (null: none), entries before their subtrees.
// Directories that cannot be opened or listed are skipped; the reparse
// kinds 150 and 151 are entered once per link target.
void WalkDirectoryTree(i_dir* start, DirectoryVisitor& visitor);

// Posts the counts through the operation context of the calling thread (if
// any): at most once a second of processor time, and once more, forced,
// when the collector goes.
class FileInfoProgress {
 public:
  FileInfoProgress();
  void Post(uint64_t totalSize, uint64_t folders, uint64_t files, bool forced);

 private:
  Core::ProgressRecord record_;
  Core::OperationalContext* context_;
  std::clock_t last_;
};

class DirectoryStatisticCollector : public DirectoryVisitor {
 public:
  ~DirectoryStatisticCollector() override;
  // Files and links add one and their size; directories (kind 128) one
  // folder; anything else nothing.
  bool Visit(i_dir& dir, i_dir::iterator& entry) override;
  uint64_t GetTotalSize() const { return totalSize_; }
  uint64_t GetFilesNumber() const { return files_; }
  uint64_t GetFoldersNumber() const { return folders_; }

 private:
  uint64_t totalSize_ = 0;
  uint64_t files_ = 0;
  uint64_t folders_ = 0;
  FileInfoProgress progress_;
};

}  // namespace FileManagement
