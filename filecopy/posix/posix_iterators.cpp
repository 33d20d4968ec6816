// The local directory's iterators: a directory stream's entries, one path
// described, and what their lstat tells.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "common/line_tag.h"
#include "filecopy/posix/detail/posix_helpers.h"
#include "filecopy/posix/posix_dir.h"
#include "filecopy/posix/posix_error.h"

using PosixDetail::Decode;
using PosixDetail::FdGuard;
using PosixDetail::KindOf;
using PosixDetail::Milliseconds;


// Forgets the entry but keeps prefix_, which is the same for a whole listing. st_ keeps its old
// numbers; clearing valid_ is what makes a listing's LoadStat fill it again before a getter reads
// it.
void posix_dir::stat_iterator::ResetEntry() {
  native_.clear();
  name_.clear();
  nameDecoded_ = false;
  target_.clear();
  linkPath_.clear();
  linkState_ = 0;
  valid_ = false;
}

void posix_dir::stat_iterator::CopyEntry(const stat_iterator& from) {
  prefix_ = from.prefix_;
  native_ = from.native_;
  name_ = from.name_;
  nameDecoded_ = from.nameDecoded_;
  target_ = from.target_;
  linkPath_ = from.linkPath_;
  linkState_ = from.linkState_;
  valid_ = from.valid_;
  st_ = from.st_;
}

// The kernel looks up `at` from dirFd, and `leaf` is the name the entry then bears; they differ
// when a whole path is given. A failed lookup returns false before any field is touched, with
// errno left for the caller's error. A symlink is described itself, not what it points to.
bool posix_dir::stat_iterator::Describe(int dirFd, const std::string& at, const std::string& leaf) {
  struct stat st;
  if (fstatat(dirFd, at.empty() ? "." : at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // A listing describes its own entry by the name it holds.
  if (&leaf != &native_ && native_ != leaf) {
    // The decoded name belongs to the old bytes, so GetName has to decode again.
    native_ = leaf;
    nameDecoded_ = false;
  }
  st_.mode = st.st_mode;
  st_.uid = st.st_uid;
  st_.gid = st.st_gid;
  st_.links = static_cast<uint32_t>(st.st_nlink);
  // These are the numbers of the device a node stands for, not of the device that holds the entry.
  st_.major = major(st.st_rdev);
  st_.minor = minor(st.st_rdev);
  st_.size = static_cast<uint64_t>(st.st_size);
  st_.blocks = static_cast<uint64_t>(st.st_blocks);
  st_.inode = st.st_ino;
  st_.mtime = Milliseconds(st.st_mtim);
  st_.ctime = Milliseconds(st.st_ctim);
  st_.atime = Milliseconds(st.st_atim);
  valid_ = true;
  linkState_ = 0;
  target_.clear();
  linkPath_.clear();
  if (S_ISLNK(st.st_mode)) {
    char buffer[4096];
    // readlinkat adds no NUL, so the text is taken by the returned length. A link that cannot be
    // read still counts as described: linkState_ becomes -1 and GetLinkTarget answers null.
    const ssize_t n = readlinkat(dirFd, at.c_str(), buffer, sizeof buffer - 1);
    if (n > 0) {
      const std::string raw(buffer, static_cast<size_t>(n));
      target_ = Decode(raw);
      // The slash that ends prefix_ is dropped: "/home/u/" gives "/home/u", while "/" stays whole.
      // A relative target counts from the folder of the link, hence the join with it.
      std::string parent = prefix_.size() > 1 ? prefix_.substr(0, prefix_.size() - 1) : "/";
      linkPath_ = posix_dir::Join(parent.empty() ? "/" : parent, raw, std::string());
      linkState_ = 1;
    } else {
      linkState_ = -1;
    }
  }
  return true;
}

// The caller owns the result. It carries the undecoded bytes beside the decoded name, and
// GetEntryIteratorById finds the entry again by those bytes.
file_identifier* posix_dir::stat_iterator::GetIdentifier() {
  if (HasError() || native_.empty()) return nullptr;
  const char16_t* name = GetName();
  return new (std::nothrow) posix_identifier(name ? name : u"", native_);
}
// Decodes at the first request and keeps the result. The pointer leads into name_, so it is good
// only until the iterator moves on or is deleted.
const char16_t* posix_dir::stat_iterator::GetName() {
  if (HasError() || native_.empty()) return nullptr;
  if (!nameDecoded_) {
    name_ = Decode(native_);
    nameDecoded_ = true;
  }
  return name_.c_str();
}
// Like the getters below that call LoadStat, this may make the lstat at this very moment. A
// failure shows as a fixed value, here 0, so only the iterator's error tells it from an empty
// file.
uint64_t posix_dir::stat_iterator::GetSize() { return LoadStat() ? st_.size : 0; }
// st_blocks counts units of 512 bytes whatever the block size of the file system: 8 of them are
// 4096 bytes.
uint64_t posix_dir::stat_iterator::GetAllocatedSize() { return LoadStat() ? st_.blocks * 512 : 0; }
uint32_t posix_dir::stat_iterator::GetFileType() { return LoadStat() ? KindOf(st_.mode) : 0; }
uint64_t posix_dir::stat_iterator::GetModificationTime() { return LoadStat() ? st_.mtime : 0; }
uint64_t posix_dir::stat_iterator::GetChangeTime() { return LoadStat() ? st_.ctime : 0; }
uint64_t posix_dir::stat_iterator::GetAccessTime() { return LoadStat() ? st_.atime : 0; }
// All ones mark a failure because 0 is a real answer for a mode, and for an owner it is root.
uint32_t posix_dir::stat_iterator::GetMode() { return LoadStat() ? st_.mode : 0xFFFFFFFFu; }
bool posix_dir::stat_iterator::IsHidden() { return HasError() || native_.empty() || native_[0] == '.'; }
uint32_t posix_dir::stat_iterator::GetUid() { return LoadStat() ? st_.uid : 0xFFFFFFFFu; }
uint32_t posix_dir::stat_iterator::GetGid() { return LoadStat() ? st_.gid : 0xFFFFFFFFu; }
uint32_t posix_dir::stat_iterator::GetLinkCount() { return LoadStat() ? st_.links : 1; }
uint32_t posix_dir::stat_iterator::GetDeviceMajor() { return LoadStat() ? st_.major : 0; }
uint32_t posix_dir::stat_iterator::GetDeviceMinor() { return LoadStat() ? st_.minor : 0; }
uint64_t posix_dir::stat_iterator::GetFileId() { return LoadStat() ? st_.inode : 0; }
const char16_t* posix_dir::stat_iterator::GetLinkTarget() {
  if (!LoadStat() || !S_ISLNK(st_.mode) || linkState_ != 1) return nullptr;
  return target_.c_str();
}

// The entries of an open directory stream, "." and ".." left out. An
// entry's attributes are read once, at the first question about them; a
// walk that asks only names and kinds makes no lstat at all.
class posix_dir::iterator : public posix_dir::stat_iterator {
  friend class posix_dir::self_iterator;

 public:
  // Takes over the stream and moves to the first entry at once. A caller therefore reads first and
  // calls Next afterwards; for an empty directory the end error is already set.
  iterator(const std::string& path, DIR* stream) : stream_(stream) {
    prefix_ = path.size() > 1 ? path + '/' : path;
    Next();
  }
  ~iterator() override {
    if (stream_) closedir(stream_);
  }
  // The end is reported as the error kErrFileEnd. While any error stands, further calls change
  // nothing.
  void Next() override {
    if (HasError()) return;
    ResetEntry();
    type_ = DT_UNKNOWN;
    for (;;) {
      // A null answer is the end only when errno stays clear; a read error
      // must not pass for the end, or a copy would stop short unnoticed.
      errno = 0;
      const dirent64* e = readdir64(stream_);
      if (!e) {
        ReplaceError(errno ? MakePosixError(COMMON_LINE_TAG, Common::kErrFileRead, prefix_.c_str())
                           : Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
        return;
      }
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      native_ = e->d_name;
      // Some file systems leave this at DT_UNKNOWN; GetFileType then falls back to the lstat.
      type_ = e->d_type;
      return;
    }
  }
  int DirectoryFd() const { return dirfd(stream_); }
  uint32_t GetFileType() override {
    if (!HasError() && !valid_ && !native_.empty()) {
      switch (type_) {
        case DT_FIFO: return EntryKinds::kFifo;
        case DT_CHR: return EntryKinds::kCharDevice;
        case DT_DIR: return EntryKinds::kDirectory;
        case DT_BLK: return EntryKinds::kBlockDevice;
        case DT_REG: return EntryKinds::kRegular;
        case DT_LNK: return EntryKinds::kSymlink;
        case DT_SOCK: return EntryKinds::kSocket;
        default: break;
      }
    }
    return stat_iterator::GetFileType();
  }

 protected:
  // Reads the attributes at most once per entry, relative to the open directory, so the folder's
  // path is not walked again. A failure is kept as the iterator's error, and Next does not move on
  // while it stands.
  bool LoadStat() override {
    if (HasError()) return false;
    if (valid_) return true;
    if (native_.empty()) {
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead));
      return false;
    }
    if (!Describe(dirfd(stream_), native_)) {
      ReplaceError(MakePosixError(COMMON_LINE_TAG, Common::kErrFileRead, (prefix_ + native_).c_str()));
      return false;
    }
    return true;
  }

 private:
  DIR* stream_;
  unsigned char type_ = DT_UNKNOWN;
};

posix_dir::self_iterator::self_iterator(posix_dir& dir, const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/home/u" gives "/home/" and "/home" gives "/". This has to be set before Describe, which
  // builds a link's path from it.
  prefix_ = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash + 1);
  // A whole path is described in one call, without opening its folder; a
  // path too long for the kernel to take whole goes through its folder.
  bool described = false;
  if (path == "/") {
    described = Describe(AT_FDCWD, path, std::string());
  } else if (slash != std::string::npos && path.size() < PATH_MAX) {
    described = Describe(AT_FDCWD, path, path.substr(slash + 1));
  } else {
    std::string leaf;
    FdGuard parent{dir.OpenParent(path, leaf)};
    described = parent.fd >= 0 && Describe(parent.fd, leaf);
  }
  if (!described) {
    ReplaceError(MakePosixError(COMMON_LINE_TAG, Common::kErrFileRead, path.c_str()));
    return;
  }
  // The root has no last component. With an empty name the getters would take it for no entry at
  // all.
  if (native_.empty()) native_ = "/";
}

// Attributes the listing has already read are copied without a system call. Otherwise the entry is
// looked up through the listing's descriptor, so the listing must still be open here.
posix_dir::self_iterator::self_iterator(const posix_dir::iterator& entry) {
  if (entry.valid_) {
    CopyEntry(entry);
    return;
  }
  prefix_ = entry.prefix_;
  if (entry.native_.empty() || !Describe(entry.DirectoryFd(), entry.native_))
    ReplaceError(MakePosixError(COMMON_LINE_TAG, Common::kErrFileRead, (prefix_ + entry.native_).c_str()));
}

void posix_dir::self_iterator::Next() {
  if (!HasError()) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
}

i_dir::iterator* posix_dir::CreateIterator() {
  const int fd = OpenPath(path_, O_RDONLY | O_DIRECTORY, 0);
  DIR* stream = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!stream) {
    // Closing can change errno, so the reason of the failure is put back before RecordErrno reads
    // it. The descriptor is closed by hand only here: once fdopendir succeeds it belongs to the
    // stream.
    const int err = errno;
    if (fd >= 0) Common::SafeClose(fd);
    errno = err;
    RecordErrno(COMMON_LINE_TAG, Common::kErrFileOpen, path_);
    return nullptr;
  }
  iterator* it = new (std::nothrow) iterator(path_, stream);
  if (!it) {
    closedir(stream);
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
    return nullptr;
  }
  ReplaceError(Common::Error());
  return it;
}

// The iterator's error becomes the directory's, which also clears an older one on success. Callers
// get either a described entry, which they own, or null with the reason on the directory.
i_dir::iterator* posix_dir::DescribePath(const std::string& path) {
  std::unique_ptr<self_iterator> it(new (std::nothrow) self_iterator(*this, path));
  if (!it) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
    return nullptr;
  }
  ReplaceError(it->LastError());
  return HasError() ? nullptr : it.release();
}

i_dir::iterator* posix_dir::GetEntryIterator(const char16_t* name) {
  const std::string path = ChildPathByName(name);
  if (path.empty()) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  return DescribePath(path);
}

i_dir::iterator* posix_dir::GetEntryIteratorById(const file_identifier* id) {
  // The cast gives null for a null identifier as well as for one of another class, so both end in
  // the same error.
  const auto* own = dynamic_cast<const posix_identifier*>(id);
  if (!own || own->NativeName().empty()) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  // Joined plainly: the identity bytes name one entry of this directory.
  return DescribePath((path_.size() >= 2 ? path_ + '/' : path_) + own->NativeName());
}

// Prepares the answer of the next GetSelfIterator from an entry of the parent's listing. The old
// seed goes first, so a call that comes to nothing cannot leave an earlier entry's description
// behind.
void posix_dir::SeedFrom(const i_dir::iterator* entry) {
  seed_.reset();
  const auto* listed = dynamic_cast<const iterator*>(entry);
  if (!listed || listed->HasError()) return;
  std::unique_ptr<self_iterator> self(new (std::nothrow) self_iterator(*listed));
  // A failed description is left to the lookup of the whole path, which
  // reports it as it always did.
  if (self && !self->HasError()) seed_ = std::move(self);
}

i_dir::iterator* posix_dir::GetSelfIterator() {
  if (seed_) {
    ReplaceError(Common::Error());
    // The seed is handed out once and the caller owns it; a later call describes the path afresh.
    return seed_.release();
  }
  return DescribePath(path_);
}
