// The SMB network as a VFS: the whole network, one workgroup, or a host,
// share or folder below the network directory of the local file tree. The
// URIs it answers are lower case, with '/' for every '\'.
#include <memory>
#include <utility>

#include "common/line_tag.h"
#include "common/probes.h"
#include "common/text.h"
#include "common/trace.h"
#include "vfs/filtered_views.h"
#include "vfs/local_providers.h"
#include "vfs/network/share_vfs.h"
#include "vfs/provider_registry.h"
#include "vfs/uri.h"
#include "vfs/vfs.h"

namespace FileManagement {

namespace {

constexpr int32_t kTraceLevel = 1;
constexpr uint32_t kKindWorkgroup = 140;
constexpr uint32_t kKindHost = 141;
constexpr uint32_t kKindShare = 142;
constexpr uint32_t kKindNetworkRoot = 146;
constexpr uint32_t kKindContainer = 137;
constexpr uint32_t kDriveShare = 132;
constexpr uint32_t kErrNetworkDisconnected = 0x40015;

ri_dir* OpenSmbNetworkRoot() {
  ri_dir* root = OpenSmbNetworkDirectory();
  ThrowPendingError(root);
  return root;
}

// The drive tree gives its network root the kind listings hide (139);
// this VFS shows that root, whose own kind is the network root's.
uint32_t NetworkKind(uint32_t kind) { return kind == kKindHiddenByFilter ? kKindNetworkRoot : kind; }

uint32_t KindOf(i_dir::iterator* self) { return self ? NetworkKind(self->GetFileType()) : kKindContainer; }

// A self iterator of the network root: the inner one, its kind the network
// root's. Not filtered, as a self iterator is no listing.
class NetworkRootSelf : public IteratorDelegate {
 public:
  explicit NetworkRootSelf(i_dir::iterator* inner) : IteratorDelegate(inner) {
    if (inner->HasError()) ReplaceError(inner->TakeError());
  }
  uint32_t GetFileType() override { return Relay(NetworkKind(GetDelegate()->GetFileType())); }
};

class SmbDirDecoratorBase : public RootDir<FilteredDir> {
 public:
  SmbDirDecoratorBase(i_dir* delegate, bool root) : RootDir<FilteredDir>(delegate), root_(root) {
    if (delegate && delegate->HasError()) ReplaceError(delegate->TakeError());
  }
  ri_dir* WrapDirectory(ri_dir* inner) override;
  ri_dir* CreateTop() override;
  bool IsDetached() override { return root_; }
  bool IsAtTop() override { return IsDetached(); }
  i_dir::iterator* GetSelfIterator() override;

 private:
  bool root_;
};

i_dir::iterator* SmbDirDecoratorBase::GetSelfIterator() {
  i_dir* delegate = GetDelegate();
  if (!delegate) return RootDir<FilteredDir>::GetSelfIterator();
  i_dir::iterator* inner = Relay(delegate->GetSelfIterator());
  if (!inner) return nullptr;
  if (inner->HasError() || inner->GetFileType() != kKindHiddenByFilter) return WrapIterator(inner);
  return new NetworkRootSelf(inner);
}

class SmbRootDirDecorator : public SmbDirDecoratorBase {
 public:
  SmbRootDirDecorator() : SmbDirDecoratorBase(OpenSmbNetworkRoot(), true) {}
};

class SmbDirDecorator : public SmbDirDecoratorBase {
 public:
  explicit SmbDirDecorator(i_dir* delegate) : SmbDirDecoratorBase(delegate, false) {}

  bool IsAtTop() override {
    SmbRootDirDecorator top;
    std::unique_ptr<i_dir::iterator> theirs(top.GetSelfIterator());
    i_dir* delegate = GetDelegate();
    std::unique_ptr<i_dir::iterator> mine(delegate ? delegate->GetSelfIterator() : nullptr);
    return KindOf(theirs.get()) == KindOf(mine.get());
  }

  uint32_t GetFileType() override {
    if (!self_) self_.reset(GetSelfIterator());
    if (!self_) return kKindContainer;
    const uint32_t kind = self_->GetFileType();
    if (kind == kKindShare) return kDriveShare;
    if (kind == kKindWorkgroup || kind == kKindHost || kind == kKindContainer) return kKindContainer;
    i_dir* delegate = GetDelegate();
    return delegate ? delegate->GetFileType() : kKindContainer;
  }

 private:
  std::unique_ptr<i_dir::iterator> self_;
};

ri_dir* SmbDirDecoratorBase::WrapDirectory(ri_dir* inner) { return new SmbDirDecorator(inner); }
ri_dir* SmbDirDecoratorBase::CreateTop() { return new SmbRootDirDecorator; }

std::u16string MakeWorkgroupUri(i_dir::iterator& entry) {
  URI network(u"avfs:/smb");
  URI group(u"smb:/");
  group.SetFragment(entry.GetName());
  network.SetQuery(group.ToString());
  return network.ToString();
}

class SmbVFSImpl : public VFSDelegateTempl<DefaultVFSDelegateTraits> {
 public:
  SmbVFSImpl(std::unique_ptr<VFS> inner, const std::u16string& workgroup, bool wholeNetwork)
      : VFSDelegateTempl<DefaultVFSDelegateTraits>(std::move(inner)), workgroup_(workgroup), whole_(wholeNetwork) {}

  i_dir* OpenRoot() override {
    if (!root_) {
      std::unique_ptr<i_dir> made;
      if (!workgroup_.empty()) {
        SmbRootDirDecorator top;
        std::unique_ptr<ri_dir> group(top.OpenDirectory(workgroup_.c_str()));
        CheckOpened(top, group.get());
        made = std::move(group);
      } else if (whole_) {
        made.reset(new SmbRootDirDecorator);
      } else {
        made.reset(new SmbDirDecorator(Inner().OpenRoot()));
      }
      root_ = std::move(made);
    }
    std::unique_ptr<i_dir> opened(root_->OpenDirectory(u"."));
    CheckOpened(*root_, opened.get());
    return opened.release();
  }

  std::u16string GetUri(i_dir::iterator* entry) override {
    const uint32_t kind = entry->GetFileType();
    if (kind == kKindWorkgroup) {
      const char16_t* name = entry->GetName();
      if (!name || !*name) {
        Common::Error error = Common::FileError(COMMON_LINE_TAG, kErrNetworkDisconnected);
        Common::TraceError(kTraceLevel, error);
        throw error;
      }
      return MakeWorkgroupUri(*entry);
    }
    if (!workgroup_.empty()) {
      std::unique_ptr<i_dir> root(OpenRoot());
      std::unique_ptr<i_dir> opened(root->OpenDirectoryAt(entry));
      CheckOpened(*root, opened.get());
      return MakeUri(opened.get());
    }
    if (kind < EntryKinds::kDirectory) return MakeEntryUri(GetPrefix(), *entry);
    std::unique_ptr<i_dir> root(OpenRoot());
    std::unique_ptr<i_dir> opened(root->OpenDirectoryAt(entry));
    if (opened) return Inner().MakeUri(opened.get());
    return MakeEntryUri(GetPrefix(), *entry);
  }

  std::u16string MakeUri(i_dir* dir) override {
    std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
    if (self) {
      const uint32_t kind = self->GetFileType();
      if (kind == kKindWorkgroup) return MakeWorkgroupUri(*self);
      if (kind == kKindNetworkRoot) return u"avfs:/smb";
    }
    return Inner().MakeUri(dir);
  }

  void FillProperties(PropertyList& properties) override {
    properties.Insert(u"net", u"");
    properties.Insert(u"browsable", u"");
  }

  ~SmbVFSImpl() override {
    // The cached root may reach the inner VFS's tree.
    root_.reset();
  }

 private:
  std::u16string workgroup_;
  bool whole_;
  std::unique_ptr<i_dir> root_;
};

class VFSProviderSmb : public VFSProvider {
 public:
  VFS* CreateVFS(const std::u16string& startPath) override {
    std::u16string path = startPath;
    if (path.size() >= 4) {
      URI given(path);
      if (given.GetScheme() == u"smb" && !given.GetHost().empty() && !Common::IsMediaForLinux()) {
        path.erase(0, 4);
        for (char16_t& c : path)
          if (c == u'/') c = u'\\';
      }
    }
    std::unique_ptr<VFS> inner = MakeSimpleVFS2(u"avfs:/smb", std::unique_ptr<i_dir>(OpenSmbNetworkRoot()), path);
    std::u16string workgroup;
    if (!path.empty()) {
      URI place(path);
      if (place.GetScheme() == u"avfs" && place.GetPath() == u"/smb") place = URI(place.GetQuery());
      if (place.GetScheme() == u"smb" && place.GetPath() == u"/" && !place.GetFragment().empty())
        workgroup = place.GetFragment();
    }
    std::unique_ptr<VFS> impl(new SmbVFSImpl(std::move(inner), workgroup, path.empty() || path == u"smb:/"));
    return new VFSDelegateTempl<NormalizedVFSDelegateTraits>(std::move(impl));
  }

  VFS* CreateVFSWith(const std::u16string& text) override {
    URI given(text);
    const bool accepted = given.GetScheme() == u"smb" || (given.GetScheme() == u"file" && !given.GetHost().empty());
    if (!accepted) RefuseVfsLocation(text);
    std::unique_ptr<i_dir> root(OpenSmbNetworkRoot());
    const char16_t s = root->GetSeparator();
    root.reset();
    std::u16string start;
    if (!Common::IsMediaForLinux()) {
      start = std::u16string(2, s) + given.GetHost() + given.GetPath();
    } else {
      std::u16string path = given.GetPath();
      if (!Common::ToLower(path)) path = given.GetPath();
      for (char16_t& c : path)
        if (c == u'\\') c = u'/';
      start = u"smb:" + std::u16string(2, s) + given.GetHost() + path;
      if (start.back() != s) start += s;
    }
    return CreateVFS(start);
  }
};

}  // namespace

void RegisterSmbVfsProvider(VfsProviderRegistry& registry) {
  (void)registry.Register(u"avfs:/smb", new VFSProviderSmb, 0);
}

}  // namespace FileManagement
