#pragma once
// Browsable items: a share of a VFS, one directory of it and the host's
// credentials source. Before they use a network VFS they make sure the
// host may (a user name where one is needed).
#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "vfs/addon/addon.h"
#include "vfs/addon/item_properties.h"

namespace FileManagement {
namespace Addon {

class NotificationProxy;

// Asks the credentials only where the VFS needs them: checked empty first,
// then with what the source answers for the VFS's prefix, which is handed
// to the VFS. Raises 0x40014 when the user name is still missing.
void EnsureVfsAccess(VFS& vfs, CredentialsSource& credentials);

// What a listing asks of its VFS once for all the items it makes.
struct ListingFacts {
  // No "net" property: access needs no check.
  bool localVfs = false;
  NamedProperties vfsProperties;
};

class BrowsableItemImpl : public BrowsableItem {
 public:
  BrowsableItemImpl(const boost::shared_ptr<VFS>& vfs, std::unique_ptr<i_dir>& dir,
                    const boost::shared_ptr<CredentialsSource>& credentials);
  // With what a listing learnt of the VFS once for all its entries.
  BrowsableItemImpl(const boost::shared_ptr<VFS>& vfs, std::unique_ptr<i_dir>& dir,
                    const boost::shared_ptr<CredentialsSource>& credentials,
                    const std::shared_ptr<const ListingFacts>& facts);
  // The entry a listing of `listedIn` stands on, told from the listing's
  // own description: its directory is opened only for what needs it, or by
  // Detach before the listing moves on.
  BrowsableItemImpl(const boost::shared_ptr<VFS>& vfs, const boost::shared_ptr<CredentialsSource>& credentials,
                    const std::shared_ptr<const ListingFacts>& facts, i_dir& listedIn, i_dir::iterator& entry);
  // Opens the entry's own directory while the listing still stands on it;
  // a failure is kept and answered by every later call that needs it.
  void Detach();
  // Still told by its listing, with nothing of its own to drop: it may
  // stand for the listing's next entry (after Relist).
  bool Relistable() const { return entry_ && !proxy_; }
  void Relist() {
    cache_.clear();
    cached_ = false;
  }
  std::u16string GetUri() override;
  std::u16string GetDisplayName() override;
  std::u16string GetPath() override;
  Common::Error GetKind(uint32_t& kind) override;
  Common::Error GetProperties(PropertyMap& properties) override;
  Common::Error GetNamedProperties(const std::vector<std::string>& names, PropertyMap& properties) override;
  boost::shared_ptr<BrowsableItem> GetParent() override;
  Common::Error GetChild(const std::u16string& name, boost::shared_ptr<BrowsableItem>& child) override;
  Common::Error GetStatistics(uint64_t& totalSize, uint64_t& files, uint64_t& folders) override;
  Common::Error CreateEnumerator(std::unique_ptr<BrowsableItemEnumerator>& enumerator) override;
  // Items a listing of the host's tree made: their own directory is one of
  // the tree's, filtered as the listing was.
  bool ListsOwnEntries() override { return fromHostListing_; }
  Common::Error CreateOwnEnumerator(std::unique_ptr<BrowsableItemEnumerator>& enumerator) override;
  Common::Error EnableNotification(const boost::shared_ptr<BrowsableItemObserver>& observer) override;
  Common::Error DisableNotification() override;
  ~BrowsableItemImpl() override;

 private:
  void EnsureAccess() {
    if (!facts_ || !facts_->localVfs) EnsureVfsAccess(*vfs_, *credentials_);
  }
  // The item's own directory, opened now if it is still a listed entry.
  i_dir& OwnDir();

  boost::shared_ptr<VFS> vfs_;
  std::unique_ptr<i_dir> dir_;
  // While a listed entry: the listing's directory and entry (its own).
  i_dir* listedIn_ = nullptr;
  i_dir::iterator* entry_ = nullptr;
  // Why the entry's directory could not be opened.
  Common::Error detachFailure_;
  // The last names asked of the entries this item stood for.
  std::unique_ptr<EntryFillPlan> plan_;
  boost::shared_ptr<CredentialsSource> credentials_;
  PropertyMap cache_;
  bool cached_ = false;
  std::shared_ptr<const ListingFacts> facts_;
  bool fromHostListing_ = false;
  // Held by count: the watched tree may hold it a moment longer. Made at
  // the first watch: most items are never watched.
  NotificationProxy* proxy_ = nullptr;
};

}  // namespace Addon
}  // namespace FileManagement
