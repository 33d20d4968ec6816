#pragma once
// The host's read-only entry into one VFS prefix: every request resolves a
// fresh VFS through the provider registry, hands it the host's credentials
// and gives it to the item it makes, which keeps it alive.
#include <boost/shared_ptr.hpp>
#include <string>

#include "vfs/addon/addon.h"

namespace FileManagement {
namespace Addon {

class VfsBrowserImpl : public VfsBrowser {
 public:
  VfsBrowserImpl(const std::u16string& prefix, const boost::shared_ptr<CredentialsSource>& credentials)
      : prefix_(prefix), credentials_(credentials) {}
  Common::Error GetRoot(boost::shared_ptr<BrowsableItem>& item) override;
  Common::Error GetItem(const std::u16string& uri, boost::shared_ptr<BrowsableItem>& item) override;
  Common::Error GetVfsPrefix(const std::u16string& uri, std::u16string& prefix) override;

  // Raises; 0x92001E when the registry answers no VFS.
  virtual boost::shared_ptr<VFS> OpenVfs(const std::u16string& prefix, const std::u16string& uri,
                                         const boost::shared_ptr<CredentialsSource>& credentials);

 private:
  Common::Error MakeItem(const std::u16string& uri, boost::shared_ptr<BrowsableItem>& item);

  std::u16string prefix_;
  boost::shared_ptr<CredentialsSource> credentials_;
};

// The local provider's browser: locations are not checked.
class VfsDefaultBrowserImpl : public VfsBrowserImpl {
 public:
  using VfsBrowserImpl::VfsBrowserImpl;
  boost::shared_ptr<VFS> OpenVfs(const std::u16string& prefix, const std::u16string& uri,
                                 const boost::shared_ptr<CredentialsSource>& credentials) override;
};

}  // namespace Addon
}  // namespace FileManagement
