#include "component/facade/views_cache.h"

#include "api/view/executor.h"
#include "api/view/view.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "component/facade/facade_errors.h"
#include "component/facade/facade_utils.h"

namespace DiskManagementEx {

boost::shared_ptr<Zoapi::View> CreateViewFromScript(const View& record) {
  Common::Trace(kFacadeDebugLevel, kFacadeTraceComponent, 0, Common::Msg(Messages::kCreatingView));
  const boost::shared_ptr<Zoapi::Executor> executor = Zoapi::Executor::GetInstance();
  if (record.Script.empty()) return executor->CreateView(false);
  // The replay always answers the view before any command, so the list is
  // never empty.
  return executor->CreateViewsFromScript(record.Script).back();
}

ZoapiViewsCache::ZoapiViewsCache(size_t capacity) : ZoapiViewsCache(&CreateViewFromScript, capacity) {}

ZoapiViewsCache::ZoapiViewsCache(ViewMaker maker, size_t capacity)
    : maker_(std::move(maker)), capacity_(capacity == 0 ? 1 : capacity) {}

ZoapiViewsCache::~ZoapiViewsCache() = default;

boost::shared_ptr<Zoapi::View> ZoapiViewsCache::GetOrCreate(const View& record) {
  Common::MutexGuard guard(mutex_);
  auto found = views_.find(Zoapi::Symbol(record.ID));
  if (found != views_.end()) {
    Touch(found->second);
    return found->second.view;
  }
  if (!maker_) ThrowInvalidParameters(COMMON_LINE_TAG);
  boost::shared_ptr<Zoapi::View> made = maker_(record);
  if (!made) ThrowInvalidParameters(COMMON_LINE_TAG);
  Store(made);
  return made;
}

void ZoapiViewsCache::Store(const boost::shared_ptr<Zoapi::View>& view) {
  if (!view) ThrowInvalidParameters(COMMON_LINE_TAG);
  const Zoapi::Symbol key = view->GetId();
  Common::MutexGuard guard(mutex_);
  auto found = views_.lower_bound(key);
  if (found == views_.end() || found->first != key) {
    recency_.push_front(key);
    found = views_.emplace_hint(found, key, Entry{boost::shared_ptr<Zoapi::View>(), recency_.begin()});
  } else {
    Touch(found->second);
  }
  found->second.view = view;
  while (views_.size() > capacity_) {
    // A copy: expiry unlinks the list node the key lives in.
    const Zoapi::Symbol oldest = recency_.back();
    OnExpired(oldest);
  }
}

void ZoapiViewsCache::OnExpired(const Common::Guid& id) {
  Common::MutexGuard guard(mutex_);
  auto found = views_.find(Zoapi::Symbol(id));
  if (found == views_.end()) return;
  recency_.erase(found->second.place);
  views_.erase(found);
}

size_t ZoapiViewsCache::Size() const {
  Common::MutexGuard guard(mutex_);
  return views_.size();
}

bool ZoapiViewsCache::Contains(const Common::Guid& id) const {
  Common::MutexGuard guard(mutex_);
  return views_.count(Zoapi::Symbol(id)) != 0;
}

void ZoapiViewsCache::Touch(Entry& entry) { recency_.splice(recency_.begin(), recency_, entry.place); }

}  // namespace DiskManagementEx
