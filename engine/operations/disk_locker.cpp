#include "engine/operations/disk_locker.h"

#include <algorithm>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/model/portion_group.h"
#include "engine/operations/computer_hold.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kDeviceGone = 0x100C0C;
constexpr uint32_t kDeviceGoneMessage = 2422;  // "Object 'Device' no longer exists."
constexpr uint32_t kGroupNotFound = 0x101C08;
constexpr uint32_t kGroupNotFoundMessage = 2389;  // "Object 'Group' cannot be found."

class StepVisitor : public DeviceImpl::IntVisitor {
 public:
  explicit StepVisitor(DevicesVisitor::Mode mode) : mode_(mode) {}
  using DeviceImpl::IntVisitor::Visit;
  void Visit(DiskDeviceImpl& device) override {
    switch (mode_) {
      case DevicesVisitor::Mode::Lock:
        result = device.LockDevice();
        break;
      case DevicesVisitor::Mode::Unlock:
        result = device.UnlockDevice();
        break;
      case DevicesVisitor::Mode::ApplyChanges: {
        const Common::Error applied = device.RereadDevice();
        if (!applied.Failed()) break;
        Common::TraceError(Log::kWarningLevel, applied);
        if (ComputerImpl* computer = device.GetComputer()) computer->SetRebootRequired(true);
        break;
      }
    }
  }
  Common::Error result;

 private:
  DevicesVisitor::Mode mode_;
};

// Puts `tail` at the end of the chain of `error`.
void ChainBehind(Common::Error& error, const Common::Error& tail) {
  Common::Error reason = error.Reason();
  if (reason.Empty()) {
    error.SetReason(tail);
    return;
  }
  ChainBehind(reason, tail);
  error.SetReason(reason);
}

void LogUnlockFailure(const Common::Error& error) { Log::Dbg::Out() << "can not unlock" << error; }

}  // namespace

std::list<uint32_t> HeldExtentDisks(const ComputerImpl& computer, const std::set<Platform::DiskRange>& extents) {
  std::set<uint32_t> disks;
  for (const Platform::DiskRange& extent : extents)
    if (computer.FindDeviceById(InternalID(extent.GetDisk())).Lock()) disks.insert(extent.GetDisk());
  return std::list<uint32_t>(disks.begin(), disks.end());
}

Common::Error DevicesVisitor::Visit(DeviceImpl& device, Mode mode) {
  StepVisitor visitor(mode);
  // Steps answer their failures; a device that throws answers the same way.
  try {
    device.Accept(static_cast<DeviceImpl::IntVisitor&>(visitor));
  } catch (const Common::Error& error) {
    return error;
  }
  return visitor.result;
}

std::unique_ptr<DiskLocker> DiskLockerImpl::Create(ComputerImpl& computer, const std::set<ObjectHandle>& devices) {
  std::vector<WiseObject<DeviceImpl>> found;
  for (const ObjectHandle& handle : devices) {
    // By id: a walk over every device per handle would grow with the square.
    const WeakObject<DeviceImpl> device = computer.FindDeviceById(Registry::ToInternalID(handle));
    if (!device.Block())
      Error::Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Common::Msg(Messages::kObjectNotFound));
    WiseObject<DeviceImpl> strong = device.Lock();
    if (!strong) Error::Throw(COMMON_LINE_TAG, kDeviceGone, Common::Msg(kDeviceGoneMessage));
    found.push_back(std::move(strong));
  }
  // Handle numbers need not follow the ids; the locks do.
  std::stable_sort(found.begin(), found.end(), [](const WiseObject<DeviceImpl>& a, const WiseObject<DeviceImpl>& b) {
    return a->GetId() < b->GetId();
  });
  return std::unique_ptr<DiskLocker>(new DiskLockerImpl(std::move(found)));
}

Common::Error DiskLockerImpl::Lock() {
  std::vector<DeviceImpl*> locked;
  for (const WiseObject<DeviceImpl>& device : devices_) {
    Common::Error refused;
    if (!device) {
      refused = Common::Error(COMMON_LINE_TAG, kDeviceGone, Common::Msg(kDeviceGoneMessage));
    } else {
      refused = DevicesVisitor::Visit(*device, DevicesVisitor::Mode::Lock);
      if (!refused.Failed()) {
        locked.push_back(device.get());
        continue;
      }
    }
    // Every device locked so far is given back, in the order it was locked;
    // the first unlock failure is the reason, later ones follow it.
    bool chained = false;
    for (DeviceImpl* back : locked) {
      const Common::Error unlocked = DevicesVisitor::Visit(*back, DevicesVisitor::Mode::Unlock);
      if (!unlocked.Failed()) continue;
      if (!chained) {
        refused.SetReason(unlocked);
        chained = true;
      } else {
        ChainBehind(refused, unlocked);
      }
    }
    return refused;
  }
  return Common::Error();
}

Common::Error DiskLockerImpl::Unlock() {
  for (const WiseObject<DeviceImpl>& device : devices_) {
    if (!device) continue;
    const Common::Error unlocked = DevicesVisitor::Visit(*device, DevicesVisitor::Mode::Unlock);
    if (unlocked.Failed()) return unlocked;
  }
  return Common::Error();
}

DiskLocker::Guard::Guard(DiskLocker& locker) : locker_(locker) {
  const Common::Error locked = locker_.Lock();
  if (locked.Failed()) Error::Throw(locked);
}

DiskLocker::Guard::~Guard() {
  const Common::Error unlocked = locker_.Unlock();
  if (unlocked.Failed()) LogUnlockFailure(unlocked);
}

DiskLocker::Holder::Holder(std::unique_ptr<DiskLocker> source) : locker_(std::move(source)) {
  if (!locker_) return;
  const Common::Error locked = locker_->Lock();
  if (!locked.Failed()) return;
  locker_.reset();
  Error::Throw(locked);
}

DiskLocker::Holder::Holder(Holder&& source) : locker_(std::move(source.locker_)) {}

DiskLocker::Holder::~Holder() {
  Unlock();
  locker_.reset();
}

bool DiskLocker::Holder::Unlock() {
  if (!locker_) return false;
  const Common::Error unlocked = locker_->Unlock();
  if (unlocked.Failed()) {
    LogUnlockFailure(unlocked);
    return false;
  }
  locker_.reset();
  return true;
}

GroupLockerImpl::~GroupLockerImpl() { (void)Unlock(); }

Common::Error GroupLockerImpl::Lock() {
  std::vector<WeakObject<PortionGroupImpl>> groups;
  for (const ObjectHandle& handle : groups_) {
    const WiseObject<StageImpl> stage =
        DynamicPointerCast<StageImpl>(MasterImpl::FindStage(InternalID(stage_)).LockOrThrow(COMMON_LINE_TAG));
    if (!stage) Error::Throw(COMMON_LINE_TAG, Codes::kStageNotFound, Common::Msg(Messages::kStageNotFound));
    const WiseObject<ComputerImpl> computer = FindStageComputerById(*stage, InternalID(computer_)).Lock();
    if (!computer) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
    const WeakObject<PortionGroupImpl> group = computer->FindPortionGroup(handle);
    if (!group.Block()) Error::Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Common::Msg(Messages::kObjectNotFound));
    groups.push_back(group);
  }
  for (const WeakObject<PortionGroupImpl>& weak : groups) {
    const WiseObject<PortionGroupImpl> group = weak.Lock();
    if (!group) return Common::Error(COMMON_LINE_TAG, kGroupNotFound, Common::Msg(kGroupNotFoundMessage));
    Locker::Result taken = group->GetOwnLocker().LockExclusive();
    if (taken.first.Failed() || !taken.second) {
      passes_.clear();
      return taken.first;
    }
    passes_.push_back(std::move(taken.second));
  }
  return Common::Error();
}

Common::Error GroupLockerImpl::Unlock() {
  passes_.clear();
  return Common::Error();
}

Common::Error ApplyDeviceChange(DeviceImpl& device) {
  return DevicesVisitor::Visit(device, DevicesVisitor::Mode::ApplyChanges);
}

Common::Error ApplyDeviceChangesById(const ComputerImpl& computer, const std::list<InternalID>& ids) {
  const ComputerImpl::DeviceIdMap devices = computer.GetDevices();
  for (InternalID id : ids) {
    const auto found = devices.find(id);
    const WiseObject<DeviceImpl> device = found == devices.end() ? WiseObject<DeviceImpl>() : found->second.Lock();
    if (!device) return Common::Error(COMMON_LINE_TAG, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
    const Common::Error applied = ApplyDeviceChange(*device);
    if (applied.Failed()) return applied;
  }
  return Common::Error();
}

Common::Error ApplyDeviceChangesByDeviceHandle(const ComputerImpl& computer, const std::list<ObjectHandle>& devices) {
  SharedComputerHold hold(computer);
  std::list<InternalID> ids;
  for (const ObjectHandle& handle : devices) {
    // A handle the registry no longer knows names no device: the null id,
    // which the walk answers as a device not found.
    InternalID id;
    try {
      id = Registry::ToInternalID(handle);
    } catch (const Fdisk::Error&) {
      id = InternalID();
    }
    ids.push_back(id);
  }
  return ApplyDeviceChangesById(computer, ids);
}

Common::Error ApplyDeviceChangesByDeviceHandle(const ComputerImpl& computer, const ObjectHandle& device) {
  return ApplyDeviceChangesByDeviceHandle(computer, std::list<ObjectHandle>{device});
}

}  // namespace Operations
}  // namespace Fdisk
