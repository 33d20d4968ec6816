#include "engine/core/master.h"

#include <list>
#include <utility>

#include "boot/qir/os_detection.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/mutex.h"
#include "common/thread.h"
#include "engine/core/base/error.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/base/scoped_try_guard.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/platform/platform_computer.h"
#include "resizer/framework/processor_factory.h"

namespace Fdisk {

namespace {

using Mode = Locking::ExclusiveOrShared;
using MasterGuard = Locking::ScopedGuard<Mode>;
using PlainGuard = Locking::ScopedGuard<Locking::ExclusiveOnly>;

[[noreturn]] void ThrowInternal(uint64_t tag) {
  Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

[[noreturn]] void ThrowStageNotFound(uint64_t tag) {
  Error::Throw(tag, Codes::kStageNotFound, Common::Msg(Messages::kStageNotFound));
}

// The master holder. Never released by a static destructor: the executor
// destroys the master, and whatever is left at exit is left alone.
std::atomic<Master*> g_holder{nullptr};
std::atomic<MasterImpl*> g_current{nullptr};

// Serialises the creation and destruction of the master. Recursive, so code
// run by the master's destructor may still ask for the (dying) master.
Common::Mutex& HolderMutex() {
  static Common::Mutex* const mutex = new Common::Mutex();
  return *mutex;
}

}  // namespace

// --- observer of the real stage ------------------------------------------------

class MasterImpl::Observer : public StageObserver {
 public:
  explicit Observer(MasterImpl* master) noexcept : master_(master) {}
  void OnChanged(const ObjectHandle& stage) override;

 private:
  MasterImpl* master_;  // not owned
};

// --- private data ----------------------------------------------------------------

class MasterImpl::Impl {
 public:
  class CallbacksRedirector;

  std::map<InternalID, WeakObject<Stage>> stages;
  WiseObject<StageReal> realStage;
  std::atomic<uint32_t> changeCount{0};
  std::atomic<uint32_t> refreshedCount{0};
  // Shared, so that a holder that outlives the master keeps it valid.
  WiseObject<Platform::Computer> platformComputer;
  Locking::Mutex<Locking::ExclusiveOnly> refreshMutex;
  std::unique_ptr<Observer> observer;
  // Declared last so that it goes first.
  std::unique_ptr<CallbacksRedirector> callbacks;
};

class MasterImpl::Impl::CallbacksRedirector : public CallbacksBundle {
 public:
  using Bundles = std::list<CallbacksBundle*>;

  void Add(CallbacksBundle* bundle) {
    PlainGuard guard(&mutex_);
    bundlesByThread_[Common::CurrentThreadId()].push_back(bundle);
  }

  void Remove(CallbacksBundle* bundle) {
    PlainGuard guard(&mutex_);
    bundlesByThread_[Common::CurrentThreadId()].remove(bundle);
  }

  bool OnDeviceLockError(const Callback::DeviceLockErrorInfo& info) override {
    for (CallbacksBundle* bundle : ThreadBundles())
      if (bundle != nullptr && bundle->OnDeviceLockError(info)) return true;
    return false;
  }

  bool OnVolumeLockError(const Callback::VolumeLockErrorInfo& info) override {
    for (CallbacksBundle* bundle : ThreadBundles())
      if (bundle != nullptr && bundle->OnVolumeLockError(info)) return true;
    return false;
  }

  bool OnDeviceIOError(const Callback::DeviceIOErrorInfo& info) override {
    for (CallbacksBundle* bundle : ThreadBundles())
      if (bundle != nullptr && bundle->OnDeviceIOError(info)) return true;
    return false;
  }

 private:
  // Handlers run on a copy, without the mutex, so that they may add or
  // remove bundles themselves.
  Bundles ThreadBundles() {
    PlainGuard guard(&mutex_);
    auto it = bundlesByThread_.find(Common::CurrentThreadId());
    return it == bundlesByThread_.end() ? Bundles() : it->second;
  }

  std::map<Common::ThreadId, Bundles> bundlesByThread_;
  Locking::Mutex<Locking::ExclusiveOnly> mutex_;
};

void MasterImpl::Observer::OnChanged(const ObjectHandle&) {
  MasterImpl::Impl& impl = master_->CheckedImpl();
  impl.changeCount.fetch_add(1, std::memory_order_acq_rel);
  master_->NotifyObservers(&MasterObserver::OnRefresh);
}

// --- process-wide functions --------------------------------------------------------

Master* GetMaster() {
  Master* master = g_holder.load(std::memory_order_acquire);
  if (master != nullptr) return master;
  Common::MutexGuard creation(HolderMutex());
  master = g_holder.load(std::memory_order_acquire);
  if (master == nullptr) {
    master = new MasterImpl();
    g_holder.store(master, std::memory_order_release);
  }
  return master;
}

void DestroyMaster() {
  // Every other thread's refresh-disable guard must be gone first.
  MasterGuard exclusive(&MasterImpl::GetMasterMutex(), Mode::Exclusive);
  Common::MutexGuard creation(HolderMutex());
  Master* master = g_holder.load(std::memory_order_acquire);
  if (master != nullptr) delete master;
  g_holder.store(nullptr, std::memory_order_release);
}

WeakObject<Stage> FindStageByHandle(const ObjectHandle& handle) {
  Master* master = GetMaster();
  if (master == nullptr) ThrowStageNotFound(COMMON_LINE_TAG);
  const Master::StageHandleMap stages = master->GetStages();
  auto it = stages.find(handle);
  if (it == stages.end()) ThrowStageNotFound(COMMON_LINE_TAG);
  return it->second;
}

MasterImpl* MasterImpl::Instance() { return g_current.load(std::memory_order_acquire); }

MasterImpl::MasterMutex& MasterImpl::GetMasterMutex() {
  // Never destroyed: a guard released during process exit still finds it.
  static MasterMutex* const mutex = new MasterMutex();
  return *mutex;
}

WeakObject<Stage> MasterImpl::FindStage(InternalID id) {
  MasterImpl* master = Instance();
  if (master == nullptr) ThrowStageNotFound(COMMON_LINE_TAG);
  std::map<InternalID, WeakObject<Stage>> stages;
  {
    MasterGuard shared(master, Mode::Shared);
    stages = master->CheckedImpl().stages;
  }
  auto it = stages.find(id);
  if (it == stages.end()) ThrowStageNotFound(COMMON_LINE_TAG);
  return it->second;
}

// --- the master ------------------------------------------------------------------------

MasterImpl::MasterImpl() {
  // The resizer's processors are in their table before any request.
  resizer::RegisterProcessors();
  // A real volume move finds its boot-restore holder; one installed before
  // (a fuller OS-detection layer, a test's fake) stays.
  qir::InstallWorkspaceBootRestore();
  // Systems are detected on the computers; a maker installed before stays.
  qir::InstallOsDetection();
  std::unique_ptr<Platform::Computer> platform = Platform::CreateLocalComputer();
  impl_.reset(new Impl());
  impl_->platformComputer = WiseObject<Platform::Computer>(platform.release());
  impl_->observer.reset(new Observer(this));
  impl_->callbacks.reset(new Impl::CallbacksRedirector());
  // Everything the real stage may ask of its master is in place before it
  // exists.
  impl_->realStage = WiseObject<StageReal>(new StageReal(this));

  impl_->stages[impl_->realStage->GetId()] = WeakObject<Stage>(impl_->realStage);
  impl_->realStage->Attach(impl_->observer.get());

  g_current.store(this, std::memory_order_release);
}

MasterImpl::~MasterImpl() {
  if (impl_) {
    {
      // Re-entrant when DestroyMaster already holds it.
      MasterGuard exclusive(&GetMasterMutex(), Mode::Exclusive);
      impl_->stages.clear();
    }
    WiseObject<StageReal> real;
    real.swap(impl_->realStage);
    // Somebody may still hold the real stage: it must never reach the
    // observer that is deleted below.
    if (real && impl_->observer) real->Detach(impl_->observer.get());
    real.reset();
  }
  MasterImpl* self = this;
  g_current.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  // Without a master no move runs; a later master installs the holder again.
  if (Instance() == nullptr) qir::RemoveWorkspaceBootRestore();
  // The redirector, the observer, the refresh mutex, the platform computer.
  impl_.reset();
}

MasterImpl::Impl& MasterImpl::CheckedImpl() const {
  if (!impl_) ThrowInternal(COMMON_LINE_TAG);
  return *impl_;
}

Common::Error MasterImpl::Refresh(ProgressObserver* progress) {
  Impl& impl = CheckedImpl();
  PlainGuard serial(&impl.refreshMutex);
  // Only when no other thread holds the master lock: a real operation in
  // progress holds it shared and must not see its model re-read.
  Locking::ScopedTryGuard attempt(&GetMasterMutex(), Mode::Exclusive);
  if (attempt.IsEmpty()) return Common::NoError;
  // Before the refresh, so that changes reported meanwhile count as new.
  MarkRefreshed();
  if (!impl.realStage) ThrowInternal(COMMON_LINE_TAG);
  try {
    impl.realStage->RefreshComputers(progress);
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::NoError;
}

bool MasterImpl::IsRefreshNeeded() const {
  const Impl& impl = CheckedImpl();
  return impl.changeCount.load(std::memory_order_acquire) !=
         impl.refreshedCount.load(std::memory_order_acquire);
}

WiseObject<Stage> MasterImpl::GetRealStage() const { return WiseObject<Stage>(CheckedImpl().realStage); }

WeakObject<Stage> MasterImpl::GetRealStageWeak() const { return WeakObject<Stage>(CheckedImpl().realStage); }

Master::StageHandleMap MasterImpl::GetStages() const {
  const Impl& impl = CheckedImpl();
  StageHandleMap result;
  MasterGuard shared(const_cast<MasterImpl*>(this), Mode::Shared);
  for (const auto& entry : impl.stages) {
    WeakObject<Stage> weak = entry.second;
    WiseObject<Stage> stage = weak.LockOrThrow(COMMON_LINE_TAG);
    if (!result.emplace(stage->GetHandle(), weak).second) ThrowInternal(COMMON_LINE_TAG);
  }
  return result;
}

WiseObject<Stage> MasterImpl::CreateVirtualStage(uint32_t mode) {
  Impl& impl = CheckedImpl();
  WiseObject<StageVirtual> stage(new StageVirtual(this, mode));
  MasterGuard exclusive(this, Mode::Exclusive);
  PurgeExpiredStages();
  impl.stages[stage->GetId()] = WeakObject<Stage>(stage);
  return WiseObject<Stage>(stage);
}

WiseObject<Stage> MasterImpl::CloneStage(StageImpl& source, uint32_t mode) {
  Impl& impl = CheckedImpl();
  WiseObject<StageImpl> copy;
  {
    MasterGuard exclusive(this, Mode::Exclusive);
    PurgeExpiredStages();
    copy = StageImpl::MakeVirtualCopy(source, mode);
    impl.stages[copy->GetId()] = WeakObject<Stage>(copy);
  }
  return WiseObject<Stage>(copy);
}

void MasterImpl::AddCallbacks(CallbacksBundle* bundle) {
  Impl& impl = CheckedImpl();
  if (!impl.callbacks) ThrowInternal(COMMON_LINE_TAG);
  impl.callbacks->Add(bundle);
}

void MasterImpl::RemoveCallbacks(CallbacksBundle* bundle) {
  Impl& impl = CheckedImpl();
  if (!impl.callbacks) ThrowInternal(COMMON_LINE_TAG);
  impl.callbacks->Remove(bundle);
}

CallbacksBundle& MasterImpl::GetCallbacks() {
  Impl& impl = CheckedImpl();
  if (!impl.callbacks) ThrowInternal(COMMON_LINE_TAG);
  return *impl.callbacks;
}

void MasterImpl::Lock(Mode mode, bool acquire) { GetMasterMutex().Lock(mode, acquire); }

Platform::Computer* MasterImpl::GetPlatformComputer() const { return CheckedImpl().platformComputer.get(); }

WiseObject<Platform::Computer> MasterImpl::GetPlatformComputerRef() const {
  return CheckedImpl().platformComputer;
}

void MasterImpl::MarkRefreshed() {
  Impl& impl = CheckedImpl();
  impl.refreshedCount.store(impl.changeCount.load(std::memory_order_acquire), std::memory_order_release);
}

void MasterImpl::PurgeExpiredStages() {
  Impl& impl = CheckedImpl();
  for (auto it = impl.stages.begin(); it != impl.stages.end();) {
    if (it->second.expired())
      it = impl.stages.erase(it);
    else
      ++it;
  }
}

void MasterImpl::NotifyObservers(void (MasterObserver::*member)()) { Notify(member); }

// --- refresh-disable guard ------------------------------------------------------------------

namespace {
// The guard holds the master lock itself, which every master's Lock forwards
// to and which outlives the master: a guard still alive when its own thread
// destroys the master then releases a live lock.
Locking::Target<Mode>* RefreshDisableTarget() {
  return MasterImpl::Instance() != nullptr ? &MasterImpl::GetMasterMutex() : nullptr;
}
}  // namespace

MasterImpl::ScopedRefreshDisableGuard::ScopedRefreshDisableGuard()
    : Locking::ScopedGuard<Mode>(RefreshDisableTarget(), Mode::Shared) {}

}  // namespace Fdisk
