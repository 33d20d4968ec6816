#pragma once
// The providers of the virtual file system by URI prefix ("avfs:/dmx"), and
// the interface through which the host opens a URI. A registration is taken
// out again by the number it was given, so a provider whose owner goes is
// never served after it.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "vfs/vfs.h"

namespace FileManagement {

class VfsProviderRegistry {
 public:
  using Registration = uint64_t;

  static VfsProviderRegistry& Instance();

  // Several providers may share a prefix; each gets its own number (never 0).
  Registration Register(const std::string& prefix, const boost::shared_ptr<VFSProvider>& provider, uint32_t flags);
  // An unknown number changes nothing.
  void Unregister(Registration registration);
  size_t CountUnder(const std::string& prefix) const;
  // The latest provider registered under the prefix; null when none.
  boost::shared_ptr<VFSProvider> Find(const std::string& prefix, uint32_t* flags = nullptr) const;

 private:
  struct Entry {
    std::string prefix;
    boost::shared_ptr<VFSProvider> provider;
    uint32_t flags;
  };
  mutable std::mutex mutex_;
  Registration next_ = 1;
  std::map<Registration, Entry> entries_;
};

// Registers in `registry`; the registry takes ownership of the provider.
VfsProviderRegistry::Registration RegisterVFSProvider(VfsProviderRegistry& registry, const std::string& prefix,
                                                      VFSProvider* provider, uint32_t flags);

// The VFS of a URI: the provider whose prefix is "avfs:" and the URI's path
// makes it from the URI's query. Throws what the provider throws; a URI no
// provider serves is 0x920040 naming it.
std::unique_ptr<VFS> CreateVfsForUri(const VfsProviderRegistry& registry, const std::u16string& uri);

// How the host opens a URI: the disk manager offers it in its interface map.
class VfsOpener {
 public:
  // The VFS of the URI, or the error that stopped it.
  virtual Common::Error OpenVfs(const std::u16string& uri, std::unique_ptr<VFS>& vfs) = 0;

 protected:
  ~VfsOpener() = default;
};

}  // namespace FileManagement
