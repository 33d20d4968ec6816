#pragma once
// The providers of the virtual file system by URI prefix ("avfs:/local",
// "avfs:/dmx"): one provider a prefix, owned by the registry until it is
// replaced or removed, when it goes back to whoever replaced it. Every
// operation holds the registry's recursive lock through its provider calls,
// so a provider may use the registry itself.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "vfs/vfs.h"

namespace FileManagement {

class URI;

namespace VfsRegistryCodes {
constexpr uint32_t kSchemeNotSupported = 0x920014;
constexpr uint32_t kSchemeNotSupportedText = 3561;
}  // namespace VfsRegistryCodes

// Flag bit 0: the prefix is left out of listings that do not ask for all.
constexpr uint32_t kVfsProviderHidden = 1;

class VfsProviderRegistry {
 public:
  // The process's registry, holding the built-in providers from first use.
  static VfsProviderRegistry& Instance();
  VfsProviderRegistry() = default;
  ~VfsProviderRegistry();
  VfsProviderRegistry(const VfsProviderRegistry&) = delete;
  VfsProviderRegistry& operator=(const VfsProviderRegistry&) = delete;

  // Takes the provider (null removes the prefix) and answers the one it
  // replaces, or null. A prefix that is not "avfs:" and a name throws
  // 0x920014 (parameter "scheme"), the provider deleted.
  std::unique_ptr<VFSProvider> Register(const std::u16string& prefix, VFSProvider* provider, uint32_t flags);
  // As Register, but only while `current` is the provider of the prefix;
  // answers whether it was, the replaced provider deleted.
  bool ReplaceIfCurrent(const std::u16string& prefix, const VFSProvider* current, VFSProvider* provider,
                        uint32_t flags);
  // The VFS for a location inside the provider the URI's scheme and path
  // name. `checked` lets the provider refuse a location not its own.
  std::unique_ptr<VFS> Open(const std::u16string& providerUri, const std::u16string& location, bool checked);
  // 0 for a URI that names no provider; never throws.
  uint32_t GetFlags(const URI& uri);
  void ListPrefixes(std::vector<std::u16string>& prefixes, bool includeHidden);
  // Whether a provider is registered under exactly this prefix.
  bool Has(const std::u16string& prefix);

 private:
  struct Entry {
    std::unique_ptr<VFSProvider> provider;
    uint32_t flags = 0;
  };
  VFSProvider* FindLocked(const URI& uri, uint32_t* flags);

  Common::Mutex lock_;
  std::map<std::u16string, Entry> entries_;
};

// On the process's registry.
std::unique_ptr<VFSProvider> RegisterVfsProvider(const std::u16string& prefix, VFSProvider* provider,
                                                 uint32_t flags);
std::unique_ptr<VFS> OpenVfs(const std::u16string& providerUri, const std::u16string& location);
std::unique_ptr<VFS> OpenVfsUnchecked(const std::u16string& providerUri, const std::u16string& location);
uint32_t GetVfsProviderFlags(const URI& uri);
void ListVfsProviderPrefixes(std::vector<std::u16string>& prefixes, bool includeHidden);

// "avfs:/local" unless `esx_appliance` is set, and "avfs:/localos" hidden.
void RegisterBuiltinVfsProviders(VfsProviderRegistry& registry);

// The provider URI of a whole URI: its scheme and path ("avfs:/dmx" of
// "avfs:/dmx?viewID=..."); for other schemes the URI as written.
std::u16string ProviderUriOf(const std::u16string& uri);
// The provider of a share or device URI's scheme ("smb", "nfs", "ndas");
// empty for any other.
std::u16string NetworkProviderOf(const std::u16string& scheme);
// The VFS of a URI through the provider its scheme and path name, the
// location being the URI itself; a local path or "file" URI without host
// through "avfs:/localos"; a share or device URI through its provider.
std::unique_ptr<VFS> CreateVfsForUri(VfsProviderRegistry& registry, const std::u16string& uri);

// How the host opens a URI: the disk manager offers it in its interface map.
class VfsOpener {
 public:
  // The VFS of the URI, or the error that stopped it.
  virtual Common::Error OpenVfs(const std::u16string& uri, std::unique_ptr<VFS>& vfs) = 0;

 protected:
  ~VfsOpener() = default;
};

}  // namespace FileManagement
