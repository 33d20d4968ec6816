#include "filecopy/posix/posix_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "common/line_tag.h"
#include "common/safe_close.h"
#include "common/text.h"
#include "filecopy/posix/posix_file.h"

namespace {

constexpr uint32_t kErrNotReady = 0x4000B;

std::u16string Decode(const std::string& native) {
  std::u16string wide;
  Common::Utf8ToUtf16(wide, native);
  return wide;
}

uint64_t Milliseconds(const struct timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

uint32_t KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKinds::kDirectory;
  if (S_ISCHR(mode)) return EntryKinds::kCharDevice;
  if (S_ISBLK(mode)) return EntryKinds::kBlockDevice;
  if (S_ISFIFO(mode)) return EntryKinds::kFifo;
  if (S_ISSOCK(mode)) return EntryKinds::kSocket;
  if (S_ISLNK(mode)) return EntryKinds::kSymlink;
  return EntryKinds::kRegular;
}

// Closes a descriptor when the scope ends.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) Common::SafeClose(fd);
  }
};

uint32_t PermissionsOf(const void* attr, uint32_t fallback) {
  if (!attr) return fallback;
  uint32_t words[2];
  memcpy(words, attr, sizeof words);
  return words[1] & 07777;
}

}  // namespace

// ---- the directory ---------------------------------------------------------

posix_dir::posix_dir(const std::string& path) : path_(Join("/", path, std::string())) {}

posix_dir* posix_dir::OpenCurrentDirectory() {
  char buffer[PATH_MAX];
  return new posix_dir(getcwd(buffer, sizeof buffer) ? buffer : "/");
}

Common::Error posix_dir::ErrorFromErrno(uint64_t lineTag, uint32_t code) {
  const int err = errno;
  uint32_t chosen = code;
  switch (err) {
    case ENOENT: chosen = Common::kErrFileNotFound; break;
    case ENOMEM: chosen = Common::kErrNoMemory; break;
    case EEXIST: chosen = Common::kErrFileExists; break;
    case EACCES: chosen = Common::kErrAccessDenied; break;
    case EROFS: chosen = Common::kErrReadOnly; break;
    case ENOSPC: chosen = Common::kErrDiskFull; break;
    case EOPNOTSUPP: chosen = Common::kErrNotSupported; break;
    case ENODEV:
    case EBUSY:
    case ENOMEDIUM: chosen = kErrNotReady; break;
    default: break;
  }
  Common::Error error = Common::FileError(lineTag, chosen);
  error.SetSystemReason(err);
  return error;
}

void posix_dir::RecordErrno(uint64_t lineTag, uint32_t code) { SetError(ErrorFromErrno(lineTag, code)); }

std::string posix_dir::JoinPath(const std::string& base, const std::string& name) const {
  return Join(base, name, floor_);
}

std::string posix_dir::Join(const std::string& base, const std::string& name, const std::string& floor_) {
  std::string out = !name.empty() && name[0] == '/' ? floor_ : base;
  if (out == "/") out.clear();
  const bool underFloor = !floor_.empty() && out.compare(0, floor_.size(), floor_) == 0 &&
                          (out.size() == floor_.size() || out[floor_.size()] == '/');
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Climbing stops at the floor, as it stops at the root.
      if (underFloor && out.size() <= floor_.size()) continue;
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
      continue;
    }
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string posix_dir::ChildPathByName(const char16_t* name) {
  if (!name) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return std::string();
  }
  std::string native;
  if (!Common::Utf16ToUtf8(native, name)) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
    return std::string();
  }
  return JoinPath(path_, native);
}

std::string posix_dir::ChildPathAt(const i_dir::iterator* entry) {
  const auto* described = dynamic_cast<const stat_iterator*>(entry);
  if (!described || !described->GetNativeName()) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return std::string();
  }
  return JoinPath(path_, described->GetNativeName());
}

std::string posix_dir::ChildPathById(const file_identifier* id) {
  const auto* own = dynamic_cast<const posix_identifier*>(id);
  if (!own || own->NativeName().empty()) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return std::string();
  }
  return JoinPath(path_, own->NativeName());
}

int posix_dir::OpenPath(const std::string& path, int flags, uint32_t mode) {
  return open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

int posix_dir::OpenParent(const std::string& path, std::string& leaf) {
  const size_t slash = path.rfind('/');
  if (path == "/" || slash == std::string::npos) {
    errno = EBUSY;
    return -1;
  }
  leaf = path.substr(slash + 1);
  return OpenPath(slash == 0 ? "/" : path.substr(0, slash), O_PATH | O_DIRECTORY, 0);
}

rio_dir* posix_dir::MakeChild(const std::string& path) { return new posix_dir(path); }

rio_file* posix_dir::OpenPosixFile(const std::string& path, int flags, uint8_t, uint32_t permissions) {
  const int fd = OpenPath(path, flags, (flags & O_CREAT) ? permissions : 0);
  if (fd < 0) {
    RecordErrno(COMMON_LINE_TAG, (flags & O_CREAT) ? Common::kErrFileCreate : Common::kErrFileOpen);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    Common::SafeClose(fd);
    errno = EISDIR;
    RecordErrno(COMMON_LINE_TAG, Common::kErrFileOpen);
    return nullptr;
  }
  return new posix_file(fd);
}

rio_file* posix_dir::OpenByPath(const std::string& path, int flags, uint32_t permissions) {
  if (HasError() || path.empty()) return nullptr;
  return OpenPosixFile(path, flags, 0, permissions);
}

ri_file* posix_dir::OpenFile(const char16_t* name, bool) { return OpenByPath(ChildPathByName(name), O_RDONLY, 0); }
ri_file* posix_dir::OpenFileAt(const i_dir::iterator* e, bool) { return OpenByPath(ChildPathAt(e), O_RDONLY, 0); }
ri_file* posix_dir::OpenFileById(const file_identifier* id, bool) {
  return OpenByPath(ChildPathById(id), O_RDONLY, 0);
}
ro_file* posix_dir::OpenFileForWrite(const char16_t* name, bool) {
  return OpenByPath(ChildPathByName(name), O_WRONLY, 0);
}
ro_file* posix_dir::OpenFileForWrite(const i_dir::iterator* e, bool) {
  return OpenByPath(ChildPathAt(e), O_WRONLY, 0);
}
ro_file* posix_dir::OpenFileForWrite(const file_identifier* id, bool) {
  return OpenByPath(ChildPathById(id), O_WRONLY, 0);
}
rio_file* posix_dir::OpenFileReadWrite(const char16_t* name, bool) {
  return OpenByPath(ChildPathByName(name), O_RDWR, 0);
}
rio_file* posix_dir::OpenFileReadWrite(const i_dir::iterator* e, bool) {
  return OpenByPath(ChildPathAt(e), O_RDWR, 0);
}
rio_file* posix_dir::OpenFileReadWrite(const file_identifier* id, bool) {
  return OpenByPath(ChildPathById(id), O_RDWR, 0);
}
rio_file* posix_dir::CreateFile(const char16_t* name, bool, const void* attr) {
  return OpenByPath(ChildPathByName(name), O_RDWR | O_CREAT | O_TRUNC, PermissionsOf(attr, 0644));
}

rio_dir* posix_dir::OpenChildDirectory(const std::string& path) {
  if (HasError() || path.empty()) return nullptr;
  const int fd = OpenPath(path, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) {
    RecordErrno(COMMON_LINE_TAG, Common::kErrFileOpen);
    return nullptr;
  }
  Common::SafeClose(fd);
  rio_dir* child = nullptr;
  try {
    child = MakeChild(path);
  } catch (const std::bad_alloc&) {
    child = nullptr;
  }
  if (!child) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
  return child;
}

rio_dir* posix_dir::OpenDirectory(const char16_t* name) { return OpenChildDirectory(ChildPathByName(name)); }
rio_dir* posix_dir::OpenDirectoryAt(const i_dir::iterator* e) { return OpenChildDirectory(ChildPathAt(e)); }
rio_dir* posix_dir::OpenDirectoryById(const file_identifier* id) { return OpenChildDirectory(ChildPathById(id)); }
rio_dir* posix_dir::OpenDirectoryPath(const char16_t** path) {
  if (!path || !*path) return nullptr;
  rio_dir* dir = OpenDirectory(*path);
  if (dir) *path += std::char_traits<char16_t>::length(*path);
  return dir;
}

const char16_t* posix_dir::GetPath() {
  widePath_ = Decode(path_);
  if (widePath_.empty() || widePath_.back() != u'/') widePath_ += u'/';
  return widePath_.c_str();
}

uint32_t posix_dir::CompareLocation(i_dir* other) {
  const char16_t* mine = GetPath();
  const std::u16string own = mine ? mine : u"";
  const char16_t* theirs = other ? other->GetPath() : nullptr;
  if (!theirs) return 2;
  const std::u16string text(theirs);
  if (text == own) return 0;
  return text.compare(0, own.size(), own) == 0 ? 1 : 2;
}

int32_t posix_dir::CompareNames(const file_identifier* first, const file_identifier* second) {
  if (!first || !second) return 1;
  const std::u16string a = first->GetName(), b = second->GetName();
  return a < b ? -1 : a == b ? 0 : 1;
}

void posix_dir::Control(void* request) {
  if (HasError() || !request) return;
  uint32_t code;
  memcpy(&code, request, sizeof code);
  if (code == ControlCode('S', 'T', 'M', 'E')) {
    auto* times = static_cast<SetTimesRequest*>(request);
    const std::string path = ChildPathByName(times->name);
    if (path.empty()) return;
    std::string leaf;
    FdGuard parent{OpenParent(path, leaf)};
    if (parent.fd < 0) return RecordErrno(COMMON_LINE_TAG, Common::kErrFileWrite);
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(times->access / 1000);
    ts[0].tv_nsec = static_cast<long>(times->access % 1000) * 1000000;
    ts[1].tv_sec = static_cast<time_t>(times->modification / 1000);
    ts[1].tv_nsec = static_cast<long>(times->modification % 1000) * 1000000;
    if (utimensat(parent.fd, leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
      RecordErrno(COMMON_LINE_TAG, Common::kErrFileWrite);
    return;
  }
  if (code == ControlCode('G', 'S', 'Y', 'P')) {
    // The device numbers of the file system the directory lies on.
    struct stat st;
    const int fd = OpenPath(path_, O_PATH | O_DIRECTORY, 0);
    if (fd < 0 || fstat(fd, &st) != 0) {
      RecordErrno(COMMON_LINE_TAG, Common::kErrFileOpen);
      if (fd >= 0) Common::SafeClose(fd);
      return;
    }
    Common::SafeClose(fd);
    auto* numbers = static_cast<DeviceNumbersRequest*>(request);
    numbers->major = major(st.st_dev);
    numbers->minor = minor(st.st_dev);
    return;
  }
  SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
}

// Every change reaches its entry through the parent's descriptor.
template <class Call>
void posix_dir::AtEntry(const char16_t* name, uint32_t code, Call&& call) {
  if (HasError()) return;
  const std::string path = ChildPathByName(name);
  if (path.empty()) return;
  std::string leaf;
  FdGuard parent{OpenParent(path, leaf)};
  if (parent.fd < 0 || call(parent.fd, leaf) != 0) RecordErrno(COMMON_LINE_TAG, code);
}

void posix_dir::DeleteFile(const char16_t* name) {
  AtEntry(name, Common::kErrFileDelete, [](int fd, const std::string& leaf) { return unlinkat(fd, leaf.c_str(), 0); });
}

void posix_dir::RemoveDirectory(const char16_t* name) {
  AtEntry(name, Common::kErrFileDelete,
          [](int fd, const std::string& leaf) { return unlinkat(fd, leaf.c_str(), AT_REMOVEDIR); });
}

void posix_dir::CreateDirectory(const char16_t* name, const void* attr) {
  const mode_t mode = static_cast<mode_t>(PermissionsOf(attr, 0755));
  AtEntry(name, Common::kErrFileCreate,
          [mode](int fd, const std::string& leaf) { return mkdirat(fd, leaf.c_str(), mode); });
}

void posix_dir::SetPermissions(const char16_t* name, uint32_t mode) {
  // Never through a link: fchmodat refuses a link itself without following it.
  AtEntry(name, Common::kErrFileWrite, [mode](int fd, const std::string& leaf) {
    return fchmodat(fd, leaf.c_str(), static_cast<mode_t>(mode & 07777), AT_SYMLINK_NOFOLLOW);
  });
}

void posix_dir::SetAttributes(const char16_t* name, const void* attr) {
  if (!attr) return;
  SetPermissions(name, PermissionsOf(attr, 0));
}

void posix_dir::SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) {
  AtEntry(name, Common::kErrFileWrite, [uid, gid](int fd, const std::string& leaf) {
    return fchownat(fd, leaf.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW);
  });
}

void posix_dir::CreateNode(const char16_t* name, uint32_t kind, uint32_t permissions, uint32_t major,
                           uint32_t minor) {
  mode_t type = 0;
  switch (kind) {
    case EntryKinds::kCharDevice: type = S_IFCHR; break;
    case EntryKinds::kBlockDevice: type = S_IFBLK; break;
    case EntryKinds::kFifo: type = S_IFIFO; break;
    case EntryKinds::kSocket: type = S_IFSOCK; break;
    case EntryKinds::kRegular: type = S_IFREG; break;
    default:
      SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
      return;
  }
  const mode_t mode = type | static_cast<mode_t>(permissions & 07777);
  const dev_t device = makedev(major, minor);
  AtEntry(name, Common::kErrFileCreate,
          [mode, device](int fd, const std::string& leaf) { return mknodat(fd, leaf.c_str(), mode, device); });
}

void posix_dir::CreateSymlink(const char16_t* name, const char16_t* target, uint32_t, uint32_t) {
  std::string text;
  if (!target || !Common::Utf16ToUtf8(text, target)) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate));
    return;
  }
  // The target is stored as given; only the link's own name is resolved.
  AtEntry(name, Common::kErrFileCreate,
          [&text](int fd, const std::string& leaf) { return symlinkat(text.c_str(), fd, leaf.c_str()); });
}

void posix_dir::CreateHardLink(const char16_t* name, const char16_t* existingName) {
  if (HasError()) return;
  const std::string existing = ChildPathByName(existingName);
  if (existing.empty()) return;
  std::string existingLeaf;
  FdGuard from{OpenParent(existing, existingLeaf)};
  if (from.fd < 0) return RecordErrno(COMMON_LINE_TAG, Common::kErrFileCreate);
  AtEntry(name, Common::kErrFileCreate, [&](int fd, const std::string& leaf) {
    return linkat(from.fd, existingLeaf.c_str(), fd, leaf.c_str(), 0);
  });
}

void posix_dir::Rename(const char16_t* oldName, const char16_t* newName) {
  if (HasError()) return;
  const std::string from = ChildPathByName(oldName);
  if (from.empty()) return;
  std::string fromLeaf;
  FdGuard fromDir{OpenParent(from, fromLeaf)};
  if (fromDir.fd < 0) return RecordErrno(COMMON_LINE_TAG, Common::kErrFileRename);
  AtEntry(newName, Common::kErrFileRename, [&](int fd, const std::string& leaf) {
    return renameat(fromDir.fd, fromLeaf.c_str(), fd, leaf.c_str());
  });
}

// ---- iterators -------------------------------------------------------------

bool posix_dir::stat_iterator::Describe(int dirFd, const std::string& leaf) {
  struct stat st;
  if (fstatat(dirFd, leaf.empty() ? "." : leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  native_ = leaf;
  name_ = Decode(leaf);
  st_.mode = st.st_mode;
  st_.uid = st.st_uid;
  st_.gid = st.st_gid;
  st_.links = static_cast<uint32_t>(st.st_nlink);
  st_.major = major(st.st_rdev);
  st_.minor = minor(st.st_rdev);
  st_.size = static_cast<uint64_t>(st.st_size);
  st_.inode = st.st_ino;
  st_.mtime = Milliseconds(st.st_mtim);
  st_.ctime = Milliseconds(st.st_ctim);
  st_.atime = Milliseconds(st.st_atim);
  target_.clear();
  if (S_ISLNK(st.st_mode)) {
    char buffer[PATH_MAX];
    const ssize_t n = readlinkat(dirFd, leaf.c_str(), buffer, sizeof buffer - 1);
    if (n >= 0) target_ = Decode(std::string(buffer, static_cast<size_t>(n)));
  }
  return true;
}

file_identifier* posix_dir::stat_iterator::GetIdentifier() {
  if (HasError()) return nullptr;
  return new (std::nothrow) posix_identifier(name_, native_);
}
uint64_t posix_dir::stat_iterator::GetSize() { return HasError() ? 0 : st_.size; }
uint32_t posix_dir::stat_iterator::GetKind() { return HasError() ? 0 : KindOf(st_.mode); }
uint64_t posix_dir::stat_iterator::GetModificationTime() { return HasError() ? 0 : st_.mtime; }
uint64_t posix_dir::stat_iterator::GetChangeTime() { return HasError() ? 0 : st_.ctime; }
uint64_t posix_dir::stat_iterator::GetAccessTime() { return HasError() ? 0 : st_.atime; }
uint32_t posix_dir::stat_iterator::GetMode() { return HasError() ? 0 : st_.mode; }
uint32_t posix_dir::stat_iterator::GetUid() { return HasError() ? 0 : st_.uid; }
uint32_t posix_dir::stat_iterator::GetGid() { return HasError() ? 0 : st_.gid; }
uint32_t posix_dir::stat_iterator::GetLinkCount() { return HasError() ? 0 : st_.links; }
uint32_t posix_dir::stat_iterator::GetDeviceMajor() { return HasError() ? 0 : st_.major; }
uint32_t posix_dir::stat_iterator::GetDeviceMinor() { return HasError() ? 0 : st_.minor; }
uint64_t posix_dir::stat_iterator::GetFileId() { return HasError() ? 0 : st_.inode; }
const char16_t* posix_dir::stat_iterator::GetLinkTarget() {
  return HasError() || !S_ISLNK(st_.mode) ? nullptr : target_.c_str();
}

void posix_dir::stat_iterator::NextOfStream(DIR* stream) {
  if (HasError()) return;
  for (;;) {
    errno = 0;
    dirent* e = readdir(stream);
    if (!e) {
      SetError(errno ? posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileRead)
                     : Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
      return;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // An entry gone since the listing is passed over.
    if (Describe(dirfd(stream), e->d_name)) return;
  }
}

// The entries of an open directory stream, "." and ".." left out.
class posix_dir::iterator : public posix_dir::stat_iterator {
 public:
  explicit iterator(DIR* stream) : stream_(stream) { Next(); }
  ~iterator() override {
    if (stream_) closedir(stream_);
  }
  void Next() override { NextOfStream(stream_); }

 private:
  DIR* stream_;
};

// One named entry; there is no next one.
class posix_entry_iterator : public posix_dir::stat_iterator {
 public:
  bool Init(int dirFd, const std::string& leaf) { return Describe(dirFd, leaf); }
  void Next() override {
    if (!HasError()) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
  }
};

posix_dir::self_iterator::self_iterator(posix_dir& dir, const std::string& path) {
  std::string leaf;
  FdGuard parent{path == "/" ? -1 : dir.OpenParent(path, leaf)};
  if (path == "/") parent.fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent.fd < 0 || !Describe(parent.fd, leaf))
    SetError(posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileOpen));
}

void posix_dir::self_iterator::Next() {
  if (!HasError()) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
}

i_dir::iterator* posix_dir::CreateIterator() {
  if (HasError()) return nullptr;
  const int fd = OpenPath(path_, O_RDONLY | O_DIRECTORY, 0);
  DIR* stream = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!stream) {
    if (fd >= 0) Common::SafeClose(fd);
    RecordErrno(COMMON_LINE_TAG, Common::kErrFileOpen);
    return nullptr;
  }
  return new iterator(stream);
}

i_dir::iterator* posix_dir::GetEntryIterator(const char16_t* name) {
  if (HasError()) return nullptr;
  const std::string path = ChildPathByName(name);
  if (path.empty()) return nullptr;
  std::string leaf;
  FdGuard parent{OpenParent(path, leaf)};
  std::unique_ptr<posix_entry_iterator> it(new posix_entry_iterator());
  if (parent.fd < 0 || !it->Init(parent.fd, leaf)) {
    RecordErrno(COMMON_LINE_TAG, Common::kErrFileOpen);
    return nullptr;
  }
  return it.release();
}

i_dir::iterator* posix_dir::GetEntryIteratorById(const file_identifier* id) {
  const auto* own = dynamic_cast<const posix_identifier*>(id);
  if (!own) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  return GetEntryIterator(own->GetName());
}

i_dir::iterator* posix_dir::GetSelfIterator() {
  if (HasError()) return nullptr;
  return new self_iterator(*this, path_);
}
