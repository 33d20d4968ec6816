#include "vfs/addon/items.h"

#include "common/file.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "common/trace.h"
#include "vfs/addon/item_enumeration.h"
#include "vfs/addon/item_properties.h"
#include "vfs/network_access.h"
#include "vfs/statistics.h"

namespace FileManagement {
namespace Addon {

namespace {

constexpr int32_t kTraceLevel = 1;
constexpr uint32_t kErrWatchedOnce = 0x920032;

std::unique_ptr<i_dir::iterator> SelfOf(i_dir& dir) {
  std::unique_ptr<i_dir::iterator> self(dir.GetSelfIterator());
  CheckOpened(dir, self.get());
  return self;
}

}  // namespace

void EnsureVfsAccess(VFS& vfs, CredentialsSource& credentials) {
  if (!CheckNetworkAccess(vfs, LoginCredentials()).Failed()) return;
  const std::u16string prefix = vfs.GetPrefix();
  const Common::Error checked = CheckNetworkAccess(vfs, credentials.GetCredentials(prefix));
  if (checked.Failed()) throw checked;
  vfs.SetLoginCredentials(credentials.GetCredentials(prefix));
}

BrowsableItemImpl::BrowsableItemImpl(const boost::shared_ptr<VFS>& vfs, std::unique_ptr<i_dir>& dir,
                                     const boost::shared_ptr<CredentialsSource>& credentials)
    : vfs_(vfs), dir_(std::move(dir)), credentials_(credentials) {}

BrowsableItemImpl::BrowsableItemImpl(const boost::shared_ptr<VFS>& vfs, std::unique_ptr<i_dir>& dir,
                                     const boost::shared_ptr<CredentialsSource>& credentials,
                                     const std::shared_ptr<const ListingFacts>& facts)
    : vfs_(vfs), dir_(std::move(dir)), credentials_(credentials), facts_(facts) {}

BrowsableItemImpl::BrowsableItemImpl(const boost::shared_ptr<VFS>& vfs,
                                     const boost::shared_ptr<CredentialsSource>& credentials,
                                     const std::shared_ptr<const ListingFacts>& facts, i_dir& listedIn,
                                     i_dir::iterator& entry)
    : vfs_(vfs),
      listedIn_(&listedIn),
      entry_(&entry),
      credentials_(credentials),
      facts_(facts),
      fromHostListing_(true) {}

void BrowsableItemImpl::Detach() {
  if (!entry_) return;
  i_dir& parent = *listedIn_;
  i_dir::iterator& entry = *entry_;
  listedIn_ = nullptr;
  entry_ = nullptr;
  try {
    std::unique_ptr<i_dir> opened(parent.OpenDirectoryAt(&entry));
    CheckOpened(parent, opened.get());
    dir_ = std::move(opened);
  } catch (const Common::Error& error) {
    detachFailure_ = error;
  }
}

i_dir& BrowsableItemImpl::OwnDir() {
  Detach();
  if (!dir_) throw detachFailure_.Failed() ? detachFailure_ : Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  return *dir_;
}

BrowsableItemImpl::~BrowsableItemImpl() {
  if (!proxy_) return;
  try {
    (void)proxy_->Stop();
  } catch (const Common::Error&) {
    // Going regardless: no notice reaches the observer any more.
  }
  proxy_->Release();
}

Common::Error BrowsableItemImpl::CreateEnumerator(std::unique_ptr<BrowsableItemEnumerator>& enumerator) {
  try {
    EnsureAccess();
    std::unique_ptr<i_dir> root(vfs_->OpenRoot());
    std::unique_ptr<BrowsableItemEnumeratorImpl> made(new BrowsableItemEnumeratorImpl(vfs_, *root, credentials_));
    made->Start();
    enumerator = std::move(made);
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error BrowsableItemImpl::CreateOwnEnumerator(std::unique_ptr<BrowsableItemEnumerator>& enumerator) {
  if (!fromHostListing_) return BrowsableItem::CreateOwnEnumerator(enumerator);
  try {
    EnsureAccess();
    // The VFS is the listing's: what it told of itself holds here too.
    std::unique_ptr<BrowsableItemEnumeratorImpl> made(
        new BrowsableItemEnumeratorImpl(vfs_, OwnDir(), credentials_, facts_));
    made->Start();
    enumerator = std::move(made);
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error BrowsableItemImpl::EnableNotification(const boost::shared_ptr<BrowsableItemObserver>& observer) {
  try {
    if (proxy_ && proxy_->IsWatching()) throw Common::Error(COMMON_LINE_TAG, kErrWatchedOnce);
    EnsureAccess();
    std::unique_ptr<i_dir> root(vfs_->OpenRoot());
    ThrowPendingError(root.get());
    if (!proxy_) proxy_ = new NotificationProxy(vfs_, credentials_);
    proxy_->Watch(std::move(root), observer);
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error BrowsableItemImpl::DisableNotification() { return proxy_ ? proxy_->Stop() : Common::Error(); }

std::u16string BrowsableItemImpl::GetUri() {
  if (entry_) {
    try {
      OwnDir();
    } catch (const Common::Error&) {
      // As a directory object that names nothing answers.
    }
  }
  return vfs_->MakeUri(dir_.get());
}

std::u16string BrowsableItemImpl::GetDisplayName() {
  try {
    EnsureAccess();
    std::unique_ptr<i_dir::iterator> self = SelfOf(OwnDir());
    const char16_t* name = self->GetDisplayName();
    return name ? name : u"";
  } catch (const Common::Error&) {
    return u"";
  }
}

std::u16string BrowsableItemImpl::GetPath() {
  try {
    i_dir& own = OwnDir();
    const char16_t* raw = own.GetPath();
    if (!raw || !*raw) return u"";
    std::u16string path(raw);
    std::unique_ptr<i_dir::iterator> self = SelfOf(own);
    if (!EntryKinds::IsDirectory(self->GetFileType()) && own.IsSeparator(path.back())) path.pop_back();
    return path;
  } catch (const Common::Error&) {
    return u"";
  }
}

Common::Error BrowsableItemImpl::GetKind(uint32_t& kind) {
  try {
    EnsureAccess();
    if (entry_) {
      // The listing's description: a kind its directory read tells without
      // a look at the entry itself.
      kind = entry_->GetFileType();
      const Common::Error failed = entry_->TakeError();
      if (failed.Failed()) throw failed;
      return Common::Error();
    }
    kind = SelfOf(OwnDir())->GetFileType();
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error BrowsableItemImpl::GetProperties(PropertyMap& properties) {
  try {
    if (!cached_) {
      EnsureAccess();
      FillItemProperties(*vfs_, OwnDir(), cache_, facts_ ? &facts_->vfsProperties : nullptr);
      cached_ = true;
    }
    if (&properties != &cache_) properties = cache_;
    return Common::Error();
  } catch (const Common::Error& error) {
    Common::TraceError(kTraceLevel, error);
    return error;
  }
}

Common::Error BrowsableItemImpl::GetNamedProperties(const std::vector<std::string>& names, PropertyMap& properties) {
  if (cached_) return BrowsableItem::GetNamedProperties(names, properties);
  try {
    EnsureAccess();
    if (entry_ && facts_) {
      if (!plan_ || !plan_->Fits(names)) plan_.reset(new EntryFillPlan(names, facts_->vfsProperties));
      const uint32_t kind = entry_->GetFileType();
      if (!entry_->HasError() && !plan_->NeedsOwnDirectory(kind)) {
        plan_->Fill(*entry_, listedIn_->GetSeparator(), properties);
        return Common::Error();
      }
      // The listing's entry keeps no error: it goes on to the next.
      const Common::Error failed = entry_->TakeError();
      if (failed.Failed()) {
        properties.clear();
        throw failed;
      }
    }
    FillItemProperties(*vfs_, OwnDir(), properties, facts_ ? &facts_->vfsProperties : nullptr, &names);
    return Common::Error();
  } catch (const Common::Error& error) {
    Common::TraceError(kTraceLevel, error);
    return error;
  }
}

boost::shared_ptr<BrowsableItem> BrowsableItemImpl::GetParent() {
  try {
    EnsureAccess();
    i_dir& own = OwnDir();
    std::unique_ptr<i_dir> up(own.OpenDirectory(u".."));
    if (!up) return nullptr;
    const uint32_t code = up->LastError().Code();
    if (code != 0 && code != Common::kErrFileEnd) return nullptr;
    // The top's ".." is the top again.
    if (up->CompareLocation(&own) == 0) return nullptr;
    return boost::shared_ptr<BrowsableItem>(new BrowsableItemImpl(vfs_, up, credentials_));
  } catch (const Common::Error& error) {
    Common::TraceError(kTraceLevel, error);
    return nullptr;
  }
}

Common::Error BrowsableItemImpl::GetChild(const std::u16string& name, boost::shared_ptr<BrowsableItem>& child) {
  try {
    EnsureAccess();
    i_dir& own = OwnDir();
    std::unique_ptr<i_dir::iterator> entry(own.GetEntryIterator(name.c_str()));
    CheckOpened(own, entry.get());
    std::unique_ptr<i_dir> opened(own.OpenDirectoryAt(entry.get()));
    CheckOpened(own, opened.get());
    child.reset(new BrowsableItemImpl(vfs_, opened, credentials_));
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error BrowsableItemImpl::GetStatistics(uint64_t& totalSize, uint64_t& files, uint64_t& folders) {
  try {
    DirectoryStatisticCollector collector;
    EnsureAccess();
    {
      std::unique_ptr<i_dir> root(vfs_->OpenRoot());
      WalkDirectoryTree(root.get(), collector);
    }
    totalSize = collector.GetTotalSize();
    files = collector.GetFilesNumber();
    folders = collector.GetFoldersNumber();
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

}  // namespace Addon
}  // namespace FileManagement
