/*
 * Opens, changes and removes local folders, and watches one by polling. Folder objects hold a
 * normalized path, not a descriptor, so each operation resolves the path anew and reports failures
 * with the system's error number. The watch compares successive snapshots on its own thread; a
 * mutex guards its stop and pause flags, and is released while the folder is read or the receiver
 * is called.
 */
#include "engine/platform/local_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/shared_library.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace Platform {
namespace {

std::string WorkingDirectory() {
  // Read once per process: a later chdir does not change how relative paths are resolved. If the
  // directory cannot be determined, they start at the root.
  static const std::string cached = [] {
    std::vector<char> buffer(4096);
    if (getcwd(buffer.data(), buffer.size()) == nullptr) return std::string("/");
    return std::string(buffer.data());
  }();
  return cached;
}

Common::Error SystemFailure(uint64_t lineTag, uint32_t code, int errnoValue) {
  Common::Error error = Common::FileError(lineTag, code);
  error.SetSystemReasonAt(lineTag, errnoValue);
  return error;
}

// Depth first below `fd`; the descriptor is closed here.
int RemoveBelow(int fd) {
  // On success the stream owns the descriptor and closedir closes it. Only the failing branch
  // closes it by hand, saving errno first because close may change it.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    close(fd);
    return err;
  }
  int failure = 0;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only the first error is kept and the sweep goes on, so one stubborn entry does not stop
      // the others from being removed.
      if (failure == 0) failure = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (failure == 0) failure = errno;
        continue;
      }
      // The child must be emptied first, since AT_REMOVEDIR removes only empty directories. If
      // that failed, its error is already recorded and the resulting "not empty" does not replace
      // it.
      const int below = RemoveBelow(child);
      if (below != 0 && failure == 0) failure = below;
      if (unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0 && failure == 0) failure = errno;
    } else if (unlinkat(dirfd(dir), name.c_str(), 0) != 0 && failure == 0) {
      failure = errno;
    }
  }
  closedir(dir);
  return failure;
}

}  // namespace

void ThrowDirectoryOpenFailed(uint64_t lineTag, const Common::Error& reason) {
  constexpr uint32_t kDirectoryOpenFailedMessage = 2780;
  Fdisk::Error error(lineTag, kDirectoryOpenFailed, Common::Msg(kDirectoryOpenFailedMessage));
  if (reason.Failed()) error.SetReason(reason);
  throw error;
}

std::shared_ptr<LocalDirectory> LocalDirectory::Open(const std::string& path) {
  std::string joined = WorkingDirectory();
  Common::NormalizePath(joined, path.c_str());
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted here, whereas RemoveTree
  // refuses to open a path that is itself a link.
  if (stat(joined.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  return std::shared_ptr<LocalDirectory>(new LocalDirectory(joined));
}

std::shared_ptr<LocalDirectory> LocalDirectory::OpenTemp() { return Open("/tmp"); }

std::string LocalDirectory::Join(const std::string& name) const {
  std::string joined = path_;
  Common::NormalizePath(joined, name.c_str());
  return joined;
}

Common::Error LocalDirectory::CreateDirectory(const std::string& name) const {
  if (mkdir(Join(name).c_str(), 0700) != 0) return SystemFailure(COMMON_LINE_TAG, Common::kErrFileCreate, errno);
  return Common::Error();
}

Common::Error LocalDirectory::DeleteFile(const std::string& name) const {
  if (unlink(Join(name).c_str()) != 0) return SystemFailure(COMMON_LINE_TAG, Common::kErrFileDelete, errno);
  return Common::Error();
}

Common::Error LocalDirectory::RemoveTree(bool keepRoot) const {
  const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SystemFailure(COMMON_LINE_TAG, Common::kErrFileDelete, errno);
  // RemoveBelow takes over the descriptor, so it is not closed here on any path.
  const int below = RemoveBelow(fd);
  if (below != 0) return SystemFailure(COMMON_LINE_TAG, Common::kErrFileDelete, below);
  if (!keepRoot && rmdir(path_.c_str()) != 0) return SystemFailure(COMMON_LINE_TAG, Common::kErrFileDelete, errno);
  return Common::Error();
}

uint64_t LocalDirectory::GetModificationTime(const std::string& name) const {
  struct stat st {};
  if (stat(Join(name).c_str(), &st) != 0) return 0;
  // Seconds are widened before multiplying: 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

DirectoryWatch::DirectoryWatch(const std::string& path, DirectoryWatchReceiver& receiver,
                               std::chrono::milliseconds interval)
    : path_(path), receiver_(receiver), interval_(interval), last_(Take()) {
  // Started last, after the first snapshot is taken, so the thread finds every member ready and
  // changes from then on count.
  thread_ = std::thread([this] { Run(); });
}

DirectoryWatch::~DirectoryWatch() {
  {
    // Set under the mutex so that the flag cannot change between the thread's check and its wait,
    // which would lose the wake-up until the interval ends.
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

// Does not wake the thread: the next comparison comes when the current interval ends.
void DirectoryWatch::ContinueWatching() {
  std::lock_guard<std::mutex> guard(mutex_);
  paused_ = false;
}

DirectoryWatch::Snapshot DirectoryWatch::Take() const {
  Snapshot snapshot;
  DIR* dir = opendir(path_.c_str());
  // A folder that cannot be opened gives an empty snapshot, so its disappearance shows up as a
  // change.
  if (dir == nullptr) return snapshot;
  while (dirent* entry = readdir(dir)) {
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    snapshot[entry->d_name] = Stamp{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                                    static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
  }
  closedir(dir);
  return snapshot;
}

void DirectoryWatch::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
    if (stopping_) return;
    if (paused_) continue;
    lock.unlock();
    Snapshot now = Take();
    lock.lock();
    // The watch may have been stopped while the lock was released for the snapshot.
    if (stopping_) return;
    if (now == last_) continue;
    last_.swap(now);
    // Set before the delivery, so that a receiver calling ContinueWatching from within it is not
    // overruled afterwards. The new snapshot is already stored, so changes made during the pause
    // are found at the first poll after it.
    paused_ = true;
    lock.unlock();
    // Called without the lock, because ContinueWatching takes the same mutex and would otherwise
    // deadlock.
    receiver_.OnDirectoryChanged(*this);
    lock.lock();
  }
}

}  // namespace Platform
}  // namespace Fdisk
