#include "mount/unixtree/mounted_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "common/line_tag.h"
#include "common/probes.h"
#include "common/safe_close.h"
#include "common/text.h"
#include "mount/unixtree/container_tree.h"
#include "mount/unixtree/open_beneath.h"

namespace UnixTree {

namespace {

void MoveError(file_object& to, file_object& from) {
  Common::Error e = from.TakeError();
  if (e.Failed()) to.ReplaceError(e);
}

std::u16string Widen(const std::string& text) {
  std::u16string wide;
  for (char c : text) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  return wide;
}

}  // namespace

// The entries of an open directory stream of the mount, "." and ".." left out.
class MountedDir::iterator : public MountedObject, public posix_dir::stat_iterator {
 public:
  iterator(DIR* stream, Mountable* mountable) : MountedObject(mountable, true), stream_(stream) { Next(); }
  ~iterator() override { closedir(stream_); }
  void Next() override {
    if (HasError()) return;
    for (;;) {
      errno = 0;
      dirent* e = readdir(stream_);
      if (!e) {
        SetError(errno ? posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileRead)
                       : Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
        return;
      }
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      if (Describe(dirfd(stream_), e->d_name)) return;
    }
  }
  uint32_t GetSubdirectoriesFlag() override { return 2; }

 private:
  DIR* stream_;
};

class MountedDir::self_iterator : public MountedObject, public posix_dir::self_iterator {
 public:
  self_iterator(MountedDir& dir, const std::string& path)
      : MountedObject(dir.GetMountable(), true), posix_dir::self_iterator(dir, path) {}
};

MountedFile::MountedFile(std::unique_ptr<rio_file> file, Mountable* mountable)
    : MountedObject(mountable, true), rio_file_delegate(std::move(file)) {
  Take();
}

MountedDir::MountedDir(const std::string& path, Mountable* mountable, uint32_t fileType,
                       const std::string& displayPrefix)
    : MountedObject(mountable, false), posix_dir(path.empty() ? "/" : path), fileType_(fileType),
      prefix_(displayPrefix) {}

bool MountedDir::Begin() {
  if (GetMountable()->Acquire()) return true;
  MoveError(*this, *GetMountable());
  if (!HasError()) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
  return false;
}

void MountedDir::End() { GetMountable()->Release(); }

int MountedDir::OpenPath(const std::string& path, int flags, uint32_t mode) {
  const std::string root = GetMountable()->GetMountDirectory();
  if (root.empty() || path.empty() || path[0] != '/') {
    errno = ENOENT;
    return -1;
  }
  // Links and ".." of the device resolve as if the mount directory were "/".
  return OpenBeneath(root, path == "/" ? "." : path.substr(1), flags, mode);
}

rio_dir* MountedDir::Child(const std::string& path) {
  if (path.empty()) return nullptr;
  rio_dir* dir = new (std::nothrow) MountedDir(path, GetMountable(), fileType_, prefix_);
  if (!dir) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
  return dir;
}

rio_dir* MountedDir::MakeChild(const std::string& path) { return Child(path); }

std::u16string MountedDir::MapDisplayPath(const char16_t* name) const {
  if (!name) return std::u16string();
  const std::u16string text(name), prefix = Widen(prefix_);
  if (text.size() > prefix.size() + 2 && text.compare(0, prefix.size(), prefix) == 0)
    return text.substr(prefix.size());
  return text;
}

template <class Call>
auto MountedDir::ThroughTree(const char16_t* name, Call&& call)
    -> decltype(call(static_cast<rio_dir*>(nullptr), name)) {
  const char16_t* leaf = name;
  std::unique_ptr<rio_dir> dir(OpenDirectoryPath(&leaf));
  if (!dir) {
    if (!HasError()) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return nullptr;
  }
  auto result = call(dir.get(), leaf);
  MoveError(*this, *dir);
  return result;
}

rio_file* MountedDir::OpenPosixFile(const std::string& path, int flags, uint8_t flagByte, uint32_t permissions) {
  if (!Begin()) return nullptr;
  rio_file* opened = posix_dir::OpenPosixFile(path, flags, flagByte, permissions);
  rio_file* result = nullptr;
  if (opened) {
    result = new (std::nothrow) MountedFile(std::unique_ptr<rio_file>(opened), GetMountable());
    if (!result) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
  }
  End();
  return result;
}

ri_file* MountedDir::OpenFile(const char16_t* name, bool noLock) {
  if (IsUnixTreePath(name))
    return ThroughTree(name, [&](rio_dir* d, const char16_t* leaf) -> ri_file* { return d->OpenFile(leaf, noLock); });
  return posix_dir::OpenFile(name, noLock);
}

ro_file* MountedDir::OpenFileForWrite(const char16_t* name, bool noLock) {
  if (IsUnixTreePath(name))
    return ThroughTree(name, [&](rio_dir* d, const char16_t* leaf) -> ro_file* {
      return d->OpenFileForWrite(leaf, noLock);
    });
  return posix_dir::OpenFileForWrite(name, noLock);
}

rio_file* MountedDir::OpenFileReadWrite(const char16_t* name, bool noLock) {
  if (IsUnixTreePath(name))
    return ThroughTree(name, [&](rio_dir* d, const char16_t* leaf) -> rio_file* {
      return d->OpenFileReadWrite(leaf, noLock);
    });
  return posix_dir::OpenFileReadWrite(name, noLock);
}

rio_file* MountedDir::CreateFile(const char16_t* name, bool noLock, const void* attr) {
  if (IsUnixTreePath(name))
    return ThroughTree(name, [&](rio_dir* d, const char16_t* leaf) -> rio_file* {
      return d->CreateFile(leaf, noLock, attr);
    });
  return posix_dir::CreateFile(name, noLock, attr);
}

const char16_t* MountedDir::GetPath() {
  if (shownPath_.empty()) {
    std::u16string below;
    if (!Common::Utf8ToUtf16(below, NativePath())) return nullptr;
    if (below.empty() || below.back() != u'/') below += u'/';
    shownPath_ = Widen(prefix_) + below;
  }
  return shownPath_.c_str();
}

i_dir::iterator* MountedDir::CreateIterator() {
  if (HasError() || !Begin()) return nullptr;
  const int fd = OpenPath(NativePath(), O_RDONLY | O_DIRECTORY, 0);
  DIR* stream = fd >= 0 ? fdopendir(fd) : nullptr;
  i_dir::iterator* it = nullptr;
  if (!stream) {
    const int saved = errno;
    if (fd >= 0) Common::SafeClose(fd);
    errno = saved;
    ReplaceError(posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileOpen));
  } else {
    it = new (std::nothrow) iterator(stream, GetMountable());
    if (!it) closedir(stream);
  }
  End();
  return it;
}

i_dir::iterator* MountedDir::GetEntryIterator(const char16_t* name) {
  if (HasError()) return nullptr;
  const std::string path = ChildPathByName(name);
  if (path.empty()) {
    if (!HasError()) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  // The root's own entry is the one its container lists.
  if (path == "/") {
    i_dir::iterator* it = GetMountable()->GetParentIterator();
    MoveError(*this, *GetMountable());
    return it;
  }
  if (!Begin()) return nullptr;
  std::unique_ptr<self_iterator> it(new (std::nothrow) self_iterator(*this, path));
  End();
  if (!it) return nullptr;
  MoveError(*this, *it);
  return HasError() ? nullptr : it.release();
}

i_dir::iterator* MountedDir::GetEntryIteratorById(const file_identifier* id) {
  if (!id) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  const std::string path = ChildPathById(id);
  if (path.empty()) return nullptr;
  std::u16string wide;
  if (!Common::Utf8ToUtf16(wide, path)) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
    return nullptr;
  }
  return GetEntryIterator(wide.c_str());
}

i_dir::iterator* MountedDir::GetSelfIterator() { return GetEntryIterator(u"."); }

rio_dir* MountedDir::OpenDirectory(const char16_t* name) {
  if (!name) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  if (IsUnixTreePath(name)) {
    UnixMountManager* manager = UnixMountManager::Instance();
    i_dir* opened = manager->Open(name);
    MoveError(*this, *manager);
    rio_dir* dir = dynamic_cast<rio_dir*>(opened);
    if (opened && !dir) delete opened;
    return dir;
  }
  const std::u16string text(name);
  if (text.empty() || text == u".") return Child(NativePath());
  if (text == u".." && NativePath() == "/") {
    i_dir* parent = GetMountable()->OpenParent();
    MoveError(*this, *GetMountable());
    rio_dir* dir = dynamic_cast<rio_dir*>(parent);
    if (parent && !dir) delete parent;
    return dir;
  }
  return Child(ChildPathByName(name));
}

rio_dir* MountedDir::OpenDirectoryAt(const i_dir::iterator* entry) {
  if (!entry || entry->HasError()) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  std::string name;
  if (const auto* container = dynamic_cast<const ContainerDir::iterator*>(entry)) {
    const char16_t* shown = const_cast<ContainerDir::iterator*>(container)->GetName();
    if (shown) Common::Utf16ToUtf8(name, shown);
  } else if (const auto* posix = dynamic_cast<const posix_dir::stat_iterator*>(entry)) {
    if (posix->GetNativeName()) name = posix->GetNativeName();
  }
  if (name.empty()) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  return Child(JoinPath(NativePath(), name));
}

rio_dir* MountedDir::OpenDirectoryById(const file_identifier* id) {
  if (!id) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  return Child(ChildPathById(id));
}

uint32_t MountedDir::CompareLocation(i_dir* other) {
  auto* dir = dynamic_cast<MountedDir*>(other);
  if (!dir || dir->GetMountable() != GetMountable()) return 2;
  const std::string& mine = NativePath();
  const std::string& theirs = dir->NativePath();
  if (mine == theirs) return 0;
  const std::string base = mine == "/" ? mine : mine + "/";
  return theirs.compare(0, base.size(), base) == 0 ? 1 : 2;
}

void MountedDir::CreateDirectory(const char16_t* name, const void* attr) {
  if (!Begin()) return;
  posix_dir::CreateDirectory(name, attr);
  End();
}

void MountedDir::RemoveDirectory(const char16_t* name) {
  if (!Begin()) return;
  posix_dir::RemoveDirectory(name);
  End();
}

void MountedDir::DeleteFile(const char16_t* name) {
  if (!Begin()) return;
  posix_dir::DeleteFile(name);
  End();
}

void MountedDir::Rename(const char16_t* oldName, const char16_t* newName) {
  if (!Begin()) return;
  const std::u16string from = MapDisplayPath(oldName), to = MapDisplayPath(newName);
  posix_dir::Rename(from.c_str(), to.c_str());
  End();
}

void MountedDir::CreateHardLink(const char16_t* name, const char16_t* existingName) {
  if (!Begin()) return;
  const std::u16string link = MapDisplayPath(name), existing = MapDisplayPath(existingName);
  posix_dir::CreateHardLink(link.c_str(), existing.c_str());
  End();
}

void MountedDir::GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) {
  GetMountable()->GetSpace(total, free, available);
  if (total == 0 && free == 0 && available == 0) {
    MoveError(*this, *GetMountable());
    if (!HasError()) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
  }
}

void MountedDir::Control(void* request) {
  if (!request) return;
  uint32_t code;
  memcpy(&code, request, sizeof code);
  const bool times = code == ControlCode('S', 'T', 'M', 'E') || code == ControlCode('B', 'K', 'U', 'P') ||
                     code == ControlCode('R', 'S', 'T', 'R');
  if (code == ControlCode('G', 'S', 'Y', 'P')) {
    GetMountable()->Control(request);
    Common::Error answer = GetMountable()->TakeError();
    if (answer.Code() != Common::kErrNotSupported) {
      ReplaceError(answer);
      return;
    }
  }
  if (times || code == ControlCode('G', 'S', 'Y', 'P')) {
    if (!Begin()) return;
    posix_dir::Control(request);
    End();
    return;
  }
  if (code == ControlCode('N', 'C', 'D', 'R')) {
    // Uncached access is not offered below a mounted device.
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return;
  }
  GetMountable()->Control(request);
  ReplaceError(GetMountable()->TakeError());
}

rio_dir* MountedDir::OpenSpecialDirectory(int32_t selector) {
  UnixMountManager* manager = UnixMountManager::Instance();
  rio_dir* dir = manager->OpenSpecialDirectory(static_cast<uint32_t>(selector));
  MoveError(*this, *manager);
  return dir;
}

}  // namespace UnixTree
