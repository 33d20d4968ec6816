#include "vfs/addon/browser.h"

#include <memory>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "vfs/addon/items.h"
#include "vfs/provider_registry.h"

namespace FileManagement {
namespace Addon {

namespace {

constexpr uint32_t kErrNoVfs = 0x92001E;

boost::shared_ptr<VFS> Prepared(std::unique_ptr<VFS> opened, const std::u16string& uri,
                                const boost::shared_ptr<CredentialsSource>& credentials) {
  boost::shared_ptr<VFS> vfs(opened.release());
  if (!vfs) throw Common::Error(COMMON_LINE_TAG, kErrNoVfs);
  vfs->SetLoginCredentials(credentials->GetCredentials(uri));
  return vfs;
}

}  // namespace

boost::shared_ptr<VFS> VfsBrowserImpl::OpenVfs(const std::u16string& prefix, const std::u16string& uri,
                                               const boost::shared_ptr<CredentialsSource>& credentials) {
  return Prepared(FileManagement::OpenVfs(prefix, uri), uri, credentials);
}

boost::shared_ptr<VFS> VfsDefaultBrowserImpl::OpenVfs(const std::u16string& prefix, const std::u16string& uri,
                                                      const boost::shared_ptr<CredentialsSource>& credentials) {
  return Prepared(FileManagement::OpenVfsUnchecked(prefix, uri), uri, credentials);
}

Common::Error VfsBrowserImpl::MakeItem(const std::u16string& uri, boost::shared_ptr<BrowsableItem>& item) {
  try {
    boost::shared_ptr<VFS> vfs = OpenVfs(prefix_, uri, credentials_);
    std::unique_ptr<i_dir> root(vfs->OpenRoot());
    item.reset(new BrowsableItemImpl(vfs, root, credentials_));
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error VfsBrowserImpl::GetRoot(boost::shared_ptr<BrowsableItem>& item) { return MakeItem(prefix_, item); }

Common::Error VfsBrowserImpl::GetItem(const std::u16string& uri, boost::shared_ptr<BrowsableItem>& item) {
  return MakeItem(uri, item);
}

Common::Error VfsBrowserImpl::GetVfsPrefix(const std::u16string& uri, std::u16string& prefix) {
  try {
    const std::u16string answer = OpenVfs(prefix_, uri, credentials_)->GetPrefix();
    prefix = answer;
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

}  // namespace Addon
}  // namespace FileManagement
