#pragma once
// The little of the local file tree the mock computer needs until the
// file-level copy code brings its directory layer: folders named by path,
// the scratch folder's making and removal, and a polling watch of one folder.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"

namespace Fdisk {
namespace Platform {

// 0x103809 "Failed to open the directory.", with the directory layer's
// error as its reason when there is one.
constexpr uint32_t kDirectoryOpenFailed = 0x103809;
[[noreturn]] void ThrowDirectoryOpenFailed(uint64_t lineTag, const Common::Error& reason = Common::Error());

class LocalDirectory {
 public:
  // An existing folder, the path joined to the working directory; null when
  // there is none.
  static std::shared_ptr<LocalDirectory> Open(const std::string& path);
  // "/tmp"; null when it cannot be opened.
  static std::shared_ptr<LocalDirectory> OpenTemp();

  const std::string& GetPath() const noexcept { return path_; }
  // A name beginning with "/" replaces the path; empty and "." components
  // are dropped and ".." removes the component before it.
  std::string Join(const std::string& name) const;

  std::shared_ptr<LocalDirectory> OpenDirectory(const std::string& name) const { return Open(Join(name)); }
  // mkdir and unlink of the joined path; failures carry the system reason.
  Common::Error CreateDirectory(const std::string& name) const;
  Common::Error DeleteFile(const std::string& name) const;
  // Deletes everything below the folder, depth first, and then the folder
  // itself unless `keepRoot`. Symbolic links are removed, never followed.
  Common::Error RemoveTree(bool keepRoot) const;
  // The entry's modification time in nanoseconds; 0 when there is none.
  uint64_t GetModificationTime(const std::string& name) const;

 private:
  explicit LocalDirectory(const std::string& path) : path_(path) {}

  std::string path_;
};

// What a watch hands its receiver: the watched folder, paused until the
// receiver asks for more.
class WatchedDirectory {
 public:
  virtual const std::string& GetPath() const = 0;
  virtual void ContinueWatching() = 0;

 protected:
  ~WatchedDirectory() = default;
};

class DirectoryWatchReceiver {
 public:
  // Called on the watch's own thread.
  virtual void OnDirectoryChanged(WatchedDirectory& directory) = 0;

 protected:
  ~DirectoryWatchReceiver() = default;
};

// Polls one folder: a change of any entry's name, size or modification
// time is delivered once, and the watch then pauses until the receiver
// continues it.
class DirectoryWatch : private WatchedDirectory {
 public:
  DirectoryWatch(const std::string& path, DirectoryWatchReceiver& receiver,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  // Stops the thread; waits for a delivery in progress unless it is the
  // delivery that destroys the watch.
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

 private:
  struct Stamp {
    int64_t seconds;
    int64_t nanoseconds;
    uint64_t size;
    uint64_t inode;
    bool operator==(const Stamp& other) const {
      return seconds == other.seconds && nanoseconds == other.nanoseconds && size == other.size &&
             inode == other.inode;
    }
  };
  using Snapshot = std::map<std::string, Stamp>;

  const std::string& GetPath() const override { return path_; }
  void ContinueWatching() override;
  Snapshot Take() const;
  void Run();

  std::string path_;
  DirectoryWatchReceiver& receiver_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool paused_ = false;
  Snapshot last_;
  std::thread thread_;
};

}  // namespace Platform
}  // namespace Fdisk
