#include "api/view/executor.h"

#include "api/commands/main_observer.h"

namespace Zoapi {

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

// An empty value takes the entry out.
template <class Map, class Key, class Value>
void Register(Map& map, const Key& key, const Value& value) {
  if (value)
    map[key] = value;
  else
    map.erase(key);
}
}  // namespace

boost::shared_ptr<Executor> Executor::GetInstance() {
  static const boost::shared_ptr<Executor> instance(new Executor());
  return instance;
}

std::shared_ptr<Fdisk::ForeignComputerReader> Executor::FindForeignComputerReader(const Common::Guid& id) const {
  Guard guard(mutex_);
  const auto found = foreignReaders_.find(Symbol(id));
  return found == foreignReaders_.end() ? nullptr : found->second;
}

BackupImageReader* Executor::FindBackupImageReader(uint32_t id) const {
  Guard guard(mutex_);
  const auto found = archiveReaders_.find(id);
  return found == archiveReaders_.end() ? nullptr : found->second;
}

BackupImageBuilder* Executor::FindBackupImageBuilder(uint32_t id) const {
  Guard guard(mutex_);
  const auto found = archiveBuilders_.find(id);
  return found == archiveBuilders_.end() ? nullptr : found->second;
}

void Executor::SetForeignComputerReader(const Common::Guid& id,
                                        const std::shared_ptr<Fdisk::ForeignComputerReader>& reader) {
  Guard guard(mutex_);
  Register(foreignReaders_, Symbol(id), reader);
}

void Executor::SetBackupImageReader(uint32_t id, BackupImageReader* reader) {
  Guard guard(mutex_);
  Register(archiveReaders_, id, reader);
}

void Executor::SetBackupImageBuilder(uint32_t id, BackupImageBuilder* builder) {
  Guard guard(mutex_);
  Register(archiveBuilders_, id, builder);
}

void Executor::SetArchiveHandle(uint32_t id, const Fdisk::ObjectHandle& handle) {
  Guard guard(mutex_);
  archiveHandles_[id] = handle;
}

Fdisk::ObjectHandle Executor::GetArchiveHandle(uint32_t id) const {
  Guard guard(mutex_);
  const auto found = archiveHandles_.find(id);
  return found == archiveHandles_.end() ? Fdisk::ObjectHandle() : found->second;
}

void Executor::AddObserver(const boost::weak_ptr<MainObserver>& observer) {
  Guard guard(mutex_);
  observers_.push_back(observer);
}

void Executor::RemoveObserver(const boost::weak_ptr<MainObserver>& observer) {
  const boost::shared_ptr<MainObserver> target = observer.lock();
  if (!target) return;
  Guard guard(mutex_);
  for (auto it = observers_.begin(); it != observers_.end(); ++it) {
    if (it->lock() == target) {
      observers_.erase(it);
      return;
    }
  }
}

void Executor::NotifyRefresh() {
  Guard guard(mutex_);
  observers_.remove_if([](const boost::weak_ptr<MainObserver>& observer) { return observer.expired(); });
  // A snapshot: an observer may register or unregister from its callback.
  const std::list<boost::weak_ptr<MainObserver>> current = observers_;
  for (const auto& observer : current) {
    if (const boost::shared_ptr<MainObserver> strong = observer.lock()) strong->OnRefresh();
  }
}

size_t Executor::GetObserverCount() const {
  Guard guard(mutex_);
  return observers_.size();
}

void Executor::Clear() {
  Guard guard(mutex_);
  foreignReaders_.clear();
  archiveReaders_.clear();
  archiveBuilders_.clear();
  archiveHandles_.clear();
  observers_.clear();
}

}  // namespace Zoapi
