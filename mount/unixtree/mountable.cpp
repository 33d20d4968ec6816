#include "mount/unixtree/mountable.h"

#include <errno.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/line_tag.h"
#include "mount/linux/kernel_calls.h"
#include "mount/unixtree/tree_errors.h"

namespace UnixTree {

namespace {

constexpr int64_t kSecond = 1000000000;

std::atomic<IdleClock> g_clock{nullptr};

int64_t SystemNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

int64_t Now() {
  const IdleClock clock = g_clock.load();
  return clock ? clock() : SystemNow();
}

timespec AsTimespec(int64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / kSecond);
  ts.tv_nsec = static_cast<long>(ns % kSecond);
  return ts;
}

struct TypeName {
  uint32_t magic;
  const char* name;
};

const TypeName kTypeNames[] = {
    {0x2F, "qnx4fs"},       {0x1373, "devfs"},     {0x137D, "ext2"},        {0x137F, "minix"},
    {0x138F, "minix"},      {0x2468, "minix"},     {0x2478, "minix"},       {0x4244, "hfs"},
    {0x4D44, "vfat"},       {0x517B, "smbfs"},     {0x564C, "ncpfs"},       {0x6969, "nfs"},
    {0x7275, "romfs"},      {0x72B6, "jffs2"},     {0x9660, "isofs"},       {0x9FA0, "procfs"},
    {0x9FA1, "openprom"},   {0x9FA2, "usbfs"},     {0xADF5, "adfs"},        {0xADFF, "affs"},
    {0xEF51, "ext2"},       {0xEF53, "ext2"},      {0x11954, "ufs"},        {0x414A53, "efs"},
    {0x1021994, "tmpfs"},   {0x12FD16D, "xiafs"},  {0x12FF7B4, "xenix"},    {0x12FF7B5, "sysvfs"},
    {0x12FF7B6, "sysvfs"},  {0x12FF7B7, "coh"},    {0x15013346, "udf"},     {0x1BADFACE, "bfs"},
    {0x28CD3D45, "cramfs"}, {0x3153464A, "jfs"},   {0x42465331, "befs"},    {0x52654973, "reiserfs"},
    {0x5346544E, "ntfs"},   {0x58465342, "xfs"},   {0x73757245, "coda"},    {0x958458F6, "hugetlbfs"},
    {0xA501FCF5, "vxfs"},   {0xF995E849, "hpfs"},  {0xFF534D42, "cifs"},
};

}  // namespace

void SetIdleClock(IdleClock clock) { g_clock.store(clock); }

const char* StatfsTypeName(int32_t magic) {
  for (const TypeName& t : kTypeNames)
    if (static_cast<int32_t>(t.magic) == magic) return t.name;
  return "";
}

Mountable::Mountable(bool makeMountDirectory) {
  pthread_mutex_init(&lock_, nullptr);
  pthread_cond_init(&wakeUp_, nullptr);
  if (makeMountDirectory) MakeMountDirectory();
}

Mountable::~Mountable() {
  Shutdown();
  pthread_cond_destroy(&wakeUp_);
  pthread_mutex_destroy(&lock_);
}

bool Mountable::MakeMountDirectory() {
  char pattern[] = "/tmp/mnt_XXXXXX";
  if (!mkdtemp(pattern)) return false;
  SetMountDirectory(pattern);
  return true;
}

void Mountable::SetMountDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> guard(directoryLock_);
  mountDirectory_ = directory;
}

std::string Mountable::GetMountDirectory() const {
  std::lock_guard<std::mutex> guard(directoryLock_);
  return mountDirectory_;
}

bool Mountable::IsMounted() {
  pthread_mutex_lock(&lock_);
  const bool mounted = mounted_;
  pthread_mutex_unlock(&lock_);
  return mounted;
}

bool Mountable::Unmount() {
  const std::string directory = Mountable::GetMountDirectory();
  if (directory.empty()) return true;
  if (Mount::Kernel().umount2(directory.c_str(), MNT_DETACH) == 0) return true;
  return errno == ENOENT || errno == EINVAL;
}

bool Mountable::EnsureMounted() {
  for (;;) {
    if (!mounted_) {
      mounted_ = Mount();
      if (!mounted_ && !HasError()) SetError(UnixTreeErrors::Make(COMMON_LINE_TAG, UnixTreeErrors::kErrNotReady));
      return mounted_;
    }
    if (!MediaChanged()) return true;
    const bool unmounted = Unmount();
    mounted_ = !unmounted;
    if (!unmounted) return false;
  }
}

bool Mountable::Acquire() {
  pthread_mutex_lock(&lock_);
  const bool ok = EnsureMounted();
  if (ok) {
    uses_.fetch_add(1);
    struct statfs64 st;
    const std::string directory = Mountable::GetMountDirectory();
    if (mounted_ && statfs64(directory.c_str(), &st) == 0) {
      const int64_t block = static_cast<int32_t>(st.f_bsize);
      total_ = static_cast<uint64_t>(block) * st.f_blocks;
      free_ = static_cast<uint64_t>(block) * st.f_bfree;
      available_ = static_cast<uint64_t>(block) * st.f_bavail;
      if (fileSystemName_.empty()) {
        fileSystemName_ = StatfsTypeName(static_cast<int32_t>(st.f_type));
        for (char& c : fileSystemName_) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      }
    } else {
      total_ = free_ = available_ = 0;
    }
  }
  pthread_mutex_unlock(&lock_);
  return ok;
}

void Mountable::JoinFinishedWatcher() {
  if (watcherFinished_ && hasWatcher_) {
    pthread_join(watcher_, nullptr);
    watcherFinished_ = false;
    hasWatcher_ = false;
  }
}

void Mountable::Release() {
  pthread_mutex_lock(&lock_);
  const int32_t left = uses_.fetch_sub(1) - 1;
  JoinFinishedWatcher();
  if (left == 0 && mounted_ && !hasWatcher_) {
    stopWatcher_ = false;
    releasedAt_ = Now();
    // When no thread can be had the mount stays until a later release.
    if (pthread_create(&watcher_, nullptr, &Mountable::IdleWatcher, this) == 0) hasWatcher_ = true;
  }
  pthread_mutex_unlock(&lock_);
}

void* Mountable::IdleWatcher(void* self) {
  Mountable& m = *static_cast<Mountable*>(self);
  pthread_mutex_lock(&m.lock_);
  // The first tick follows the release that started the watcher, however
  // late the thread gets to run.
  int64_t from = m.releasedAt_;
  for (;; from = Now()) {
    const int64_t deadline = (from / kSecond + 1) * kSecond;
    bool stopped = false;
    for (;;) {
      if (m.stopWatcher_) {
        stopped = true;
        break;
      }
      if (Now() >= deadline) break;
      // A test clock moves on its own; look at it again soon.
      const timespec until = AsTimespec(g_clock.load() ? SystemNow() + kSecond / 200 : deadline);
      pthread_cond_timedwait(&m.wakeUp_, &m.lock_, &until);
    }
    if (stopped || !m.mounted_) break;
    if (m.uses_.load() != 0) continue;
    if (m.Unmount()) {
      m.mounted_ = false;
      break;
    }
  }
  m.watcherFinished_ = true;
  pthread_mutex_unlock(&m.lock_);
  return nullptr;
}

void Mountable::Shutdown() {
  pthread_mutex_lock(&lock_);
  if (hasWatcher_) {
    stopWatcher_ = true;
    pthread_cond_broadcast(&wakeUp_);
    const pthread_t watcher = watcher_;
    pthread_mutex_unlock(&lock_);
    pthread_join(watcher, nullptr);
    pthread_mutex_lock(&lock_);
    hasWatcher_ = false;
    watcherFinished_ = false;
    stopWatcher_ = false;
  }
  // Under the lock, so that no acquisition mounts again in between.
  if (mounted_) {
    mounted_ = false;
    Unmount();
  }
  pthread_mutex_unlock(&lock_);
  const std::string directory = GetMountDirectory();
  if (!directory.empty()) rmdir(directory.c_str());
}

void Mountable::GetSpace(uint64_t& total, uint64_t& free, uint64_t& available) {
  if (!Acquire()) {
    total = free = available = 0;
    return;
  }
  pthread_mutex_lock(&lock_);
  total = total_;
  free = free_;
  available = available_;
  pthread_mutex_unlock(&lock_);
  Release();
}

void Mountable::Control(void* request) {
  if (!request) return;
  uint32_t code;
  memcpy(&code, request, sizeof code);
  if (code == ControlCode('D', 'M', 'N', 'T')) {
    // The watcher and acquisitions are held off while the device is detached.
    pthread_mutex_lock(&lock_);
    PreUnmount();
    const bool ok = Unmount();
    if (ok) mounted_ = false;
    pthread_mutex_unlock(&lock_);
    if (ok) ReplaceError(Common::NoError);
    else ReplaceError(UnixTreeErrors::Make(COMMON_LINE_TAG, UnixTreeErrors::kErrDeviceBusy));
    return;
  }
  if (code == ControlCode('G', 'F', 'S', 'T')) {
    pthread_mutex_lock(&lock_);
    const std::string name = fileSystemName_;
    pthread_mutex_unlock(&lock_);
    uint8_t* out = static_cast<uint8_t*>(request) + 4;
    for (size_t i = 0; i <= name.size(); ++i) {
      const char16_t unit = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
      memcpy(out + 2 * i, &unit, 2);
    }
    return;
  }
  ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
}

void Mountable::ReleaseObject() {
  if (objects_.fetch_sub(1) == 1) OnUnused();
}

MountedObject::MountedObject(Mountable* mountable, bool acquire) : mountable_(mountable) {
  if (acquire) acquired_ = mountable_->Acquire();
  mountable_->AddObject();
}

MountedObject::~MountedObject() {
  if (acquired_) mountable_->Release();
  mountable_->ReleaseObject();
}

}  // namespace UnixTree
