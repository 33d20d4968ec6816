/*
 * Hands out a shared executor that ties the engine's master to the views built from its stages. To
 * make a view, it refreshes the master when needed, takes a real or virtual stage, turns it into a
 * stored command list and constructs the view from that. In the other direction, a refresh of the
 * master travels through the attached proxy to OnMasterRefresh and on to the main observers,
 * unless notifications are suspended. The registries and the observer list share mutex_, while the
 * suspension count is atomic.
 */
#include "api/view/executor.h"

#include "api/commands/macro.h"
#include "api/commands/main_observer.h"
#include "api/model/interaction_hooks.h"
#include "api/serialization/command_serializer.h"
#include "api/view/api_error.h"
#include "api/view/command_application.h"
#include "api/view/view_builder.h"
#include "api/view/view_construction.h"
#include "common/line_tag.h"
#include "engine/core/master.h"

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

template <class Map, class Key>
typename Map::mapped_type FindIn(const Map& map, const Key& key) {
  // A lookup through find leaves the map as it is; an unknown key gives a value-initialized
  // result, which is null for the pointer maps.
  const auto found = map.find(key);
  return found == map.end() ? typename Map::mapped_type() : found->second;
}
}  // namespace

void Executor::RefreshObserver::ObserverProxy::OnRefresh() { executor_->OnMasterRefresh(); }

Executor::RefreshObserver::RefreshObserver(Executor* executor) : proxy_(executor) {
  Fdisk::Master* master = Fdisk::GetMaster();
  master->Attach(&proxy_);
  // The entry is keyed by the proxy's address and is there only after Attach, so this lookup has
  // to come second.
  recaller_ = master->GetEntries().find(&proxy_)->second.recaller;
}

Executor::RefreshObserver::~RefreshObserver() {
  // The master may be gone already; the recaller is ours to clear.
  if (recaller_) recaller_->observer = nullptr;
}

namespace {
// Making and destroying an executor are one step each under this mutex, so
// a new executor never subscribes to a master that the old one is about to
// tear down. Never destroyed: the last executor may go at process exit.
std::recursive_mutex& InstanceMutex() {
  static std::recursive_mutex* const mutex = new std::recursive_mutex();
  return *mutex;
}

struct DeleteUnderInstanceMutex {
  void operator()(Executor* executor) const {
    std::lock_guard<std::recursive_mutex> guard(InstanceMutex());
    delete executor;
  }
};
}  // namespace

boost::shared_ptr<Executor> Executor::GetInstance() {
  // A weak pointer, so the executor lives only as long as its users hold it; a call after that
  // makes a new one with empty registries.
  static boost::weak_ptr<Executor> current;
  std::lock_guard<std::recursive_mutex> guard(InstanceMutex());
  boost::shared_ptr<Executor> executor = current.lock();
  if (!executor) {
    executor = boost::shared_ptr<Executor>(new Executor(), DeleteUnderInstanceMutex());
    current = executor;
  }
  return executor;
}

Executor::Executor() { refreshObserver_.reset(new RefreshObserver(this)); }

// The body runs before members are destroyed, so refreshObserver_ outlives this call; its own
// destructor then touches the recaller and not the master.
Executor::~Executor() { Fdisk::DestroyMaster(); }

boost::shared_ptr<View> Executor::CreateView(bool real) {
  Fdisk::Master* master = Fdisk::GetMaster();
  // The refresh comes before the stage is taken; a nonzero code is thrown as kRefreshFailed with
  // the master's error inside.
  if (master->IsRefreshNeeded()) {
    const Common::Error refreshed = master->Refresh(nullptr);
    if (refreshed.Code() != 0) throw Error(COMMON_LINE_TAG, Codes::kRefreshFailed, Messages::kRefreshFailed, refreshed);
  }
  return CreateViewOnStage(real, real ? master->GetRealStage() : master->CreateVirtualStage(1));
}

boost::shared_ptr<View> Executor::CreateViewOnStage(bool real, const Fdisk::WiseObject<Fdisk::Stage>& stage) {
  // Each call starts a new mapping, so no symbols are carried over from an earlier call's mapping.
  const SymbolMapping mapping(boost::shared_ptr<SymbolGenerator>(new RandomSymbolGenerator()));
  return BuildView(real, MakeStoredCommandList(stage, mapping));
}

boost::shared_ptr<View> Executor::BuildView(bool real, const StoredCommandList& storedCommands) {
  // The executor keeps no hold on the views it makes.
  ViewBuilder builder;
  return ConstructView(real ? 1 : 0, storedCommands, builder);
}

std::list<boost::shared_ptr<View>> Executor::CreateViewsFromScript(const std::string& script) {
  const boost::shared_ptr<View> view = CreateView(false);
  const Commands::Macro::CommandList commands = Serialization::DeserializeMacro(script)->GetCommands();
  // The list opens with the state before any command, then gains one view per applied command: two
  // commands and an end-of-list marker give three views. The commands act on the same view, so
  // their effects add up.
  std::list<boost::shared_ptr<View>> views{view->Rebuild()};
  for (const CommandPtr& command : commands) {
    if (IsEndOfListCommand(*command)) continue;
    bool volatile cancel = false;
    CommandObserver observer;
    (void)ApplyCommandChecked(*view, command, &cancel, observer);
    views.push_back(view->Rebuild());
  }
  return views;
}

// The lock covers the lookup alone; the caller gets a raw pointer that the executor does not keep
// alive.
BackupImageReader* Executor::FindArchiveReader(uint32_t id) const {
  Guard guard(mutex_);
  return FindIn(archiveReaders_, id);
}

BackupImageBuilder* Executor::FindArchiveBuilder(uint32_t id) const {
  Guard guard(mutex_);
  return FindIn(archiveBuilders_, id);
}

std::shared_ptr<Fdisk::ForeignComputerReader> Executor::FindForeignComputerReader(const Symbol& id) const {
  Guard guard(mutex_);
  // The shared pointer is copied under the lock, so the reader stays alive for the caller even if
  // its entry is removed meanwhile.
  return FindIn(foreignReaders_, id);
}

void Executor::SetOpenedArchive(uint32_t id, const Fdisk::ObjectHandle& handle) {
  Guard guard(mutex_);
  // Unlike the setters that go through Register, this one stores an empty handle too instead of
  // erasing the entry.
  openedArchives_[id] = handle;
}

Fdisk::ObjectHandle Executor::GetOpenedArchive(uint32_t id) const {
  Guard guard(mutex_);
  return FindIn(openedArchives_, id);
}

void Executor::SetArchiveReader(uint32_t id, BackupImageReader* reader) {
  Guard guard(mutex_);
  Register(archiveReaders_, id, reader);
}

void Executor::SetArchiveBuilder(uint32_t id, BackupImageBuilder* builder) {
  Guard guard(mutex_);
  Register(archiveBuilders_, id, builder);
}

void Executor::SetForeignComputerReader(const Symbol& id, const std::shared_ptr<Fdisk::ForeignComputerReader>& reader) {
  Guard guard(mutex_);
  Register(foreignReaders_, id, reader);
}

void Executor::AddMainObserver(const boost::weak_ptr<MainObserver>& observer) {
  Guard guard(mutex_);
  // Duplicates are kept: an observer added twice is called twice per refresh and takes two
  // removals.
  mainObservers_.push_back(observer);
}

void Executor::RemoveMainObserver(const boost::weak_ptr<MainObserver>& observer) {
  const boost::shared_ptr<MainObserver> target = observer.lock();
  if (!target) return;
  Guard guard(mutex_);
  for (auto it = mainObservers_.begin(); it != mainObservers_.end(); ++it) {
    // Weak pointers have no equality of their own, so the locked objects are compared.
    if (it->lock() == target) {
      mainObservers_.erase(it);
      return;
    }
  }
}

size_t Executor::GetMainObserverCount() const {
  Guard guard(mutex_);
  // Expired observers count until the next delivered refresh sweeps them out.
  return mainObservers_.size();
}

void Executor::SuspendRefreshNotifications() noexcept { suspensions_.fetch_add(1, std::memory_order_acq_rel); }

void Executor::ResumeRefreshNotifications() {
  // fetch_sub returns the count before the decrement, so 1 marks the last of nested suspensions.
  // That resume always notifies: three refreshes during a suspension, or none, end in one call.
  if (suspensions_.fetch_sub(1, std::memory_order_acq_rel) == 1) OnMasterRefresh();
}

void Executor::OnMasterRefresh() {
  if (suspensions_.load(std::memory_order_acquire) != 0) return;
  Guard guard(mutex_);
  mainObservers_.remove_if([](const boost::weak_ptr<MainObserver>& observer) { return observer.expired(); });
  // A snapshot: an observer may register or unregister from its callback.
  const std::list<boost::weak_ptr<MainObserver>> current = mainObservers_;
  // Callbacks run with mutex_ held. It is recursive, so an observer may call back into the
  // executor on this thread, but it must not wait for another thread that needs the executor. One
  // removed by an earlier callback is still called from the snapshot if it is alive.
  for (const auto& observer : current) {
    if (const boost::shared_ptr<MainObserver> strong = observer.lock()) strong->OnRefresh();
  }
}

// Drops entries without deleting the raw readers and builders; the suspension count and the
// subscription to the master stay.
void Executor::Clear() {
  Guard guard(mutex_);
  foreignReaders_.clear();
  archiveReaders_.clear();
  archiveBuilders_.clear();
  openedArchives_.clear();
  mainObservers_.clear();
}

}  // namespace Zoapi
