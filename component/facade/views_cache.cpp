#include "component/facade/views_cache.h"

#include <algorithm>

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
  const Zoapi::Symbol asked(record.ID);
  auto found = Find(asked);
  if (found != views_.end()) {
    Touch(found->second);
    return found->second.view;
  }
  if (!maker_) ThrowInvalidParameters(COMMON_LINE_TAG);
  boost::shared_ptr<Zoapi::View> made = maker_(record);
  if (!made) ThrowInvalidParameters(COMMON_LINE_TAG);
  Store(made);
  // The bound keeps the view just stored, so its entry is there.
  const Zoapi::Symbol own = made->GetId();
  if (!asked.IsNull() && asked != own) {
    aliases_[asked] = own;
    views_.find(own)->second.aliases.push_back(asked);
  }
  return made;
}

std::map<Zoapi::Symbol, ZoapiViewsCache::Entry>::iterator ZoapiViewsCache::Find(Zoapi::Symbol id) {
  const auto found = views_.find(id);
  if (found != views_.end()) return found;
  const auto alias = aliases_.find(id);
  return alias == aliases_.end() ? views_.end() : views_.find(alias->second);
}

void ZoapiViewsCache::Store(const boost::shared_ptr<Zoapi::View>& view) {
  if (!view) ThrowInvalidParameters(COMMON_LINE_TAG);
  const Zoapi::Symbol key = view->GetId();
  Common::MutexGuard guard(mutex_);
  auto found = views_.lower_bound(key);
  if (found == views_.end() || found->first != key) {
    recency_.push_front(key);
    found = views_.emplace_hint(found, key, Entry{boost::shared_ptr<Zoapi::View>(), recency_.begin(), {}});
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
  const Zoapi::Symbol key(id);
  auto found = views_.find(key);
  if (found == views_.end()) {
    const auto alias = aliases_.find(key);
    if (alias == aliases_.end()) return;
    std::vector<Zoapi::Symbol>& names = views_.find(alias->second)->second.aliases;
    names.erase(std::find(names.begin(), names.end(), key));
    aliases_.erase(alias);
    return;
  }
  for (const Zoapi::Symbol& alias : found->second.aliases) aliases_.erase(alias);
  recency_.erase(found->second.place);
  views_.erase(found);
}

size_t ZoapiViewsCache::Size() const {
  Common::MutexGuard guard(mutex_);
  return views_.size();
}

bool ZoapiViewsCache::Contains(const Common::Guid& id) const {
  Common::MutexGuard guard(mutex_);
  const Zoapi::Symbol key(id);
  return views_.count(key) != 0 || aliases_.count(key) != 0;
}

void ZoapiViewsCache::Touch(Entry& entry) { recency_.splice(recency_.begin(), recency_, entry.place); }

}  // namespace DiskManagementEx
