// The machine's own folders handed to the host's copy commands.
#include <errno.h>

#include <memory>
#include <new>

#include "common/line_tag.h"
#include "component/diskmanager/disk_manager_local.h"
#include "filecopy/posix/posix_dir.h"

namespace DiskManagementEx {

Common::Error DiskManagerLocal::OpenLocalDirectory(const std::string& path, boost::shared_ptr<rio_dir>& root) {
  root.reset();
  if (path.empty() || path[0] != '/') return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  std::unique_ptr<posix_dir> dir(new (std::nothrow) posix_dir(path));
  if (!dir) return Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory);
  // The folder must be there and be one: a copy never starts into nothing.
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  if (!self) return dir->TakeError();
  if (self->GetFileType() != EntryKinds::kDirectory) {
    errno = ENOTDIR;
    return posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileOpen);
  }
  root.reset(dir.release());
  return Common::Error();
}

}  // namespace DiskManagementEx
