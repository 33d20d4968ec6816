#pragma once
// The host's entry for changing files under one prefix. Each call resolves,
// checks and destroys its own VFS; only what it hands out stays open.
#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "vfs/addon/addon.h"

namespace FileManagement {
namespace Addon {

class VfsManagerImpl : public VfsManager {
 public:
  VfsManagerImpl(const std::u16string& prefix, const boost::shared_ptr<CredentialsSource>& credentials)
      : prefix_(prefix), credentials_(credentials) {}
  Common::Error OpenFolder(const std::u16string& path, boost::shared_ptr<Folder>& folder) override;
  Common::Error OpenFile(const std::u16string& path, boost::shared_ptr<File>& file) override;
  Common::Error CreateFolder(const std::u16string& parent, const std::u16string& name,
                             boost::shared_ptr<Folder>& folder) override;
  Common::Error CreateFile(const std::u16string& path, boost::shared_ptr<File>& file) override;
  Common::Error Delete(const std::u16string& path, bool recursive) override;

  // Raises; 0x92001E when the registry answers no VFS, the access check's
  // error when the credentials do not reach it.
  virtual std::unique_ptr<VFS> OpenVfs(const std::u16string& prefix, const std::u16string& path,
                                       const LoginCredentials& credentials);

 protected:
  std::unique_ptr<VFS> Attach(std::unique_ptr<VFS> vfs, const LoginCredentials& credentials);

 private:
  std::unique_ptr<VFS> Resolve(const std::u16string& path);

  std::u16string prefix_;
  boost::shared_ptr<CredentialsSource> credentials_;
};

// The local provider's manager: locations are not checked.
class VfsDefaultManagerImpl : public VfsManagerImpl {
 public:
  using VfsManagerImpl::VfsManagerImpl;
  std::unique_ptr<VFS> OpenVfs(const std::u16string& prefix, const std::u16string& path,
                               const LoginCredentials& credentials) override;
};

}  // namespace Addon
}  // namespace FileManagement
