#include "vfs/addon/item_enumeration.h"

#include "vfs/addon/items.h"
#include "vfs/filtered_views.h"
#include "vfs/network_access.h"

namespace FileManagement {
namespace Addon {

namespace {

// A host directory below any views: its listed entries say what their
// directories' own descriptions would.
bool ListsHostTree(i_dir& dir) {
  i_dir* at = &dir;
  while (auto* view = dynamic_cast<FilteredDir*>(at)) at = view->GetDelegate();
  return at && at->IsHostFileSystem();
}

}  // namespace

BrowsableItemEnumeratorImpl::BrowsableItemEnumeratorImpl(const boost::shared_ptr<VFS>& vfs, i_dir& dir,
                                                         const boost::shared_ptr<CredentialsSource>& credentials)
    : BrowsableItemEnumeratorImpl(vfs, dir, credentials, nullptr) {}

BrowsableItemEnumeratorImpl::BrowsableItemEnumeratorImpl(const boost::shared_ptr<VFS>& vfs, i_dir& dir,
                                                         const boost::shared_ptr<CredentialsSource>& credentials,
                                                         const std::shared_ptr<const ListingFacts>& facts)
    : vfs_(vfs), dir_(dir.OpenDirectory(u".")), credentials_(credentials), facts_(facts) {
  if (!vfs_) return;
  if (!facts_) {
    std::shared_ptr<ListingFacts> made(new ListingFacts);
    made->localVfs = !IsNetworkVfs(*vfs_);
    made->vfsProperties = VfsPropertiesOf(*vfs_);
    facts_ = made;
  }
  lazy_ = dir_ && ListsHostTree(*dir_);
}

BrowsableItemEnumeratorImpl::~BrowsableItemEnumeratorImpl() { LeaveEntry(); }

void BrowsableItemEnumeratorImpl::LeaveEntry() {
  if (!current_) return;
  if (current_.use_count() > 1) {
    current_->Detach();
    current_.reset();
  } else if (!current_->Relistable()) {
    current_.reset();
  }
}

void BrowsableItemEnumeratorImpl::Start() {
  if (!dir_ || entry_) return;
  entry_.reset(dir_->CreateIterator());
  if (!entry_) {
    const Common::Error why = dir_->TakeError();
    if (why.Failed() && why.Code() != Common::kErrFileEnd) throw why;
    return;
  }
  const Common::Error why = entry_->LastError();
  if (why.Failed() && why.Code() != Common::kErrFileEnd) {
    entry_.reset();
    throw why;
  }
  started_ = true;
}

bool BrowsableItemEnumeratorImpl::MoveNext() {
  if (!dir_) return false;
  LeaveEntry();
  if (started_) {
    started_ = false;
  } else if (!entry_) {
    entry_.reset(dir_->CreateIterator());
    if (!entry_) return false;
  } else {
    entry_->Next();
  }
  return entry_->LastError().Code() == 0;
}

boost::shared_ptr<BrowsableItem> BrowsableItemEnumeratorImpl::GetCurrent() {
  if (!entry_ || started_) return nullptr;
  if (lazy_ && facts_) {
    // The entry at the end of the listing, or one it could not read, is
    // no item.
    if (entry_->LastError().Code() != 0) return nullptr;
    const bool held = current_ && current_.use_count() > 1;
    // Asked again while the last answer is held: an item of its own.
    if (!held) {
      if (current_ && current_->Relistable())
        current_->Relist();
      else
        current_.reset(new BrowsableItemImpl(vfs_, credentials_, facts_, *dir_, *entry_));
      return current_;
    }
  }
  try {
    std::unique_ptr<i_dir> opened(dir_->OpenDirectoryAt(entry_.get()));
    CheckOpened(*dir_, opened.get());
    return boost::shared_ptr<BrowsableItem>(new BrowsableItemImpl(vfs_, opened, credentials_, facts_));
  } catch (const Common::Error&) {
    return nullptr;
  }
}

void NotificationProxy::Watch(std::unique_ptr<i_dir> dir, const boost::shared_ptr<BrowsableItemObserver>& observer) {
  Common::MutexGuard hold(lock_);
  if (dir.get() != watched_.get()) watched_ = std::move(dir);
  observer_ = observer;
  // A tree without change notices records "not supported" and never tells.
  watched_->EnableNotification(this);
  (void)watched_->TakeError();
}

bool NotificationProxy::IsWatching() {
  Common::MutexGuard hold(lock_);
  return watched_ != nullptr;
}

Common::Error NotificationProxy::Stop() {
  Common::MutexGuard hold(lock_);
  if (watched_) {
    watched_->EnableNotification(nullptr);
    ThrowPendingError(watched_.get());
  }
  observer_.reset();
  return Common::Error();
}

void NotificationProxy::OnChange(i_dir& changed) {
  Common::MutexGuard hold(lock_);
  if (!observer_) return;
  std::unique_ptr<i_dir> again(changed.OpenDirectory(u"."));
  if (again) {
    boost::shared_ptr<BrowsableItem> item(new BrowsableItemImpl(vfs_, again, credentials_));
    // The observer may stop the watch from here: the lock is recursive.
    boost::shared_ptr<BrowsableItemObserver> observer = observer_;
    observer->OnChanged(item);
  }
  changed.RearmNotification();
}

}  // namespace Addon
}  // namespace FileManagement
