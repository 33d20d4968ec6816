#pragma once
// What the host's file commands reach a volume's files by: the disk manager
// mounts a partition of a view it handed out, both named by the view's
// identifiers, with the program's own file-system drivers. The host finds it
// in the disk manager's interface map.
#include <boost/shared_ptr.hpp>
#include <string>

#include "common/error.h"
#include "common/file.h"

namespace ComponentManagement {

// What a file copy run in the plug-in tells as it goes; both on the
// caller's thread.
class FileCopyProgress {
 public:
  // The source path of the entry about to be copied.
  virtual void OnEntry(const char16_t* path) = 0;
  // Bytes of all files done so far; never smaller than before.
  virtual void OnBytes(uint64_t done) = 0;
  virtual bool IsCanceled() { return false; }

 protected:
  ~FileCopyProgress() = default;
};

class FileTreeAccess {
 public:
  // The mounted root, or the mounter's error (its reasons carry the cause).
  virtual Common::Error MountVolume(const std::string& viewId, const std::string& spaceId, bool writable,
                                    boost::shared_ptr<rio_dir>& root) = 0;
  // The machine's drives as one tree: on the Linux boot media its devices
  // and network ("sdb1:/docs"), elsewhere the list of drive letters with a
  // volume's directories below each ("C:\data\"); null when there is none.
  // For looking only unless `writable`.
  virtual Common::Error OpenDriveTree(bool writable, boost::shared_ptr<rio_dir>& root) = 0;
  // Every disk held for the caller until the last copy of `hold` goes:
  // exclusively for a change, so that no other program reads or writes
  // them between its first read and its last flush; shared for reading,
  // so that none changes them under the reader. Taken before the view is
  // read, other programs' holds waited for as a commit waits for them;
  // the busy error naming the disk when one is kept past the wait.
  virtual Common::Error HoldDisks(bool exclusive, boost::shared_ptr<void>& hold) = 0;
  // A folder of this machine as a file tree, with its owners, modes,
  // extended attributes, devices and links: an absolute path to an
  // existing directory, or the error naming the path.
  virtual Common::Error OpenLocalDirectory(const std::string& path, boost::shared_ptr<rio_dir>& root) = 0;
  // Copies, with everything both trees keep, the entry `name` of `source`
  // (null: every entry of `source`, recursively) into the directory
  // `target`; files replace others of their name through a temporary name.
  // `pendingRename` is set when the target left a replacement for later.
  virtual Common::Error CopyFiles(i_dir& source, const char16_t* name, rio_dir& target, FileCopyProgress* progress,
                                  bool& pendingRename) = 0;

 protected:
  ~FileTreeAccess() = default;
};

}  // namespace ComponentManagement
