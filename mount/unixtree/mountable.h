#pragma once
// Something mounted on a local directory only while it is used: the first
// use mounts it, and a watcher thread unmounts it at the first full second
// after the last use has ended. Directories, files and iterators over the
// mounted tree hold it through MountedObject.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/file.h"

namespace UnixTree {

// The clock the idle watcher reads its deadlines from, nanoseconds of the
// time of day. Tests install their own and move it on; null restores the
// system clock.
using IdleClock = int64_t (*)();
void SetIdleClock(IdleClock clock);

// Control request "GFST": the file-system name follows the code as UTF-16.
struct FileSystemNameRequest {
  uint32_t code;
  char16_t name[64];
};

class Mountable : public virtual file_object {
 public:
  explicit Mountable(bool makeMountDirectory);
  ~Mountable() override;

  virtual bool Mount() = 0;
  // Detaches the mount directory; nothing mounted there counts as done.
  virtual bool Unmount();
  virtual bool PreUnmount() { return false; }
  virtual bool MediaChanged() { return false; }
  virtual void OnUnused() {}
  virtual void GetSpace(uint64_t& total, uint64_t& free, uint64_t& available);
  void Control(void* request) override;
  virtual std::string GetMountDirectory() const;
  virtual i_dir* OpenParent() = 0;
  virtual i_dir::iterator* GetParentIterator() = 0;
  virtual int32_t GetDirectIoFlags() { return -1; }

  bool Acquire();
  void Release();
  // Stops the watcher, unmounts, removes the mount directory.
  void Shutdown();
  void AddObject() noexcept { objects_.fetch_add(1); }
  void ReleaseObject();

  bool IsMounted();
  int32_t UseCount() const noexcept { return uses_.load(); }

 protected:
  void SetMountDirectory(const std::string& directory);
  // mkdtemp of a fresh "/tmp/mnt_XXXXXX"; false leaves the field as it was.
  bool MakeMountDirectory();

 private:
  static void* IdleWatcher(void* self);
  bool EnsureMounted();
  void JoinFinishedWatcher();

  pthread_t watcher_{};
  bool hasWatcher_ = false;
  bool watcherFinished_ = false;
  bool stopWatcher_ = false;
  int64_t releasedAt_ = 0;
  pthread_mutex_t lock_;
  pthread_cond_t wakeUp_;
  mutable std::mutex directoryLock_;
  std::string mountDirectory_;
  std::string fileSystemName_;
  bool mounted_ = false;
  uint64_t total_ = 0, free_ = 0, available_ = 0;
  std::atomic<int32_t> uses_{0};
  std::atomic<int32_t> objects_{0};
};

class MountedObject : public virtual file_object {
 public:
  MountedObject(Mountable* mountable, bool acquire);
  ~MountedObject() override;
  Mountable* GetMountable() const noexcept { return mountable_; }
  bool Acquired() const noexcept { return acquired_; }

 private:
  Mountable* mountable_;
  bool acquired_ = false;
};

// The name of a statfs file-system magic number; "" for an unknown one.
const char* StatfsTypeName(int32_t magic);

}  // namespace UnixTree
