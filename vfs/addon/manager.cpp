#include "vfs/addon/manager.h"

#include "common/line_tag.h"
#include "common/trace.h"
#include "filecopy/file_tree_utils.h"
#include "vfs/addon/files.h"
#include "vfs/network_access.h"
#include "vfs/provider_registry.h"

namespace FileManagement {
namespace Addon {

namespace {

constexpr uint32_t kErrNoVfs = 0x92001E;
constexpr uint32_t kErrNotAFile = 0x920017;
constexpr uint32_t kLastFileKind = 6;
constexpr uint32_t kFirstDirectoryKind = 128;

// Destroyed before the VFS that opened it.
struct Opened {
  std::unique_ptr<VFS> vfs;
  std::unique_ptr<i_dir> root;
};

std::unique_ptr<i_dir> DuplicateOf(i_dir& dir) {
  std::unique_ptr<i_dir> copy(dir.Duplicate());
  CheckOpened(dir, copy.get());
  return copy;
}

// Codes 0 and 0x40011 are done: the entry is gone either way.
Common::Error Gone(file_object& object) {
  Common::Error error = object.TakeError();
  if (!error.Failed() || error.Code() == Common::kErrFileNotFound) return Common::Error();
  return error;
}

// The local name of the entry a directory object stands for, which its
// own opens take; the given text where it answers none.
std::u16string EntryPath(i_dir& dir, const std::u16string& fallback) {
  const std::u16string path = GetDirPath(dir);
  return path.empty() ? fallback : path;
}

std::u16string PathOr(i_dir& dir, const std::u16string& fallback) {
  const char16_t* path = dir.GetPath();
  return path ? std::u16string(path) : fallback;
}

}  // namespace

std::unique_ptr<VFS> VfsManagerImpl::Attach(std::unique_ptr<VFS> vfs, const LoginCredentials& credentials) {
  if (!vfs) {
    const Common::Error none(COMMON_LINE_TAG, kErrNoVfs,
                             u"The file scheme does not support URI with the specified remote host.");
    Common::TraceError(1, none);
    throw none;
  }
  const Common::Error access = CheckNetworkAccess(*vfs, credentials);
  if (access.Failed()) throw access;
  vfs->SetLoginCredentials(credentials);
  return vfs;
}

std::unique_ptr<VFS> VfsManagerImpl::OpenVfs(const std::u16string& prefix, const std::u16string& path,
                                             const LoginCredentials& credentials) {
  return Attach(FileManagement::OpenVfs(prefix, path), credentials);
}

std::unique_ptr<VFS> VfsDefaultManagerImpl::OpenVfs(const std::u16string& prefix, const std::u16string& path,
                                                    const LoginCredentials& credentials) {
  return Attach(FileManagement::OpenVfsUnchecked(prefix, path), credentials);
}

std::unique_ptr<VFS> VfsManagerImpl::Resolve(const std::u16string& path) {
  return OpenVfs(prefix_, path, credentials_->GetCredentials(path));
}

#define CORVANE_MANAGER_PROLOGUE(path)        \
  Opened opened;                              \
  opened.vfs = Resolve(path);                 \
  opened.root.reset(opened.vfs->OpenRoot());  \
  ThrowPendingError(opened.root.get());       \
  i_dir& root = *opened.root

Common::Error VfsManagerImpl::OpenFolder(const std::u16string& path, boost::shared_ptr<Folder>& folder) {
  try {
    CORVANE_MANAGER_PROLOGUE(path);
    std::unique_ptr<i_dir> dir = DuplicateOf(root);
    const std::u16string text = PathOr(*dir, path);
    folder.reset(new FolderImpl(std::move(dir), text, credentials_));
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error VfsManagerImpl::OpenFile(const std::u16string& path, boost::shared_ptr<File>& file) {
  try {
    CORVANE_MANAGER_PROLOGUE(path);
    std::unique_ptr<i_dir::iterator> self(root.GetSelfIterator());
    CheckOpened(root, self.get());
    if (self->GetFileType() > kLastFileKind) {
      const Common::Error notFile(COMMON_LINE_TAG, kErrNotAFile, u"The file does not exist.");
      Common::TraceError(1, notFile);
      throw notFile;
    }
    self.reset();
    std::unique_ptr<i_dir> dir = DuplicateOf(root);
    const std::u16string text = EntryPath(*dir, path);
    file.reset(new FileImpl(std::move(dir), text, credentials_));
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error VfsManagerImpl::CreateFolder(const std::u16string& parentPath, const std::u16string& name,
                                           boost::shared_ptr<Folder>& folder) {
  try {
    CORVANE_MANAGER_PROLOGUE(parentPath);
    std::unique_ptr<i_dir> parent = DuplicateOf(root);
    if (!IsPlainEntryName(*parent, name)) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate);
    rio_dir& writable = WritablePart(*parent);
    writable.CreateDirectory(name.c_str(), nullptr);
    ThrowPendingError(&writable);
    std::unique_ptr<i_dir> created(parent->OpenDirectory(name.c_str()));
    CheckOpened(*parent, created.get());
    const std::u16string text = PathOr(*created, parentPath);
    created.reset();
    folder.reset(new FolderImpl(std::move(parent), text, credentials_));
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error VfsManagerImpl::CreateFile(const std::u16string& path, boost::shared_ptr<File>& file) {
  try {
    CORVANE_MANAGER_PROLOGUE(path);
    std::unique_ptr<ro_file> output;
    try {
      output.reset(opened.vfs->Open(true));
    } catch (const Common::Error& error) {
      // Only a missing file is made anew: a passing failure on an existing
      // one must not end in a create that truncates it.
      Common::TraceError(1, error);
      if (error.Code() != Common::kErrFileNotFound) throw;
      output.reset(opened.vfs->Open(false));
    }
    std::unique_ptr<i_dir> dir = DuplicateOf(root);
    const std::u16string text = EntryPath(*dir, path);
    const char16_t* last = text.c_str();
    std::unique_ptr<i_dir> holder(dir->OpenDirectoryPath(&last));
    CheckOpened(*dir, holder.get());
    file.reset(new FileImpl(std::move(holder), text, credentials_));
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error VfsManagerImpl::Delete(const std::u16string& path, bool recursive) {
  try {
    CORVANE_MANAGER_PROLOGUE(path);
    std::unique_ptr<i_dir::iterator> self(root.GetSelfIterator());
    if (!self || self->HasError()) {
      // The entry's own failure (I/O, access) is the answer when it has
      // one; a vanished entry is deleted already.
      if (self && self->HasError()) return Gone(*self);
      const Common::Error pending = root.TakeError();
      if (!pending.Failed()) return Common::Error();
      if (pending.Code() == Common::kErrFileNotFound) return Common::Error();
      return pending;
    }
    const uint32_t kind = self->GetFileType();
    self.reset();
    if (kind < kFirstDirectoryKind) {
      std::unique_ptr<i_dir> dir = DuplicateOf(root);
      rio_dir& writable = WritablePart(*dir);
      writable.DeleteFile(u".");
      return Gone(writable);
    }
    std::unique_ptr<i_dir::iterator> entries(root.CreateIterator());
    const bool empty = !entries || entries->LastError().Code() == Common::kErrFileEnd;
    entries.reset();
    if (!empty && !recursive) return Common::Error();
    std::unique_ptr<i_dir> dir = DuplicateOf(root);
    rio_dir& writable = WritablePart(*dir);
    if (empty)
      writable.RemoveDirectory(u".");
    else
      RemoveDirectoryTree(&writable, false);
    return Gone(writable);
  } catch (const Common::Error& error) {
    return error;
  }
}

#undef CORVANE_MANAGER_PROLOGUE

}  // namespace Addon
}  // namespace FileManagement
