#pragma once
// The master object, root of the engine: one per process, made on first use.
// It owns the real stage, makes and registers the virtual stages, refreshes
// the real stage when its model has changed, passes the real stage's change
// notifications on to its own observers, and sends the engine's interaction
// questions (a device or volume that cannot be locked, a device I/O error)
// to the handlers that the calling thread has registered.
//
// Its lock is the process-wide master lock: every real operation holds it
// shared through a refresh-disable guard, so the model is not refreshed
// under it; making stages and tearing the master down take it exclusively.
// Refreshes are serialised by a mutex of their own and only try the lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "common/error.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/locking.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/observers.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class Stage;
class StageImpl;
class StageReal;
class ProgressObserver;

namespace Platform {
class Computer;
}  // namespace Platform

namespace Callback {

// The question records belong to the device and volume code that raises
// the question; a handler writes its answer through the record.
struct DeviceLockErrorInfo;
struct VolumeLockErrorInfo;
struct DeviceIOErrorInfo;

// Each answers true when it answered the question, false to leave it to the
// next handler (and in the end to the raising code's default).
class DeviceLockError {
 public:
  virtual ~DeviceLockError() = default;
  virtual bool OnDeviceLockError(const DeviceLockErrorInfo& info) = 0;
};

class VolumeLockError {
 public:
  virtual ~VolumeLockError() = default;
  virtual bool OnVolumeLockError(const VolumeLockErrorInfo& info) = 0;
};

class DeviceIOError {
 public:
  virtual ~DeviceIOError() = default;
  virtual bool OnDeviceIOError(const DeviceIOErrorInfo& info) = 0;
};

}  // namespace Callback

class CallbacksBundle : public Callback::DeviceLockError,
                        public Callback::VolumeLockError,
                        public Callback::DeviceIOError {
 public:
  ~CallbacksBundle() override = default;
};

class Master : public Observers::Subject<MasterObserver> {
 public:
  using StageHandleMap = std::map<ObjectHandle, WeakObject<Stage>>;

  ~Master() override = default;

  // The null error when done or when another thread keeps the model from
  // being refreshed; otherwise the refresh's error.
  virtual Common::Error Refresh(ProgressObserver* progress) = 0;
  virtual bool IsRefreshNeeded() const = 0;
  virtual WiseObject<Stage> GetRealStage() const = 0;
  // Every registered stage that is still alive, by handle.
  virtual StageHandleMap GetStages() const = 0;
  // Mode 1: a planning stage; mode 0: the lock-checking run of a commit.
  virtual WiseObject<Stage> CreateVirtualStage(uint32_t mode) = 0;
  // Handlers of the calling thread only; the same bundle may be added twice.
  virtual void AddCallbacks(CallbacksBundle* bundle) = 0;
  // Removes every registration of the bundle on the calling thread.
  virtual void RemoveCallbacks(CallbacksBundle* bundle) = 0;
  // The redirector that devices and volumes raise their questions through.
  virtual CallbacksBundle& GetCallbacks() = 0;
  // A registered virtual copy of the source.
  virtual WiseObject<Stage> CloneStage(StageImpl& source, uint32_t mode) = 0;
};

// The master, made on the first call.
Master* GetMaster();
// Destroys the master, if there is one, once no other thread holds the
// master lock (refresh-disable guards included).
void DestroyMaster();
// Makes the master when there is none. An unknown handle throws 0x101C02.
WeakObject<Stage> FindStageByHandle(const ObjectHandle& handle);

class MasterImpl : public Master, public Locking::Target<Locking::ExclusiveOrShared> {
 public:
  using MasterMutex = Locking::Mutex<Locking::ExclusiveOrShared>;

  class Observer;
  class Impl;
  class ScopedRefreshDisableGuard;

  // Takes the local machine's platform computer and builds the real stage;
  // nothing is read from a device here.
  MasterImpl();
  ~MasterImpl() override;
  MasterImpl(const MasterImpl&) = delete;
  MasterImpl& operator=(const MasterImpl&) = delete;

  Common::Error Refresh(ProgressObserver* progress) override;
  bool IsRefreshNeeded() const override;
  WiseObject<Stage> GetRealStage() const override;
  StageHandleMap GetStages() const override;
  WiseObject<Stage> CreateVirtualStage(uint32_t mode) override;
  void AddCallbacks(CallbacksBundle* bundle) override;
  void RemoveCallbacks(CallbacksBundle* bundle) override;
  CallbacksBundle& GetCallbacks() override;
  WiseObject<Stage> CloneStage(StageImpl& source, uint32_t mode) override;

  // Every guard on the master locks the process-wide master lock.
  void Lock(Locking::ExclusiveOrShared mode, bool acquire) override;

  // For virtual stages that read the real one.
  WeakObject<Stage> GetRealStageWeak() const;
  // The local machine's platform computer, owned by the master.
  Platform::Computer* GetPlatformComputer() const;
  // The same as a strong reference, for holders that may outlive the master.
  WiseObject<Platform::Computer> GetPlatformComputerRef() const;
  // The change count as seen when the last refresh began.
  void MarkRefreshed();
  // Caller holds the master lock.
  void PurgeExpiredStages();
  // Calls `member` on every master observer, in list order.
  void NotifyObservers(void (MasterObserver::*member)());

  // The current master, never made here; null before construction ends and
  // after destruction begins.
  static MasterImpl* Instance();
  // The master lock; it outlives every master.
  static MasterMutex& GetMasterMutex();
  // A weak reference to the registered stage of that id (null pointer when
  // it has expired). No master or an unknown id throws 0x101C02.
  static WeakObject<Stage> FindStage(InternalID id);

 private:
  Impl& CheckedImpl() const;

  std::unique_ptr<Impl> impl_;
};

// Holds the master lock shared while it lives, so that other threads do not
// refresh the model; the holding thread itself still may. Without a master
// it holds nothing.
class MasterImpl::ScopedRefreshDisableGuard
    : public Locking::ScopedGuard<Locking::ExclusiveOrShared> {
 public:
  ScopedRefreshDisableGuard();
  ~ScopedRefreshDisableGuard() override = default;
};

}  // namespace Fdisk
