#pragma once
// Stand-in for the virtual file system's provider registry until that layer
// lands: providers registered under a URI prefix, each registration taken
// out again by the number it was given.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "component/diskmanager/disk_manager_ex.h"

namespace FileManagement {

class VfsProvider {
 public:
  virtual ~VfsProvider() = default;
};

// Browsing a volume of a disk-manager view goes through the mounter.
class VFSProviderDmx : public VfsProvider {
 public:
  explicit VFSProviderDmx(DiskManagementEx::DiskManagerMounter* mounter) noexcept : mounter_(mounter) {}
  DiskManagementEx::DiskManagerMounter* GetMounter() const noexcept { return mounter_; }

 private:
  DiskManagementEx::DiskManagerMounter* mounter_;
};

class VfsProviderRegistry {
 public:
  using Registration = uint64_t;

  static VfsProviderRegistry& Instance();

  // Several providers may share a prefix; each gets its own number (never 0).
  Registration Register(const std::string& prefix, const boost::shared_ptr<VfsProvider>& provider, uint32_t flags);
  // An unknown number changes nothing.
  void Unregister(Registration registration);
  size_t CountUnder(const std::string& prefix) const;

 private:
  struct Entry {
    std::string prefix;
    boost::shared_ptr<VfsProvider> provider;
    uint32_t flags;
  };
  mutable std::mutex mutex_;
  Registration next_ = 1;
  std::map<Registration, Entry> entries_;
};

}  // namespace FileManagement
