/*
 * Turns the registered URI prefixes into provider objects and makes the VFS objects, browsers and
 * managers that hang from them. The choice between local and general variants is made once, during
 * enumeration; the provider then makes the matching Vfs, whose virtual factories make the matching
 * browser and manager. Prefix and credentials source are handed down along that chain.
 */
#include "vfs/addon/addon.h"

#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "vfs/addon/browser.h"
#include "vfs/addon/manager.h"
#include "vfs/local_providers.h"
#include "vfs/provider_registry.h"
#include "vfs/uri.h"

namespace FileManagement {
namespace Addon {

namespace {

// The local provider's variants: its Vfs opens any URI.
class DefaultVfsImpl : public VfsImpl {
 public:
  using VfsImpl::VfsImpl;
  bool CanOpen(const std::u16string&) override { return true; }

 protected:
  VfsBrowser* MakeBrowser() override { return new VfsDefaultBrowserImpl(Prefix(), Credentials()); }
  VfsManager* MakeManager() override { return new VfsDefaultManagerImpl(Prefix(), Credentials()); }
};

// Overriding this one step is enough to make everything below it local, since the Vfs made here
// brings its own browser and manager.
class DefaultVfsProviderImpl : public VfsProviderImpl {
 public:
  using VfsProviderImpl::VfsProviderImpl;
  Common::Error CreateVfs(const boost::shared_ptr<CredentialsSource>& credentials,
                          boost::shared_ptr<Vfs>& vfs) override {
    vfs.reset(new DefaultVfsImpl(Prefix(), credentials));
    return Common::Error();
  }
};

}  // namespace

VfsAddonImpl::VfsAddonImpl() { RegisterInterface<VfsAddon>(); }

void VfsAddonImpl::EnumerateProviders(VfsProviderSink& sink) {
  std::vector<std::u16string> prefixes;
  ListVfsProviderPrefixes(prefixes, true);
  for (const std::u16string& prefix : prefixes) {
    const uint32_t flags = GetVfsProviderFlags(URI(prefix));
    boost::shared_ptr<VfsProvider> provider;
    // The local mark is added to the registry's flags without replacing them: 0x1 becomes 0x3.
    if (IsLocalUri(prefix))
      provider.reset(new DefaultVfsProviderImpl(prefix, flags | kLocalProviderFlag));
    else
      provider.reset(new VfsProviderImpl(prefix, flags));
    sink.Add(provider);
  }
}

Common::Error VfsProviderImpl::CreateVfs(const boost::shared_ptr<CredentialsSource>& credentials,
                                         boost::shared_ptr<Vfs>& vfs) {
  vfs.reset(new VfsImpl(prefix_, credentials));
  return Common::Error();
}

// Shared by both variants; only MakeBrowser differs, and the shared pointer takes ownership of the
// raw object it answers.
Common::Error VfsImpl::CreateBrowser(boost::shared_ptr<VfsBrowser>& browser) {
  browser.reset(MakeBrowser());
  return Common::Error();
}

VfsBrowser* VfsImpl::MakeBrowser() { return new VfsBrowserImpl(prefix_, credentials_); }

Common::Error VfsImpl::CreateManager(boost::shared_ptr<VfsManager>& manager) {
  manager.reset(MakeManager());
  return Common::Error();
}

VfsManager* VfsImpl::MakeManager() { return new VfsManagerImpl(prefix_, credentials_); }

bool VfsImpl::CanOpen(const std::u16string& uri) {
  try {
    // The answer comes from really opening the URI, not from examining its text, so it can cost as
    // much as an open.
    return OpenVfs(prefix_, uri) != nullptr;
  } catch (const Common::Error&) {
    return false;
  }
}

}  // namespace Addon
}  // namespace FileManagement
