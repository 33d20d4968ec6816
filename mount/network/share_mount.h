#pragma once
// What a mounted share is to the browse trees: a mount object that mounts
// on first use and is unmounted by its idle watcher about a second after
// its last user let go, and the directories inside it, which never reach
// above the mount point. The mount layer's own mountable and mounted
// directory take this place once the trees are joined.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "filecopy/posix/posix_dir.h"

namespace Network {

class ShareMountable {
 public:
  explicit ShareMountable(std::string mountPoint, std::string fsType);
  ShareMountable(const ShareMountable&) = delete;
  ShareMountable& operator=(const ShareMountable&) = delete;
  virtual ~ShareMountable();

  virtual bool Mount() = 0;
  virtual bool Unmount() = 0;
  virtual std::string GetMountPoint();
  virtual rio_dir* OpenParentDirectory() = 0;
  virtual i_dir::iterator* GetRootIterator() = 0;
  // 0 or more: the directories are no-cache ones and files get these open
  // flags; negative: they are not.
  virtual int32_t GetDirectIoFlags() { return -1; }
  // "DMNT" unmounts (busy while still mounted), "GFST" names the type.
  virtual void Control(void* request);

  // Mounted for the caller until Release; false with the error.
  bool Acquire(Common::Error& error);
  void Release();
  bool IsMounted();
  Common::Error TakeError();

 protected:
  void SetError(const Common::Error& e);
  // Stops the watcher and unmounts; derived classes call it first in their
  // destructor, while their Unmount still works.
  void Teardown();
  std::string mountPoint_;

 private:
  void Watch();
  void StopWatcher();

  std::string fsType_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool mounted_ = false;
  bool stopping_ = false;
  uint32_t users_ = 0;
  std::thread watcher_;
  std::mutex errorMutex_;
  Common::Error error_;
};

// "DMNT" and "GFST" requests: code, then (GFST) the type's text.
struct FileSystemTypeRequest {
  uint32_t code;
  char name[32];
};

// A directory inside a mounted share, shown under the display prefix.
class ShareDir : public posix_dir {
 public:
  ShareDir(const std::string& localPath, ShareMountable* mount, uint32_t driveType, const std::string& prefix);
  ~ShareDir() override;

  ShareMountable* Mountable() const noexcept { return mount_; }
  uint32_t GetDriveType() { return driveType_; }

  ri_file* OpenFile(const char16_t* name, bool noLock) override;
  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override;
  i_dir::iterator* CreateIterator() override;
  i_dir::iterator* GetEntryIterator(const char16_t* name) override;
  i_dir::iterator* GetSelfIterator() override;
  const char16_t* GetPath() override;
  void Control(void* request) override;
  rio_file* CreateFile(const char16_t* name, bool noLock, const void* attr) override;
  ro_file* OpenFileForWrite(const char16_t* name, bool noLock) override;

 protected:
  rio_dir* MakeChild(const std::string& path) override;
  bool EnsureMounted();

 private:
  bool AtMountPoint();

  ShareMountable* mount_;
  uint32_t driveType_;
  std::string prefix_;
  std::string root_;
  bool held_ = false;
  std::u16string shownPath_;
};

}  // namespace Network
