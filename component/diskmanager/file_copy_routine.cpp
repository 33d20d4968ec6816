// The host's copy of files between two mounted trees, run here so that the
// copy streams and the drivers meet inside the plug-in.
#include <memory>

#include "common/line_tag.h"
#include "component/diskmanager/disk_manager_local.h"
#include "filecopy/entry_copy.h"
#include "filecopy/tree_copy.h"

namespace DiskManagementEx {

using ComponentManagement::FileCopyProgress;

namespace {

class ProgressBridge : public Fdisk::Files::advanced_copy_callback {
 public:
  explicit ProgressBridge(FileCopyProgress* progress) : progress_(progress) {}
  void OnProgress(uint64_t position) override {
    if (progress_ != nullptr) progress_->OnBytes(position);
  }
  bool IsCanceled() override { return progress_ != nullptr && progress_->IsCanceled(); }
  int32_t OnError(const Common::Error&, const char16_t*) override { return 0; }
  void OnFile(const char16_t* path) override {
    if (progress_ != nullptr) progress_->OnEntry(path);
  }
  void SetTotal(uint64_t) override {}
  void Finish() override {}
  void Accumulate(uint64_t&) override {}

 private:
  FileCopyProgress* progress_;
};

}  // namespace

Common::Error DiskManagerLocal::CopyFiles(i_dir& source, const char16_t* name, rio_dir& target,
                                          FileCopyProgress* progress, bool& pendingRename) {
  ProgressBridge bridge(progress);
  if (name == nullptr) return Fdisk::Files::CopyDirectoryContents(&source, &target, pendingRename, &bridge, 0);
  std::unique_ptr<i_dir::iterator> at(source.GetEntryIterator(name));
  if (!at) {
    Common::Error e = source.TakeError();
    return e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
  }
  std::unique_ptr<file_identifier> id(at->GetIdentifier());
  const bool directory = EntryKinds::IsDirectory(at->GetFileType());
  bridge.OnFile(name);
  Common::Error e = Fdisk::Files::CopyEntryThroughBackupStream(&source, id.get(), &target, name, !directory,
                                                               pendingRename, &bridge, 0, 0);
  if (e.Failed() || !directory) return e;
  // A directory goes on with what it holds.
  std::unique_ptr<ri_dir> from(source.OpenDirectoryAt(at.get()));
  std::unique_ptr<rio_dir> into(target.OpenDirectory(name));
  if (!from || !into) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  e = Fdisk::Files::CopyDirectoryContents(from.get(), into.get(), pendingRename, &bridge, 0);
  if (!e.Failed()) Fdisk::Files::RestoreDirectoryTimes(*at, target, name, 0);
  return e;
}

}  // namespace DiskManagementEx
