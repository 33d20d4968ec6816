#pragma once
// The views the disk manager has handed out, keyed by their identifiers, so
// that a routine finds the view of the host record it was given. A view the
// cache lacks (never cached, or dropped to keep the cache within its bound)
// is made anew from the record's script, and the record's "ID" then names
// the made view too: a record asked for again after its view was dropped
// finds the one made for it instead of replaying its script once more.
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "api/commands/symbol.h"
#include "common/guid.h"
#include "common/mutex.h"
#include "component/packets/view.h"

namespace Zoapi {
class View;
}

namespace DiskManagementEx {

template <class Key>
class ObjectStorage {
 public:
  // Told when an identifier expires.
  class ExpirationHandler {
   public:
    virtual ~ExpirationHandler() = default;
    virtual void OnExpired(const Key& id) = 0;
  };
};

// The view after the record's script replayed by the executor, or a fresh
// view of the machine on a new virtual stage when the script is empty.
boost::shared_ptr<Zoapi::View> CreateViewFromScript(const View& record);

class ZoapiViewsCache : public ObjectStorage<Common::Guid>::ExpirationHandler {
 public:
  // What the cache calls on a miss.
  using ViewMaker = std::function<boost::shared_ptr<Zoapi::View>(const View& record)>;

  static constexpr size_t kDefaultCapacity = 64;

  // A capacity of 0 is taken as 1: the view just stored always stays.
  explicit ZoapiViewsCache(size_t capacity = kDefaultCapacity);
  // With another maker than CreateViewFromScript.
  ZoapiViewsCache(ViewMaker maker, size_t capacity);
  ~ZoapiViewsCache() override;
  ZoapiViewsCache(const ZoapiViewsCache&) = delete;
  ZoapiViewsCache& operator=(const ZoapiViewsCache&) = delete;

  // The cached view of the record's "ID", else a view made from the record
  // and cached under that view's own identifier, with the record's "ID"
  // (when it has one) standing for it until the view leaves the cache. A
  // failed making leaves the cache as it was.
  boost::shared_ptr<Zoapi::View> GetOrCreate(const View& record);
  // Inserts or replaces the entry of the view's identifier; beyond the
  // capacity the least recently used entry expires.
  void Store(const boost::shared_ptr<Zoapi::View>& view);
  // Drops the entry, if any, with the identifiers standing for it; an
  // identifier that only stands for a view drops just itself.
  void OnExpired(const Common::Guid& id) override;

  // Views, not the identifiers standing for them.
  size_t Size() const;
  // A view's own identifier or one standing for it.
  bool Contains(const Common::Guid& id) const;
  size_t Capacity() const noexcept { return capacity_; }

 private:
  // Most recently used first.
  using Recency = std::list<Zoapi::Symbol>;
  struct Entry {
    boost::shared_ptr<Zoapi::View> view;
    Recency::iterator place;
    // The records' identifiers that name this view.
    std::vector<Zoapi::Symbol> aliases;
  };

  void Touch(Entry& entry);
  // The entry of a view's own identifier or of one standing for it.
  std::map<Zoapi::Symbol, Entry>::iterator Find(Zoapi::Symbol id);

  ViewMaker maker_;
  const size_t capacity_;
  std::map<Zoapi::Symbol, Entry> views_;
  // A record's identifier to the identifier of the view made for it.
  std::map<Zoapi::Symbol, Zoapi::Symbol> aliases_;
  Recency recency_;
  // Recursive: a miss stores the view it made with the lock held.
  mutable Common::Mutex mutex_;
};

}  // namespace DiskManagementEx
