#pragma once
// What most operations own besides their run: a proxy in front of the
// caller's observer, so that strategies never test for a missing one, an
// optional disk locker, and a group locker over every portion group the
// operation's parameters touch (directly, or through a shared disk).
#include <cstdint>
#include <memory>

#include "engine/core/base/named_vars.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/observer.h"

namespace Fdisk {

class StageImpl;

namespace Operations {

// Forwards everything to the target; without one the questions answer
// false, events 0, and progress goes nowhere.
class ObserverProxy : public Observer {
 public:
  static std::unique_ptr<ObserverProxy> Create(Observer* target);

  bool OnDeviceLockError(const Callback::DeviceLockErrorInfo& info) override;
  void OnProgress(uint64_t done, uint64_t total) override;
  uint32_t OnEvent(uint32_t event, const NamedVars::VarContainer& data, NamedVars::VarContainer& reply) override;
  bool OnVolumeLockError(const Callback::VolumeLockErrorInfo& info) override;
  bool OnDeviceIOError(const Callback::DeviceIOErrorInfo& info) override;

  Observer* GetTarget() const noexcept { return target_; }

 private:
  explicit ObserverProxy(Observer* target) : target_(target) {}
  Observer* target_;  // not owned
};

class SimpleOperation {
 public:
  // The proxy only; no lockers.
  explicit SimpleOperation(Observer* target);
  // The group locker (unlocked) over the groups of "GroupHandle" or
  // "GroupHandleList", and every group sharing a disk device with the
  // devices of "DeviceHandle" or "DeviceHandleList" and the portions of
  // "PortionHandle" and "PortionHandleList". A missing "ComputerHandle"
  // throws 0x101C03, a computer not on the stage 0x101C05.
  SimpleOperation(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* target);
  virtual ~SimpleOperation();
  SimpleOperation(const SimpleOperation&) = delete;
  SimpleOperation& operator=(const SimpleOperation&) = delete;

  Observer* GetObserver() const noexcept { return observer_.get(); }
  GroupLocker* GetGroupLocker() const noexcept { return groupLocker_.get(); }
  DiskLocker* GetDiskLocker() const noexcept { return diskLocker_.get(); }

 private:
  std::unique_ptr<Observer> observer_;
  std::unique_ptr<DiskLocker> diskLocker_;
  std::unique_ptr<GroupLocker> groupLocker_;
};

}  // namespace Operations
}  // namespace Fdisk
