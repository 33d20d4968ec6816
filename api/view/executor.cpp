#include "api/view/executor.h"

#include "api/model/interaction_hooks.h"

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

void Executor::AddObserver(const boost::weak_ptr<ViewObserver>& observer) {
  Guard guard(mutex_);
  observers_.push_back(observer);
}

void Executor::RemoveObserver(const ViewObserver* observer) {
  Guard guard(mutex_);
  for (auto it = observers_.begin(); it != observers_.end(); ++it) {
    if (it->lock().get() == observer) {
      observers_.erase(it);
      return;
    }
  }
}

std::list<boost::shared_ptr<ViewObserver>> Executor::GetObservers() const {
  Guard guard(mutex_);
  std::list<boost::shared_ptr<ViewObserver>> live;
  for (const auto& observer : observers_) {
    if (auto strong = observer.lock()) live.push_back(strong);
  }
  return live;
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
