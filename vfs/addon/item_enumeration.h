#pragma once
// The entries of an item's directory as items, and the watch that hands the
// host a new item each time the tree reports a change.
#include <boost/shared_ptr.hpp>
#include <memory>

#include "common/file.h"
#include "common/mutex.h"
#include "vfs/addon/addon.h"

namespace FileManagement {
namespace Addon {

struct ListingFacts;
class BrowsableItemImpl;

class BrowsableItemEnumeratorImpl : public BrowsableItemEnumerator {
 public:
  // Holds a second object of `dir`.
  BrowsableItemEnumeratorImpl(const boost::shared_ptr<VFS>& vfs, i_dir& dir,
                              const boost::shared_ptr<CredentialsSource>& credentials);
  // With the facts a listing of the same VFS learnt (empty: asked again).
  BrowsableItemEnumeratorImpl(const boost::shared_ptr<VFS>& vfs, i_dir& dir,
                              const boost::shared_ptr<CredentialsSource>& credentials,
                              const std::shared_ptr<const ListingFacts>& facts);
  // An item still held opens its own directory first.
  ~BrowsableItemEnumeratorImpl() override;
  // Starts the listing: throws why the directory cannot be listed (a
  // share that does not mount); an empty directory is no error.
  void Start();
  bool MoveNext() override;
  // On a local tree the item is told by the listing's entry and opens its
  // directory only when asked for it; one item object serves entry after
  // entry while nobody else holds it (a weak reference is no hold). Until
  // the listing moves on, its item is asked on the listing's thread.
  boost::shared_ptr<BrowsableItem> GetCurrent() override;

 private:
  // Before the entry goes: an item someone still holds gets its own
  // directory; one nobody holds is kept for the next entry.
  void LeaveEntry();

  boost::shared_ptr<VFS> vfs_;
  std::unique_ptr<i_dir> dir_;
  std::unique_ptr<i_dir::iterator> entry_;
  // Start made the iterator: the first MoveNext stands on its entry.
  bool started_ = false;
  boost::shared_ptr<CredentialsSource> credentials_;
  // Asked of the VFS once, shared by the entries' items.
  std::shared_ptr<const ListingFacts> facts_;
  // The tree's entries describe themselves as their own directories would.
  bool lazy_ = false;
  boost::shared_ptr<BrowsableItemImpl> current_;
};

// The sink the watched tree calls. It lives on the heap with its own
// count: the tree holds a reference while it delivers, and the proxy holds
// nothing of its item, so an item may go while a notice is under way; once
// Stop returns no notice reaches the observer.
class NotificationProxy : public i_dir::notification {
 public:
  NotificationProxy(const boost::shared_ptr<VFS>& vfs, const boost::shared_ptr<CredentialsSource>& credentials)
      : vfs_(vfs), credentials_(credentials) {}
  void Watch(std::unique_ptr<i_dir> dir, const boost::shared_ptr<BrowsableItemObserver>& observer);
  bool IsWatching();
  // Raises the watched directory's error when withdrawing fails.
  Common::Error Stop();
  void OnChange(i_dir& changed) override;

 private:
  boost::shared_ptr<VFS> vfs_;
  boost::shared_ptr<CredentialsSource> credentials_;
  std::unique_ptr<i_dir> watched_;
  boost::shared_ptr<BrowsableItemObserver> observer_;
  Common::Mutex lock_;
};

}  // namespace Addon
}  // namespace FileManagement
