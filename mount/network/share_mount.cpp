/*
 * Mounts a share when a directory in it is first used and lets a watcher thread unmount it once
 * the user count is back at zero. ShareMountable guards the mounted flag, the count and the stop
 * flag with one mutex and holds it across the derived Mount and Unmount. Each ShareDir acquires
 * the mount at most once and releases it in its destructor, leaving the local file work to
 * posix_dir. Errors recorded in the mount object are moved to the directory that met them.
 */
#include "mount/network/share_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/text.h"
#include "filecopy/posix/posix_error.h"
#include "mount/network/browse_iterators.h"

namespace Network {

namespace {
constexpr uint32_t kErrBusy = 0x40010;
constexpr uint32_t kErrNotReady = 0x4000B;
}  // namespace

ShareMountable::ShareMountable(std::string mountPoint, std::string fsType)
    : mountPoint_(std::move(mountPoint)), fsType_(std::move(fsType)) {}

// Unmount is the derived class's, already gone here: a share its Teardown
// could not unmount stays mounted.
ShareMountable::~ShareMountable() { StopWatcher(); }

void ShareMountable::StopWatcher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  // Joined only after the lock is dropped, since Watch needs the mutex to wake and end. A second
  // call, from the destructor after Teardown, finds nothing to join.
  if (watcher_.joinable()) watcher_.join();
}

void ShareMountable::Teardown() {
  StopWatcher();
  std::lock_guard<std::mutex> lock(mutex_);
  if (mounted_ && Unmount()) mounted_ = false;
}

std::string ShareMountable::GetMountPoint() { return mountPoint_; }

// The error has a lock of its own: Mount and Unmount record theirs while
// the state's lock is held.
void ShareMountable::SetError(const Common::Error& e) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  error_ = e;
}

// Taking the error clears it, so it is reported once.
Common::Error ShareMountable::TakeError() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  Common::Error e = error_;
  error_ = Common::NoError;
  return e;
}

bool ShareMountable::IsMounted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mounted_;
}

bool ShareMountable::Acquire(Common::Error& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!mounted_) {
    // Mounted under the lock: two first users must not mount twice, nor
    // the watcher unmount in between.
    TakeError();
    const bool ok = Mount();
    if (!ok) {
      const Common::Error own = TakeError();
      // Used when Mount answered false without recording an error of its own.
      error = own.Failed() ? own : Common::Error(COMMON_LINE_TAG, kErrNotReady, u"The drive is not ready.");
      return false;
    }
    mounted_ = true;
    // The new thread blocks on the mutex until this call returns. By then users_ is 1, so it
    // cannot unmount the share before its first user has it.
    if (!watcher_.joinable()) watcher_ = std::thread([this] { Watch(); });
  }
  ++users_;
  return true;
}

void ShareMountable::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The count is unsigned: going below zero would wrap to a huge number and the share would never
  // look idle.
  if (users_ > 0) --users_;
}

void ShareMountable::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The wait gives up the mutex, so Acquire and Release can run meanwhile. Release does not wake
    // the watcher: a last user leaving 0.3 s into a wait sees the unmount about 0.7 s later. A
    // failed Unmount is tried again each round.
    wake_.wait_for(lock, std::chrono::seconds(1));
    if (stopping_) break;
    // One watcher for the object's life: it unmounts whenever nobody uses
    // the share, and a later use mounts it again.
    if (mounted_ && users_ == 0 && Unmount()) mounted_ = false;
  }
}

void ShareMountable::Control(void* request) {
  uint32_t code = 0;
  std::memcpy(&code, request, sizeof code);
  if (code == ControlCode('D', 'M', 'N', 'T')) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mounted_ && Unmount()) mounted_ = false;
    // A share that was not mounted to begin with counts as success and records no error.
    if (mounted_) SetError(Common::Error(COMMON_LINE_TAG, kErrBusy, u"The device is busy."));
    return;
  }
  if (code == ControlCode('G', 'F', 'S', 'T')) {
    auto* r = static_cast<FileSystemTypeRequest*>(request);
    // Cuts the type to 31 characters and a terminator, the size of the request's field.
    std::snprintf(r->name, sizeof r->name, "%s", fsType_.c_str());
    return;
  }
  SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
}

// Nothing is mounted yet. The mount object is not owned and has to outlive the directory.
ShareDir::ShareDir(const std::string& localPath, ShareMountable* mount, uint32_t driveType, const std::string& prefix)
    : posix_dir(localPath), mount_(mount), driveType_(driveType), prefix_(prefix), root_(mount->GetMountPoint()) {
  SetFloor(root_);
}

ShareDir::~ShareDir() {
  if (held_) mount_->Release();
}

bool ShareDir::EnsureMounted() {
  if (held_) return true;
  Common::Error e;
  held_ = mount_->Acquire(e);
  if (!held_) ReplaceError(e);
  return held_;
}

bool ShareDir::AtMountPoint() { return NativePath() == JoinBelow(root_, ""); }

// The child starts without a hold and acquires its own on first use, so it does not depend on this
// directory staying open.
rio_dir* ShareDir::MakeChild(const std::string& path) { return new ShareDir(path, mount_, driveType_, prefix_); }

ri_file* ShareDir::OpenFile(const char16_t* name, bool noLock) {
  return EnsureMounted() ? posix_dir::OpenFile(name, noLock) : nullptr;
}

rio_dir* ShareDir::OpenDirectory(const char16_t* name) {
  // Checked before EnsureMounted: leaving the share upwards needs no mount.
  if (name && std::u16string(name) == u".." && AtMountPoint()) {
    rio_dir* parent = mount_->OpenParentDirectory();
    if (!parent) ReplaceError(mount_->TakeError());
    return parent;
  }
  if (!EnsureMounted()) return nullptr;
  rio_dir* child = posix_dir::OpenDirectory(name);
  // Null for a failed open as well as for another kind of directory; both go back unchanged.
  auto* share = dynamic_cast<ShareDir*>(child);
  if (!share) return child;
  // The local tree opens lazily; a share path that is not there must fail
  // here, where the caller asked for it.
  struct stat st;
  const bool there = stat(share->NativePath().c_str(), &st) == 0;
  if (!there || !S_ISDIR(st.st_mode)) {
    // A successful stat sets no errno, so the reason is put there before the error is built. That
    // happens before the delete, because the path belongs to the child.
    if (there) errno = ENOTDIR;
    ReplaceError(MakePosixError(COMMON_LINE_TAG, Common::kErrFileOpen, share->NativePath().c_str()));
    delete child;
    return nullptr;
  }
  return child;
}

rio_dir* ShareDir::OpenDirectoryAt(const i_dir::iterator* entry) {
  return EnsureMounted() ? posix_dir::OpenDirectoryAt(entry) : nullptr;
}

i_dir::iterator* ShareDir::CreateIterator() { return EnsureMounted() ? posix_dir::CreateIterator() : nullptr; }

i_dir::iterator* ShareDir::GetEntryIterator(const char16_t* name) {
  return EnsureMounted() ? posix_dir::GetEntryIterator(name) : nullptr;
}

i_dir::iterator* ShareDir::GetSelfIterator() {
  if (AtMountPoint()) {
    i_dir::iterator* it = mount_->GetRootIterator();
    if (!it) ReplaceError(mount_->TakeError());
    return it;
  }
  return EnsureMounted() ? posix_dir::GetSelfIterator() : nullptr;
}

const char16_t* ShareDir::GetPath() {
  const std::string root = JoinBelow(root_, "");
  std::string inner = NativePath().size() > root.size() ? NativePath().substr(root.size()) : std::string();
  if (!inner.empty() && inner[0] == '/') inner.erase(0, 1);
  std::string shown = prefix_ + "/" + inner;
  if (shown.back() != '/') shown += "/";
  shownPath_ = Common::ToUtf16(shown);
  return shownPath_.c_str();
}

void ShareDir::Control(void* request) {
  uint32_t code = 0;
  std::memcpy(&code, request, sizeof code);
  if (code == ControlCode('N', 'C', 'D', 'R')) {
    if (mount_->GetDirectIoFlags() < 0) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return;
  }
  // These three requests go to the local directory, so the share must be mounted first; other
  // codes go to the mount object.
  if (code == ControlCode('S', 'T', 'M', 'E') || code == ControlCode('B', 'K', 'U', 'P') ||
      code == ControlCode('R', 'S', 'T', 'R')) {
    if (EnsureMounted()) posix_dir::Control(request);
    return;
  }
  mount_->Control(request);
  // The mount object is shared between directories, so its error is taken away here and kept in
  // the one that asked.
  const Common::Error e = mount_->TakeError();
  if (e.Failed()) ReplaceError(e);
}

rio_file* ShareDir::CreateFile(const char16_t* name, bool noLock, const void* attr) {
  return EnsureMounted() ? posix_dir::CreateFile(name, noLock, attr) : nullptr;
}

ro_file* ShareDir::OpenFileForWrite(const char16_t* name, bool noLock) {
  return EnsureMounted() ? posix_dir::OpenFileForWrite(name, noLock) : nullptr;
}

}  // namespace Network
