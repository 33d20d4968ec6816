#pragma once
// Copies a whole directory, recursively and with all metadata, from one
// file tree into another, one entry at a time through the entry copy. Files
// replace existing ones through a temporary name; directories merge.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "filecopy/backup_stream.h"

namespace Fdisk {
namespace Files {

class advanced_copy_callback : public backup_callback {
 public:
  // The full source path of the entry about to be copied.
  virtual void OnFile(const char16_t* path) = 0;
  virtual void SetTotal(uint64_t total) = 0;
  virtual void Finish() = 0;
  virtual void Accumulate(uint64_t& value) = 0;
};

// Keeps the progress of one level within its total and adds what the levels
// before it finished.
class BackupSizeAccumulator : public advanced_copy_callback {
 public:
  explicit BackupSizeAccumulator(advanced_copy_callback* inner, uint64_t total = 0) : inner_(inner), total_(total) {}
  void OnProgress(uint64_t position) override;
  bool IsCanceled() override { return inner_->IsCanceled(); }
  int32_t OnError(const Common::Error& error, const char16_t* text) override { return inner_->OnError(error, text); }
  void OnFile(const char16_t* path) override { inner_->OnFile(path); }
  void SetTotal(uint64_t total) override { total_ = total; }
  void Finish() override;
  void Accumulate(uint64_t& value) override { base_ += value; }

 private:
  advanced_copy_callback* inner_;
  uint64_t total_;
  uint64_t base_ = 0;
  uint64_t last_ = 0;
};

// `pendingRename` is set when any entry was left under a temporary name for
// the target to rename later. A name from the source that would leave the
// target directory (empty, ".", "..", holding a separator of the target)
// ends the copy with 0x4000A and creates nothing; so does any listing
// failure other than the end of a directory.
Common::Error CopyDirectoryTree(i_dir* source, rio_dir* target, bool& pendingRename, advanced_copy_callback* callback,
                                uint32_t consumerFlags);

// The same for what `source` holds only, whatever names the two carry: the
// directories' own metadata stays as it is.
Common::Error CopyDirectoryContents(i_dir* source, rio_dir* target, bool& pendingRename,
                                    advanced_copy_callback* callback, uint32_t consumerFlags);

// A file the caller wrote under a spare name, joining a copy's last batch:
// both paths below the copy's top folder, in one folder. `placed` tells
// whether it took its name with the batch; one that did not is the
// caller's to name.
struct BatchedFile {
  std::u16string temporary, name;
  bool placed = false;
};
// Runs once every file of the copy waits under its spare name, before the
// last batch's barrier; the files it lists share that barrier.
using BatchJoin = std::function<Common::Error(std::vector<BatchedFile>& files)>;

// CopyDirectoryContents into `target`, the folder `folder` below `top` (its
// parts joined by top's separator; empty: top itself), with the files
// `join` lists in its last batch. A failed copy or join still puts the
// copied files in place; `join` does not run after a failed copy.
Common::Error CopyDirectoryContentsJoined(i_dir* source, rio_dir& top, const std::u16string& folder, rio_dir* target,
                                          const BatchJoin& join, std::vector<BatchedFile>& joined,
                                          bool& pendingRename, advanced_copy_callback* callback,
                                          uint32_t consumerFlags);

// What was copied into the directory `name` of `target` changed its times;
// the source entry's own go back on (unless the consumer keeps the target's).
void RestoreDirectoryTimes(i_dir::iterator& at, rio_dir& target, const std::u16string& name, uint32_t flags);

// A readable folder name for a root-like entry (a drive, a share) placed in
// an ordinary directory.
std::u16string MakeFolderNameForRoot(const char16_t* name, const char16_t* displayName, const char16_t* label);
// Mode 0 drops the units a file name cannot hold; mode 1 drops them at the
// start and turns later ones into spaces. Trailing spaces go in both.
void SanitizeFileName(std::u16string& text, uint8_t mode);

}  // namespace Files
}  // namespace Fdisk
