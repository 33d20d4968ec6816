#pragma once
// The "avfs:/dmx" provider: browses a volume of one of the disk manager's
// views. Its argument names the view and the volume by GUID, the names
// shown for the volume's root and a path inside it; the disk manager mounts
// the volume and every URI of the answered VFS is again a dmx URI. A mount
// that fails still answers a VFS, one that throws the failure.
#include <boost/shared_ptr.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/file.h"
#include "common/guid.h"
#include "vfs/filtered_views.h"
#include "vfs/provider_registry.h"
#include "vfs/vfs.h"

namespace DiskManagementEx {
class DiskManagerMounter;
}

namespace FileManagement {

constexpr const char* kDmxPrefix = "avfs:/dmx";

// What a dmx argument names.
struct DmxItems {
  Common::Guid view;
  Common::Guid volume;
  std::u16string zpath;
  std::u16string fileName;
  std::u16string displayName;
};

// "avfs:/dmx" with the items as its query (an empty zpath left out).
std::u16string WriteDmxUri(const std::u16string& viewId, const std::u16string& volumeId,
                           const std::u16string& fileName, const std::u16string& displayName,
                           const std::u16string& zpath);

// Keeps the dmx VFSs of one thread at a time alive: a thread waits while
// another thread's live, the thread that holds it takes it again at once,
// and a hold may end on any thread (a VFS is often released by another
// thread than the one that made it, which a mutex's own unlock refuses).
class DmxLock {
 public:
  void Acquire();
  void Release();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::thread::id owner_;
  uint32_t holds_ = 0;
};

// One hold of the provider's lock, released when the last sharer goes.
using DmxHold = std::shared_ptr<void>;
DmxHold HoldDmxLock(DmxLock& lock);

class VFSProviderDmx : public VFSProvider {
 public:
  // The mounter is not owned: its owner clears the slot before it goes, so a
  // provider kept longer (replaced, then put back) reaches no dead mounter.
  using MounterSlot = std::shared_ptr<std::atomic<DiskManagementEx::DiskManagerMounter*>>;
  explicit VFSProviderDmx(DiskManagementEx::DiskManagerMounter* mounter)
      : mounter_(std::make_shared<std::atomic<DiskManagementEx::DiskManagerMounter*>>(mounter)) {}
  // Throws 0x920040 when the view or the volume is not a GUID; any later
  // failure comes back as a VFS that throws it.
  VFS* CreateVFS(const std::u16string& argument) override;
  VFS* CreateVFSWith(const std::u16string& argument) override { return CreateVFS(argument); }

  DiskManagementEx::DiskManagerMounter* GetMounter() const noexcept { return mounter_->load(); }
  const MounterSlot& GetMounterSlot() const noexcept { return mounter_; }
  // Held by every live dmx VFS of the provider: one thread's at a time.
  DmxLock& GetLock() noexcept { return lock_; }

 private:
  MounterSlot mounter_;
  DmxLock lock_;
};

// Registers a provider for the mounter under "avfs:/dmx" with flag 1 and
// answers the provider it replaced; `made` is the new one.
std::unique_ptr<VFSProvider> RegisterDmxProvider(VfsProviderRegistry& registry,
                                                 DiskManagementEx::DiskManagerMounter* mounter, VFSProviderDmx** made);

// The mounted root of the view's volume; throws 0x920042 (uri = zpath) with
// the mounter's error, or 0x920041 without a mounter, as its reason.
boost::shared_ptr<rio_dir> MountViewVolume(VFSProviderDmx& provider, const Common::Guid& view,
                                           const Common::Guid& volume, const std::u16string& zpath);

class DmxLocalImpl : public VFSDelegateTempl<DefaultVFSDelegateTraits> {
 public:
  DmxLocalImpl(std::unique_ptr<VFS> inner, boost::shared_ptr<rio_dir> mounted, const std::u16string& viewId,
               const std::u16string& volumeId, const std::u16string& fileName, const std::u16string& displayName,
               bool windowsPaths, DmxHold hold);
  ~DmxLocalImpl() override;

  std::u16string GetPrefix() override;
  std::u16string GetUri(i_dir::iterator* entry) override;
  std::u16string MakeUri(i_dir* dir) override;
  void FillProperties(PropertyList& properties) override;
  bool UsesWindowsPaths() const noexcept { return windowsPaths_; }

 private:
  std::u16string FromInner(const std::u16string& innerUri) const;

  boost::shared_ptr<rio_dir> mounted_;
  std::u16string viewId_, volumeId_, fileName_, displayName_;
  bool windowsPaths_;
  DmxHold hold_;
};

// Answers every request with the error it was made with.
class FailedVFS : public VFS {
 public:
  FailedVFS(const std::u16string& prefix, const Common::Error& error) : prefix_(prefix), error_(error) {}
  std::u16string GetPrefix() override { return prefix_; }
  void SetLoginCredentials(const LoginCredentials&) override { throw error_; }
  i_dir* OpenRoot() override { throw error_; }
  ro_file* Open(bool) override { throw error_; }
  std::u16string GetUri(i_dir::iterator*) override { throw error_; }
  std::u16string MakeUri(i_dir*) override { throw error_; }
  void FillProperties(PropertyList&) override {}
  const Common::Error& GetError() const noexcept { return error_; }

 private:
  std::u16string prefix_;
  Common::Error error_;
};

// A directory of the mounted volume: paths relative to the mount root, the
// volume's root entry shown under the URI's names.
class FileSystemMountDir : public RootDir<FilteredDir> {
 public:
  FileSystemMountDir(ri_dir* inner, const std::u16string& mountRoot, const std::u16string& fileName,
                     const std::u16string& displayName);
  const char16_t* GetPath() override { return relativePath_.c_str(); }
  i_dir::iterator* WrapIterator(i_dir::iterator* inner) override;
  ri_dir* WrapDirectory(ri_dir* inner) override;
  bool IsAtTop() override;

 private:
  std::u16string relativePath_, mountRoot_, fileName_, displayName_;
};

class FileSystemMountIterator : public FilteredIterator {
 public:
  FileSystemMountIterator(i_dir::iterator* inner, const std::u16string& fileName, const std::u16string& displayName)
      : FilteredIterator(inner), fileName_(fileName), displayName_(displayName) {}
  const char16_t* GetName() override;
  const char16_t* GetDisplayName() override;

 private:
  bool IsVolumeRoot();
  std::u16string fileName_, displayName_;
};

}  // namespace FileManagement
