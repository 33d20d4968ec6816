/*
 * Serves a local Linux directory through UTF-16 names, with opens, changes, queries and coded
 * requests all running against path_. A name, a listed entry or an identifier is first turned into
 * an absolute path; an empty path means the failure is already recorded. Opens then go through
 * OpenPosixFile or OpenChildDirectory, while changes open the parent folder and act on the last
 * component with the "at" system calls. Outcomes are left in the object's error slot through
 * ReplaceError, which callers read after the call. Text built from errno has to be recorded before
 * another call can overwrite errno.
 */
#include "filecopy/posix/posix_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/line_tag.h"
#include "common/safe_close.h"
#include "filecopy/file_name_codec.h"
#include "filecopy/posix/detail/posix_helpers.h"
#include "filecopy/posix/directory_watcher.h"
#include "filecopy/posix/posix_backup.h"
#include "filecopy/posix/posix_error.h"
#include "filecopy/posix/posix_file.h"
#include "hostlibs/meskiv/meskiv.h"

namespace {

using PosixDetail::Decode;
using PosixDetail::FdGuard;

// Takes the mode from the second 32-bit word of `attr` and keeps the permission, set-id and sticky
// bits, so 0100644 gives 0644. The block must hold at least eight bytes; memcpy spares it any
// alignment rule. Null gives the caller's fallback.
uint32_t PermissionsOf(const void* attr, uint32_t fallback) {
  if (!attr) return fallback;
  uint32_t words[2];
  memcpy(words, attr, sizeof words);
  return words[1] & 07777;
}

}  // namespace

// ---- the directory ---------------------------------------------------------

posix_dir::posix_dir(const std::string& path) : path_(Join("/", path, std::string())) {}

// The watch refers to this directory, so it is withdrawn before the members go away.
posix_dir::~posix_dir() {
  if (watch_) DirectoryWatcher::Withdraw(watch_);
}

posix_dir* posix_dir::OpenCurrentDirectory() {
  // Read once: later changes of the working directory do not move it.
  static const std::string first = [] {
    // A working directory that cannot be read, or whose path does not fit the buffer, is taken as
    // the root.
    char buffer[4096];
    return std::string(getcwd(buffer, sizeof buffer) ? buffer : "/");
  }();
  return new (std::nothrow) posix_dir(first);
}

// The cause comes from errno, so nothing that may change errno can run between the failed call and
// this one.
Common::Error posix_dir::ErrorFromErrno(uint64_t lineTag, uint32_t code) { return MakePosixError(lineTag, code); }

void posix_dir::RecordErrno(uint64_t lineTag, uint32_t code) { ReplaceError(MakePosixError(lineTag, code)); }

void posix_dir::RecordErrno(uint64_t lineTag, uint32_t code, const std::string& path, const std::string& path2) {
  ReplaceError(MakePosixError(lineTag, code, path.c_str(), path2.empty() ? nullptr : path2.c_str()));
}

std::string posix_dir::JoinPath(const std::string& base, const std::string& name) const {
  return Join(base, name, floor_);
}

// Resolves `name` against `base` purely as text, without asking the file system: "/a/link/.."
// becomes "/a" wherever the link points. Within this function floor_ is the parameter, not the
// member. An absolute name restarts at the floor. With base "/srv/a" and floor "/srv", "../../x"
// drops "a", ignores the second "..", and gives "/srv/x".
std::string posix_dir::Join(const std::string& base, const std::string& name, const std::string& floor_) {
  std::string out = !name.empty() && name[0] == '/' ? floor_ : base;
  // The root is held as an empty string while parts are added, otherwise the first part would give
  // "//x".
  if (out == "/") out.clear();
  // The character after the floor must be a slash or the end, so "/srv2" does not count as lying
  // under "/srv".
  const bool underFloor = !floor_.empty() && out.compare(0, floor_.size(), floor_) == 0 &&
                          (out.size() == floor_.size() || out[floor_.size()] == '/');
  out.reserve(out.size() + name.size() + 1);
  size_t at = 0;
  // The bound is inclusive so that an empty name, or one ending in a slash, yields one last empty
  // part, which is skipped.
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    const char* part = name.data() + at;
    const size_t length = end - at;
    at = end + 1;
    if (length == 0 || (length == 1 && part[0] == '.')) continue;
    if (length == 2 && part[0] == '.' && part[1] == '.') {
      // Climbing stops at the floor, as it stops at the root.
      if (underFloor && out.size() <= floor_.size()) continue;
      // With nothing left to remove, the string stays empty and ends up as "/".
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
      continue;
    }
    out += '/';
    out.append(part, length);
  }
  return out.empty() ? "/" : out;
}

// Returns the entry's full path, or an empty string with the error recorded. Success clears the
// error slot, which some callers rely on instead of clearing it again. A successful path is at
// least "/", so empty is unambiguous.
std::string posix_dir::ChildPathByName(const char16_t* name) {
  if (!name) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return std::string();
  }
  const std::unique_ptr<char[]> native = EncodeFileName(name);
  if (!native) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
    return std::string();
  }
  ReplaceError(Common::Error());
  std::string path = JoinPath(path_, native.get());
  // A listed name whose undecodable bytes the character set would write as
  // characters: the bytes themselves, where only they name an entry.
  const std::string raw = EncodeFileNameEscapesAsBytes(name);
  struct stat seen;
  // The byte spelling is tried only when the normal one is certainly absent, and taken only when
  // it exists, so a new entry is created under the normal spelling. lstat makes a dangling link
  // count as present.
  if (!raw.empty() && raw != native.get() && lstat(path.c_str(), &seen) != 0 && errno == ENOENT) {
    std::string alternative = JoinPath(path_, raw.c_str());
    if (lstat(alternative.c_str(), &seen) == 0) path = std::move(alternative);
  }
  return path;
}

// Uses the native name the listing kept, so the bytes on disk are reached without a trip through
// UTF-16. An iterator of another kind, or one in error, is refused.
std::string posix_dir::ChildPathAt(const i_dir::iterator* entry) {
  auto* described = dynamic_cast<stat_iterator*>(const_cast<i_dir::iterator*>(entry));
  if (!described || described->HasError() || !described->GetNativeName()) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return std::string();
  }
  ReplaceError(Common::Error());
  return JoinPath(path_, described->GetNativeName());
}

std::string posix_dir::ChildPathById(const file_identifier* id) {
  const auto* own = dynamic_cast<const posix_identifier*>(id);
  if (!own || own->NativeName().empty()) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return std::string();
  }
  ReplaceError(Common::Error());
  return JoinPath(path_, own->NativeName());
}

int posix_dir::OpenPath(const std::string& path, int flags, uint32_t mode) {
  return HostOpen(path.c_str(), flags | O_CLOEXEC, mode);
}

// Splits `path` into an open parent folder and its last component, so "/x" gives "/" and "x". The
// caller owns the descriptor. The root has no parent, and EBUSY is set so that callers can report
// it like a failed system call. O_PATH is enough to anchor the "at" calls and needs no read
// permission on the folder.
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

// Opens, locks, then truncates, in that order. A nonzero flagByte leaves locking to the caller: no
// lock is taken here and O_TRUNC goes straight to the open. Otherwise a reader takes a read lock
// and a writer a write lock, and a refused lock fails the open with kErrAccessDenied. Returns null
// with the error recorded on failure.
rio_file* posix_dir::OpenPosixFile(const std::string& path, int flags, uint8_t flagByte, uint32_t permissions) {
  const bool explicitLocking = flagByte != 0;
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  // Truncating before the lock is held would cut a file another process
  // is still using: it waits until the lock is ours.
  const bool deferTruncation = !explicitLocking && (flags & O_TRUNC);
  if (deferTruncation) flags &= ~O_TRUNC;
  if (writing) {
    // A write past the file-size limit then fails with EFBIG, a short
    // write, instead of killing the process.
    static std::once_flag ignored;
    // The signal setting belongs to the whole process, so doing it once is enough.
    std::call_once(ignored, [] { signal(SIGXFSZ, SIG_IGN); });
  }
  // The mode counts only when a file is created, and the process umask still applies to it.
  const int fd = OpenPath(path, flags, (flags & O_CREAT) ? permissions : 0);
  if (fd < 0) {
    RecordErrno(COMMON_LINE_TAG, Common::kErrFileOpen, path);
    return nullptr;
  }
  // Opening a directory for writing already fails with EISDIR.
  struct stat st;
  // Linux lets a directory be opened read-only, so that case needs its own check to fail in the
  // same way as a write.
  if (!writing && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    HostClose(fd);
    // Set after the close, which may itself change errno.
    errno = EISDIR;
    RecordErrno(COMMON_LINE_TAG, Common::kErrFileOpen, path);
    return nullptr;
  }
  if (!explicitLocking) {
    // The lock is taken on the descriptor that the file object will use, before any content is
    // changed.
    const Common::Error locked = LockFileRange(fd, true, writing ? F_WRLCK : F_RDLCK, false, 0, 0);
    if (locked.Failed()) {
      Common::Error denied = Common::FileError(COMMON_LINE_TAG, Common::kErrAccessDenied);
      denied.SetReason(locked);
      ReplaceError(denied);
      HostClose(fd);
      return nullptr;
    }
  }
  // Until this object exists the descriptor has no owner, so the earlier exits close it by hand.
  std::unique_ptr<posix_file> file(new (std::nothrow) posix_file(fd, explicitLocking));
  if (!file) {
    HostClose(fd);
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
    return nullptr;
  }
  // A file already empty is left alone: ext4 flushes a file truncated to
  // nothing when it is closed, one write-out per copied file.
  struct stat held;
  // If the size cannot be read, the file is truncated anyway: only a size known to be zero skips
  // the step.
  if (deferTruncation && (fstat(fd, &held) != 0 || held.st_size != 0)) {
    file->SetSize(0);
    if (file->HasError()) {
      Common::Error failed = MakePosixError(COMMON_LINE_TAG, Common::kErrFileOpen, path.c_str());
      failed.SetReason(file->TakeError());
      ReplaceError(failed);
      return nullptr;
    }
  }
  ReplaceError(Common::Error());
  return file.release();
}

rio_file* posix_dir::OpenByPath(const std::string& path, int flags, uint32_t permissions, bool noLock) {
  // The path lookup has already recorded why it failed, and that error is left standing.
  if (path.empty()) return nullptr;
  return OpenPosixFile(path, flags, noLock ? 1 : 0, permissions);
}

// Writing never follows a link planted at the name: its target stays as
// it is.
ri_file* posix_dir::OpenFile(const char16_t* name, bool noLock) {
  // Reading follows a link at the name, since O_NOFOLLOW is not passed.
  return OpenByPath(ChildPathByName(name), O_RDONLY, 0, noLock);
}
ri_file* posix_dir::OpenFileAt(const i_dir::iterator* e, bool noLock) {
  return OpenByPath(ChildPathAt(e), O_RDONLY, 0, noLock);
}
ri_file* posix_dir::OpenFileById(const file_identifier* id, bool noLock) {
  return OpenByPath(ChildPathById(id), O_RDONLY, 0, noLock);
}
ro_file* posix_dir::OpenFileForWrite(const char16_t* name, bool noLock) {
  // O_NOFOLLOW covers the last component only: a link there fails the open with ELOOP, while links
  // in the folders above are still followed.
  return OpenByPath(ChildPathByName(name), O_WRONLY | O_NOFOLLOW, 0, noLock);
}
ro_file* posix_dir::OpenFileForWrite(const i_dir::iterator* e, bool noLock) {
  return OpenByPath(ChildPathAt(e), O_WRONLY | O_NOFOLLOW, 0, noLock);
}
ro_file* posix_dir::OpenFileForWrite(const file_identifier* id, bool noLock) {
  return OpenByPath(ChildPathById(id), O_WRONLY | O_NOFOLLOW, 0, noLock);
}
rio_file* posix_dir::OpenFileReadWrite(const char16_t* name, bool noLock) {
  return OpenByPath(ChildPathByName(name), O_RDWR | O_NOFOLLOW, 0, noLock);
}
rio_file* posix_dir::OpenFileReadWrite(const i_dir::iterator* e, bool noLock) {
  return OpenByPath(ChildPathAt(e), O_RDWR | O_NOFOLLOW, 0, noLock);
}
rio_file* posix_dir::OpenFileReadWrite(const file_identifier* id, bool noLock) {
  return OpenByPath(ChildPathById(id), O_RDWR | O_NOFOLLOW, 0, noLock);
}
rio_file* posix_dir::CreateFile(const char16_t* name, bool noLock, const void* attr) {
  rio_file* file =
      OpenByPath(ChildPathByName(name), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, PermissionsOf(attr, 0644), noLock);
  // A plain open failure is reported as a failed creation with its reason kept. Other codes, such
  // as a refused lock or lack of memory, pass through unchanged.
  if (!file && LastError().Code() == Common::kErrFileOpen) {
    Common::Error created = Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate);
    created.SetReason(LastError().Reason());
    ReplaceError(created);
  }
  return file;
}

// A directory object is made for any path: what is missing shows when the
// path is used.
rio_dir* posix_dir::OpenChildDirectory(const std::string& path) {
  if (path.empty()) return nullptr;
  rio_dir* child = nullptr;
  // MakeChild uses the throwing form of new; the exception is turned into a recorded error here.
  try {
    child = MakeChild(path);
  } catch (const std::bad_alloc&) {
    child = nullptr;
  }
  if (!child) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
  return child;
}

rio_dir* posix_dir::OpenDirectory(const char16_t* name) {
  if (name && name[0] == u'.' && name[1] == 0) {
    // Another object of this directory: nothing to resolve.
    ReplaceError(Common::Error());
    rio_dir* again = OpenChildDirectory(path_);
    // The decoded path is handed over so that the new object need not decode it again.
    if (auto* own = dynamic_cast<posix_dir*>(again)) own->widePath_ = widePath_;
    return again;
  }
  return OpenChildDirectory(ChildPathByName(name));
}
rio_dir* posix_dir::OpenDirectoryAt(const i_dir::iterator* e) {
  const std::string path = ChildPathAt(e);
  rio_dir* child = OpenChildDirectory(path);
  auto* own = dynamic_cast<posix_dir*>(child);
  // Also covers a null child, whose error is already recorded.
  if (!own) return child;
  own->SeedFrom(e);
  // The separator is ASCII, so the child's path decodes as this one's
  // followed by the entry's name.
  const char16_t* name = own->seed_ && own->path_ == path ? own->seed_->GetName() : nullptr;
  // Keeps the form GetPath gives, with a closing slash: "/a/" and "b" make "/a/b/".
  if (name) own->widePath_ = std::u16string(GetPath()) + name + u'/';
  return child;
}
rio_dir* posix_dir::OpenDirectoryById(const file_identifier* id) { return OpenChildDirectory(ChildPathById(id)); }

// Opens the folder part of `*path` and, on success, moves the pointer on to the last component.
// "a/b/c.txt" opens "a/b/" and leaves `*path` at "c.txt". Without a slash it opens this directory
// and leaves the pointer alone, as it does on failure.
rio_dir* posix_dir::OpenDirectoryPath(const char16_t** path) {
  if (!path || !*path) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  const std::u16string text(*path);
  const size_t slash = text.rfind(u'/');
  if (slash == std::u16string::npos) return OpenDirectory(u".");
  rio_dir* dir = OpenDirectory(text.substr(0, slash + 1).c_str());
  if (dir) *path += slash + 1;
  return dir;
}

rio_dir* posix_dir::OpenSpecialDirectory(int32_t selector) {
  std::string path;
  switch (selector) {
    case 143: path = "/var/lib"; break;
    case 149: path = "/tmp"; break;
    case 144:
    case 145: {
      const char* home = getenv("HOME");
      // HOME wins whenever it is set, even to an empty value, which is then refused below; the
      // password database is asked only when it is unset.
      if (home) {
        path = home;
      } else {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1024);
        struct passwd entry, *found = nullptr;
        int rc;
        // ERANGE means the record did not fit, so the buffer doubles until it does. sysconf may
        // give no size, hence the 1024 above.
        while ((rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
          buffer.resize(buffer.size() * 2);
        if (rc == 0 && found && found->pw_dir) path = found->pw_dir;
      }
      if (path.empty() || path[0] != '/') {
        ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
        return nullptr;
      }
      // Kept as the environment or the password database spells it.
      posix_dir* dir = new (std::nothrow) posix_dir(std::string());
      if (!dir) {
        ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
        return nullptr;
      }
      // Assigned directly, because the constructor would normalise the text through Join.
      dir->path_ = path;
      ReplaceError(Common::Error());
      return dir;
    }
    default:
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
      return nullptr;
  }
  ReplaceError(Common::Error());
  return OpenChildDirectory(path);
}

void posix_dir::GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) {
  // Cleared first, so a failure leaves three zeros rather than old values.
  total = free = available = 0;
  struct statfs64 fs;
  if (statfs64(path_.c_str(), &fs) != 0) return RecordErrno(COMMON_LINE_TAG, Common::kErrFileRead, path_);
  const int64_t block = static_cast<int32_t>(fs.f_bsize);
  if (block == 0) {
    ReplaceError(PosixPathError(COMMON_LINE_TAG, Common::kErrFileRead, path_.c_str()));
    return;
  }
  total = static_cast<uint64_t>(block) * fs.f_blocks;
  free = static_cast<uint64_t>(block) * fs.f_bfree;
  // f_bfree includes blocks reserved for privileged users; f_bavail is what an ordinary user can
  // fill. With 4096-byte blocks, 1000 of them give 4096000 bytes.
  available = static_cast<uint64_t>(block) * fs.f_bavail;
  ReplaceError(Common::Error());
}

// Decoded on first use and kept. The pointer refers to the object's own string, so it must not
// outlive the directory.
const char16_t* posix_dir::GetPath() {
  if (widePath_.empty()) widePath_ = Decode(path_.size() > 1 ? path_ + '/' : path_);
  return widePath_.c_str();
}

// Compares paths as text: 0 for the same place, 1 when `other` lies below this directory, 2 when
// unrelated or of another kind. Links are not resolved.
uint32_t posix_dir::CompareLocation(i_dir* other) {
  if (!other) return 2;
  if (other == this) return 0;
  auto* theirs = dynamic_cast<posix_dir*>(other);
  if (!theirs) return 2;
  const std::string& a = path_ == "/" ? std::string() : path_;
  const std::string& b = theirs->path_;
  if (a.size() > b.size()) return 2;
  const size_t n = a.size();
  // A shared prefix must end at a component boundary: "/a/b" against "/a/bc" gives 2, against
  // "/a/b/c" gives 1.
  if (n != 0 && n < b.size() && b[n - 1] != '/' && b[n] != '/') return 2;
  if (b.compare(0, n, a) != 0) return 2;
  return a.size() == b.size() ? 0 : 1;
}

// Orders by raw bytes, independent of locale. An identifier of another kind, or null, sorts before
// one of ours, and two such are equal.
int32_t posix_dir::CompareNames(const file_identifier* first, const file_identifier* second) {
  const auto* a = dynamic_cast<const posix_identifier*>(first);
  const auto* b = dynamic_cast<const posix_identifier*>(second);
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  const int rc = strcmp(a->NativeName().c_str(), b->NativeName().c_str());
  return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

// The first four bytes of `request` select the operation, and the block must then have that
// operation's full layout. Some requests write their answer back into it. An unknown code gives
// kErrNotSupported.
void posix_dir::Control(void* request) {
  if (!request) return;
  uint32_t code;
  memcpy(&code, request, sizeof code);
  if (code == ControlCode('S', 'T', 'M', 'E')) {
    auto* times = static_cast<SetTimesRequest*>(request);
    const std::string path = ChildPathByName(times->name);
    if (path.empty()) return;
    std::string leaf;
    FdGuard parent{OpenParent(path, leaf)};
    struct stat st;
    if (parent.fd < 0 || fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return RecordErrno(COMMON_LINE_TAG, Common::kErrFileRead, path);
    // A link keeps its times: they are never passed on to its target.
    if (S_ISLNK(st.st_mode)) return ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    struct timespec ts[2];
    // The times arrive in milliseconds: 1500 becomes 1 second and 500000000 nanoseconds.
    ts[0].tv_sec = static_cast<time_t>(times->access / 1000);
    ts[0].tv_nsec = static_cast<long>(times->access % 1000) * 1000000;
    ts[1].tv_sec = static_cast<time_t>(times->modification / 1000);
    ts[1].tv_nsec = static_cast<long>(times->modification % 1000) * 1000000;
    if (utimensat(parent.fd, leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
      return ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite));
    // The error slot was already cleared when the name was resolved.
    return;
  }
  if (code == ControlCode('G', 'S', 'Y', 'P')) {
    // The device of the nearest ancestor that exists.
    std::string probe = path_.size() > 1 ? path_ + '/' : path_;
    struct stat st;
    // The closing slash makes a non-directory fail with ENOTDIR, so the search climbs past it too.
    // "/a/b/" becomes "/a/" and then "/". Any other failure ends the search.
    while (stat(probe.c_str(), &st) != 0) {
      if ((errno != ENOENT && errno != ENOTDIR) || probe.size() <= 2)
        return ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
      const size_t slash = probe.rfind('/', probe.size() - 2);
      probe.erase(slash + 1);
    }
    auto* out = static_cast<SystemPathRequest*>(request);
    // The path is this directory's own, even when the device numbers come from an ancestor.
    out->path = GetPath();
    out->major = major(st.st_dev);
    out->minor = minor(st.st_dev);
    ReplaceError(Common::Error());
    return;
  }
  if (code == ControlCode('S', 'Y', 'N', 'C')) {
    const auto* sync = static_cast<const SyncRequest*>(request);
    // Only asks whether syncing is supported, so nothing is written out.
    if (sync->what == SyncRequest::kAsk) return ReplaceError(Common::Error());
    const std::string path = sync->name ? ChildPathByName(sync->name) : path_;
    if (path.empty()) return;
    // A real read descriptor is needed here, since fsync refuses one opened with O_PATH.
    FdGuard folder{open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (folder.fd < 0) return RecordErrno(COMMON_LINE_TAG, Common::kErrFileOpen, path);
    // fsync on a folder makes its entries durable, such as a rename just done; syncfs writes out
    // the whole file system that holds it.
    const int rc = sync->what == SyncRequest::kFileSystem ? syncfs(folder.fd) : fsync(folder.fd);
    if (rc != 0) return RecordErrno(COMMON_LINE_TAG, Common::kErrFileWrite, path);
    return ReplaceError(Common::Error());
  }
  if (code == ControlCode('B', 'K', 'U', 'P') || code == ControlCode('R', 'S', 'T', 'R')) {
    ReplaceError(PosixEntryRequest(*this, request));
    return;
  }
  ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
}

// Every change reaches its entry through the parent's descriptor; the
// system call's failure carries `code` and the entry's path.
template <class Call>
void posix_dir::AtEntry(const char16_t* name, uint32_t code, uint32_t emptyCode, Call&& call) {
  const std::string path = ChildPathByName(name);
  if (path.empty()) return ReplaceError(Common::FileError(COMMON_LINE_TAG, emptyCode));
  std::string leaf;
  FdGuard parent{OpenParent(path, leaf)};
  if (parent.fd < 0 || call(parent.fd, leaf) != 0) return RecordErrno(COMMON_LINE_TAG, code, path);
  ReplaceError(Common::Error());
}

void posix_dir::DeleteFile(const char16_t* name) {
  // Flag 0 refuses a directory, and a link is removed itself, not its target.
  AtEntry(name, Common::kErrFileDelete, Common::kErrFileDelete,
          [](int fd, const std::string& leaf) { return unlinkat(fd, leaf.c_str(), 0); });
}

void posix_dir::RemoveDirectory(const char16_t* name) {
  // Only an empty directory can be removed this way.
  AtEntry(name, Common::kErrFileDelete, Common::kErrFileDelete,
          [](int fd, const std::string& leaf) { return unlinkat(fd, leaf.c_str(), AT_REMOVEDIR); });
}

void posix_dir::CreateDirectory(const char16_t* name, const void* attr) {
  // The umask narrows this mode, so an exact one needs SetPermissions afterwards.
  const mode_t mode = static_cast<mode_t>(PermissionsOf(attr, 0755));
  AtEntry(name, Common::kErrFileCreate, Common::kErrFileCreate,
          [mode](int fd, const std::string& leaf) { return mkdirat(fd, leaf.c_str(), mode); });
}

// Sets the mode exactly, unaffected by the umask. The entry's type is checked first because
// fchmodat with flag 0 would follow a link to its target.
void posix_dir::SetPermissions(const char16_t* name, uint32_t mode) {
  const std::string path = ChildPathByName(name);
  if (path.empty()) return ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
  std::string leaf;
  FdGuard parent{OpenParent(path, leaf)};
  struct stat st;
  if (parent.fd < 0 || fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return RecordErrno(COMMON_LINE_TAG, Common::kErrFileRead, path);
  // A link has no mode of its own to change, and its target is not asked.
  if (S_ISLNK(st.st_mode)) return ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
  if (fchmodat(parent.fd, leaf.c_str(), static_cast<mode_t>(mode & 07777), 0) != 0)
    return RecordErrno(COMMON_LINE_TAG, Common::kErrAccessDenied, path);
  ReplaceError(Common::Error());
}

void posix_dir::SetAttributes(const char16_t* name, const void* attr) {
  SetPermissions(name, PermissionsOf(attr, 0));
}

// Changes a link itself rather than its target. An id of 0xFFFFFFFF leaves that id as it was. A
// change of owner can clear the set-id bits, so set the owner before the mode.
void posix_dir::SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) {
  AtEntry(name, Common::kErrAccessDenied, Common::kErrFileOpen, [uid, gid](int fd, const std::string& leaf) {
    return fchownat(fd, leaf.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW);
  });
}

void posix_dir::CreateNode(const char16_t* name, uint32_t kind, uint32_t permissions, uint32_t major,
                           uint32_t minor) {
  mode_t type = 0;
  switch (kind) {
    case EntryKinds::kRegular: type = S_IFREG; break;
    case EntryKinds::kCharDevice: type = S_IFCHR; break;
    case EntryKinds::kBlockDevice: type = S_IFBLK; break;
    case EntryKinds::kFifo: type = S_IFIFO; break;
    case EntryKinds::kSocket: type = S_IFSOCK; break;
    default:
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate));
      return;
  }
  // Type and permissions share one word: a FIFO with 0644 gives 0010644. The umask applies, and
  // the device number matters only for the two device kinds.
  const mode_t mode = type | static_cast<mode_t>(permissions & 07777);
  const dev_t device = makedev(major, minor);
  AtEntry(name, Common::kErrFileCreate, Common::kErrFileCreate,
          [mode, device](int fd, const std::string& leaf) { return mknodat(fd, leaf.c_str(), mode, device); });
}

void posix_dir::CreateSymlink(const char16_t* name, const char16_t* target, uint32_t, uint32_t) {
  const std::unique_ptr<char[]> text = target ? EncodeFileName(target) : nullptr;
  // A link must point somewhere: the system would answer "not found".
  if (!text || text[0] == '\0') {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate));
    return;
  }
  // The target is stored as given; only the link's own name is resolved.
  const char* stored = text.get();
  AtEntry(name, Common::kErrFileCreate, Common::kErrFileCreate,
          [stored](int fd, const std::string& leaf) { return symlinkat(stored, fd, leaf.c_str()); });
}

// Runs a two-name system call with `first` as the source and `second` as the destination. Both
// names are resolved before any folder is opened, and `code` also decides which path the error
// names first.
void posix_dir::TwoEntries(const char16_t* first, const char16_t* second, uint32_t code, int (*call)(int, const char*, int, const char*)) {
  const std::string from = ChildPathByName(first);
  const std::string to = from.empty() ? std::string() : ChildPathByName(second);
  if (from.empty() || to.empty()) return ReplaceError(Common::FileError(COMMON_LINE_TAG, code));
  std::string fromLeaf, toLeaf;
  FdGuard fromDir{OpenParent(from, fromLeaf)};
  // Two names of one folder (a temporary taking its name) share its
  // descriptor.
  const size_t fromSlash = from.rfind('/'), toSlash = to.rfind('/');
  // "/d/a.tmp" and "/d/a" both have their last slash at 2 and the same text before it, so one open
  // serves both.
  const bool oneFolder = fromDir.fd >= 0 && to != "/" && toSlash != std::string::npos && fromSlash == toSlash &&
                         from.compare(0, fromSlash, to, 0, toSlash) == 0;
  if (oneFolder) toLeaf = to.substr(toSlash + 1);
  // If the source folder failed to open, the destination is not tried, which keeps errno for the
  // report below.
  FdGuard toDir{fromDir.fd < 0 || oneFolder ? -1 : OpenParent(to, toLeaf)};
  const int toFd = oneFolder ? fromDir.fd : toDir.fd;
  if (fromDir.fd < 0 || toFd < 0 || call(fromDir.fd, fromLeaf.c_str(), toFd, toLeaf.c_str()) != 0)
    return RecordErrno(COMMON_LINE_TAG, code, code == Common::kErrFileRename ? from : to,
                       code == Common::kErrFileRename ? to : from);
  ReplaceError(Common::Error());
}

void posix_dir::CreateHardLink(const char16_t* name, const char16_t* existingName) {
  // The existing entry is the source, so the arguments change places. With flag 0, linking a
  // symbolic link links the link itself.
  TwoEntries(existingName, name, Common::kErrFileCreate,
             [](int fromFd, const char* fromLeaf, int toFd, const char* toLeaf) {
               return linkat(fromFd, fromLeaf, toFd, toLeaf, 0);
             });
}

void posix_dir::Rename(const char16_t* oldName, const char16_t* newName) {
  // An existing destination file is replaced in one step. Source and destination must be on the
  // same file system, or the call fails with EXDEV.
  TwoEntries(oldName, newName, Common::kErrFileRename,
             [](int fromFd, const char* fromLeaf, int toFd, const char* toLeaf) {
               return renameat(fromFd, fromLeaf, toFd, toLeaf);
             });
}

void posix_dir::EnableNotification(notification* sink) {
  // watch_ ties the directory to its watch: rearming and the destructor both work through it.
  const Common::Error armed = DirectoryWatcher::Enable(*this, watch_, sink);
  ReplaceError(armed);
}

void posix_dir::RearmNotification() {
  // Without a watch this does nothing, and the error slot is left as it was.
  if (watch_) DirectoryWatcher::Rearm(watch_);
}
