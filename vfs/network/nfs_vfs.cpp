// The NFS exports as a VFS, on the boot media only: the NFS entry of the
// browse tree's network, its URIs passed through as they are; credentials
// play no part.
#include <memory>
#include <utility>

#include "common/probes.h"
#include "vfs/filtered_views.h"
#include "vfs/local_providers.h"
#include "vfs/network/share_vfs.h"
#include "vfs/provider_registry.h"
#include "vfs/uri.h"
#include "vfs/vfs.h"

namespace FileManagement {

namespace {

ri_dir* OpenNfsNetworkRoot() {
  ri_dir* root = OpenNfsNetworkDirectory();
  ThrowPendingError(root);
  return root;
}

// The kind the NFS network root's own entry has, found once per process
// (again after a failure).
uint32_t NfsRootKind() {
  static const uint32_t kind = [] {
    std::unique_ptr<ri_dir> root(OpenNfsNetworkRoot());
    std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
    ThrowPendingError(self.get());
    return self->GetFileType();
  }();
  return kind;
}

class NfsDirDecorator : public RootDir<FilteredDir> {
 public:
  explicit NfsDirDecorator(i_dir* delegate) : RootDir<FilteredDir>(delegate) {
    if (delegate && delegate->HasError()) ReplaceError(delegate->TakeError());
  }
  ri_dir* WrapDirectory(ri_dir* inner) override { return new NfsDirDecorator(inner); }
  ri_dir* CreateTop() override { return new NfsDirDecorator(OpenNfsNetworkRoot()); }
  bool IsAtTop() override { return IsDetached(); }
  bool IsDetached() override {
    const uint32_t rootKind = NfsRootKind();
    i_dir* delegate = GetDelegate();
    std::unique_ptr<i_dir::iterator> self(delegate ? delegate->GetSelfIterator() : nullptr);
    if (!self) return false;
    return self->GetFileType() == rootKind;
  }
};

class NfsVFSDecorator : public VFS {
 public:
  explicit NfsVFSDecorator(std::unique_ptr<VFS> inner) : inner_(std::move(inner)) {}
  std::u16string GetPrefix() override { return inner_->GetPrefix(); }
  void SetLoginCredentials(const LoginCredentials&) override {}
  i_dir* OpenRoot() override { return new NfsDirDecorator(inner_->OpenRoot()); }
  ro_file* Open(bool existing) override { return inner_->Open(existing); }
  std::u16string GetUri(i_dir::iterator* entry) override { return inner_->GetUri(entry); }
  std::u16string MakeUri(i_dir* dir) override { return inner_->MakeUri(dir); }
  void FillProperties(PropertyList& properties) override {
    properties.Insert(u"net", u"");
    properties.Insert(u"browsable", u"");
  }

 private:
  std::unique_ptr<VFS> inner_;
};

class VFSProviderNFS : public VFSProvider {
 public:
  VFS* CreateVFS(const std::u16string& startPath) override {
    return new NfsVFSDecorator(
        MakeSimpleVFS2(u"avfs:/nfs", std::unique_ptr<i_dir>(OpenNfsNetworkRoot()), startPath));
  }
  VFS* CreateVFSWith(const std::u16string& text) override {
    if (URI(text).GetScheme() != u"nfs") RefuseVfsLocation(text);
    return CreateVFS(text);
  }
};

}  // namespace

void RegisterNfsVfsProvider(VfsProviderRegistry& registry) {
  if (Common::IsMediaForLinux()) (void)registry.Register(u"avfs:/nfs", new VFSProviderNFS, 0);
}

}  // namespace FileManagement
