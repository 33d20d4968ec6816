/*
 * Presents the mount directory of a natively mounted volume as a tree of its own. Directories hold
 * full native paths, which are checked against root_: MakeChild clamps the path of a new
 * directory, and OpenPath strips the root and opens the remainder through OpenBeneath. Changes by
 * name, such as CreateFile and Rename, pass through Prepare, which tells the handler before the
 * POSIX operation runs. Files opened here are wrapped in MountedFile, so that their writes and
 * size changes tell it too.
 */
#include "mount/unixtree/native_mount_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "common/line_tag.h"
#include "common/safe_close.h"
#include "mount/unixtree/open_beneath.h"

namespace UnixNativeMount {

namespace {

// Indexed directly by the numeric kind, so the order is part of the meaning: 0 gives "NONE", 10
// gives "NTFS" and 20, the last, gives "VINUM_VM".
const char* const kFileSystemNames[] = {
    "NONE", "REISER4", "REISERFS", "JFS",   "EXT4FS", "EXT3FS",    "EXT2FS", "HFSPLUS", "HFSX",      "XFS",     "NTFS",
    "REFS", "HPFS",    "FAT16",    "FAT32", "EXFAT",  "LINUXSWAP", "GFS2",   "LVM_PV",  "ORACLEASM", "VINUM_VM",
};

// A device-number request answered with the handler's registry key.
struct KeyRequest {
  // Laid over the caller's buffer, so the code must stay first and the key must follow it at byte
  // 4.
  uint32_t code;
  uint32_t key;
};

}  // namespace

// Kinds past the table, 21 and up, answer "UNKNOWN", so the result is never null.
const char* FileSystemName(uint32_t fsType) {
  return fsType < sizeof kFileSystemNames / sizeof kFileSystemNames[0] ? kFileSystemNames[fsType] : "UNKNOWN";
}

// ---- files -----------------------------------------------------------------

MountedFile::MountedFile(MountHandler* handler, std::unique_ptr<rio_file> file)
    : file_object_ref(handler), rio_file_delegate(std::move(file)) {
  Take();
}

// The handler is told before every write, not just the first one, and before any byte reaches the
// file.
void MountedFile::Write(const void* buffer, uint32_t size, uint32_t& count) {
  Handler()->PrepareForWrite();
  rio_file_delegate::Write(buffer, size, count);
}

void MountedFile::SetSize(uint64_t size) {
  Handler()->PrepareForWrite();
  rio_file_delegate::SetSize(size);
}

// ---- the directory ---------------------------------------------------------

class MountedDir::MountedDirRootIter : public posix_dir::self_iterator {
 public:
  // Opens the root by its path with O_PATH, which needs no read permission on the directory
  // itself. The error is built from errno before the descriptor is closed, as the close could
  // change errno.
  explicit MountedDirRootIter(const std::string& root) {
    const int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || !Describe(fd, std::string()))
      SetError(posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileOpen));
    if (fd >= 0) Common::SafeClose(fd);
  }
  // The iterator holds a single entry, so the first step already ends it. An earlier error is kept
  // rather than replaced by the end mark.
  void Next() override {
    if (!HasError()) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
  }
  uint32_t GetFileType() override { return HasError() ? 137 : EntryKinds::kRoot; }
};

// Trailing slashes are cut because the prefix checks expect the separator right after root_:
// "/mnt/a/" becomes "/mnt/a". A lone "/" is kept.
MountedDir::MountedDir(const std::string& path, MountHandler* handler)
    : file_object_ref(handler), posix_dir(path), root_(handler->GetMountDirectory()) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  SetFloor(root_);
}

// The character after the prefix must be a separator, or a sibling would pass: with root "/mnt/a",
// "/mnt/a/b" stays as it is while "/mnt/ab" becomes "/mnt/a".
std::string MountedDir::ClampToRoot(const std::string& path) const {
  if (path.size() < root_.size() || path.compare(0, root_.size(), root_) != 0 ||
      (path.size() > root_.size() && path[root_.size()] != '/'))
    return root_;
  return path;
}

// Turns the full path into one relative to the root: with root "/mnt/a", "/mnt/a/b/c" opens as
// "b/c" and the root itself as ".".
int MountedDir::OpenPath(const std::string& path, int flags, uint32_t mode) {
  std::string relative;
  if (path == root_) {
    relative = ".";
  } else if (path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/') {
    relative = path.substr(root_.size() + 1);
  } else {
    // Only the mount directory's own parent lies outside; it is never opened.
    errno = EACCES;
    return -1;
  }
  // Absolute links and ".." resolve as if the mount directory were "/".
  return UnixTree::OpenBeneath(root_, relative, flags, mode);
}

rio_dir* MountedDir::MakeChild(const std::string& path) { return new MountedDir(ClampToRoot(path), Handler()); }

rio_dir* MountedDir::OpenSpecialDirectory(int32_t) {
  SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
  return nullptr;
}

// Only the mount directory gets the special iterator, which reports it as a root kind. Directories
// below it, and a directory in error, use the inherited one.
i_dir::iterator* MountedDir::GetSelfIterator() {
  if (HasError() || NativePath() != root_) return posix_dir::GetSelfIterator();
  return new MountedDirRootIter(root_);
}

// Answers the path as seen from the mount directory: with root "/mnt/a", "/mnt/a/b" gives "/b".
// The pointer refers to relativePath_, so the next call may invalidate it.
const char16_t* MountedDir::GetPath() {
  const char16_t* full = posix_dir::GetPath();
  if (!full) return nullptr;
  std::u16string root;
  for (char c : root_) root += static_cast<char16_t>(static_cast<unsigned char>(c));
  const std::u16string text(full);
  if (text.compare(0, root.size(), root) != 0) return full;
  relativePath_ = text.substr(root.size());
  return relativePath_.c_str();
}

// The size counts UTF-16 units including the terminator, so a size of 4 turns "DISK" into "DIS".
// The buffer is emptied before the error check, which leaves a valid empty string on failure.
void MountedDir::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  if (HasError()) return;
  const char16_t* label = Handler()->GetVolumeLabel();
  uint32_t n = 0;
  while (label && n + 1 < size && label[n]) {
    buffer[n] = label[n];
    ++n;
  }
  buffer[n] = 0;
}

void MountedDir::Control(void* request) {
  if (HasError() || !request) return;
  uint32_t code;
  memcpy(&code, request, sizeof code);
  // A cookie of 0 means there is no key to give; the request then goes on to the POSIX directory.
  if (code == ControlCode('G', 'S', 'Y', 'P') && Handler()->OwnerCookie() != 0) {
    static_cast<KeyRequest*>(request)->key = Handler()->OwnerCookie();
    return;
  }
  if (code == ControlCode('G', 'F', 'S', 'T')) {
    const char* name = FileSystemName(Handler()->GetFileSystemType());
    // The name overwrites the request from byte 4 as UTF-16 with its terminator. The longest names
    // have 9 letters, so the caller's buffer must hold 4 + 2 * 10 = 24 bytes.
    uint8_t* out = static_cast<uint8_t*>(request) + 4;
    for (size_t i = 0;; ++i) {
      const char16_t unit = static_cast<unsigned char>(name[i]);
      memcpy(out + 2 * i, &unit, 2);
      if (!name[i]) break;
    }
    return;
  }
  posix_dir::Control(request);
}

// Gate for the changes below. On a directory already in error it answers false, so the handler is
// not told, the operation is skipped and the first error stays.
bool MountedDir::Prepare() {
  if (HasError()) return false;
  Handler()->PrepareForWrite();
  return true;
}

rio_file* MountedDir::CreateFile(const char16_t* name, bool noLock, const void* attr) {
  return Prepare() ? posix_dir::CreateFile(name, noLock, attr) : nullptr;
}
void MountedDir::DeleteFile(const char16_t* name) {
  if (Prepare()) posix_dir::DeleteFile(name);
}
void MountedDir::Rename(const char16_t* oldName, const char16_t* newName) {
  if (Prepare()) posix_dir::Rename(oldName, newName);
}
void MountedDir::CreateHardLink(const char16_t* name, const char16_t* existingName) {
  if (Prepare()) posix_dir::CreateHardLink(name, existingName);
}
void MountedDir::CreateSymlink(const char16_t* name, const char16_t* target, uint32_t first, uint32_t second) {
  if (Prepare()) posix_dir::CreateSymlink(name, target, first, second);
}
void MountedDir::CreateDirectory(const char16_t* name, const void* attr) {
  if (Prepare()) posix_dir::CreateDirectory(name, attr);
}
void MountedDir::RemoveDirectory(const char16_t* name) {
  if (Prepare()) posix_dir::RemoveDirectory(name);
}
void MountedDir::SetAttributes(const char16_t* name, const void* attr) {
  if (Prepare()) posix_dir::SetAttributes(name, attr);
}
void MountedDir::SetPermissions(const char16_t* name, uint32_t mode) {
  if (Prepare()) posix_dir::SetPermissions(name, mode);
}
void MountedDir::SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) {
  if (Prepare()) posix_dir::SetOwner(name, uid, gid);
}
void MountedDir::CreateNode(const char16_t* name, uint32_t kind, uint32_t permissions, uint32_t major,
                            uint32_t minor) {
  if (Prepare()) posix_dir::CreateNode(name, kind, permissions, major, minor);
}

rio_file* MountedDir::OpenPosixFile(const std::string& path, int flags, uint8_t flagByte, uint32_t permissions) {
  rio_file* opened = posix_dir::OpenPosixFile(path, flags, flagByte, permissions);
  if (!opened) return nullptr;
  // Owned before the wrapper is allocated, so the opened file is released if that allocation
  // fails.
  std::unique_ptr<rio_file> owned(opened);
  MountedFile* file = new (std::nothrow) MountedFile(Handler(), std::move(owned));
  if (!file) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
  return file;
}

}  // namespace UnixNativeMount
