#include "engine/core/mount_point_keeper.h"

#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "component/mount_point.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/layout.h"
#include "engine/model/os_manager.h"

namespace Fdisk {

class MountPointKeeper::Store {
 public:
  using PortionPoints = std::map<ObjectHandle, std::set<MountPoint>>;
  // Operating system -> portion -> the mount points it gives that portion.
  std::map<ObjectHandle, PortionPoints> systems;
};

namespace {

using Store = MountPointKeeper::Store;
using HandleMap = MountPointKeeper::HandleMap;

[[noreturn]] void ThrowInternal(uint64_t tag) {
  Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

Store& StoreOf(const std::unique_ptr<Store>& store) {
  if (!store) ThrowInternal(COMMON_LINE_TAG);
  return *store;
}

// New -> old; of several old objects with one new one the first wins.
HandleMap Invert(const HandleMap& replaced) {
  HandleMap inverted;
  for (const auto& entry : replaced) inverted.emplace(entry.second, entry.first);
  return inverted;
}

ObjectHandle Translate(const HandleMap& inverted, const ObjectHandle& handle) {
  const auto found = inverted.find(handle);
  return found == inverted.end() ? handle : found->second;
}

void Record(Store& store, const OperatingSystemImpl& system, const PortionImpl& portion) {
  std::set<MountPoint> points = system.GetMountPoints(portion);
  store.systems[system.GetHandle()][portion.GetHandle()] = std::move(points);
}

void RestoreOne(const Store& store, OperatingSystemImpl& system, PortionImpl& portion, const HandleMap& inverted) {
  const auto recordedSystem = store.systems.find(Translate(inverted, system.GetHandle()));
  if (recordedSystem == store.systems.end()) return;
  const auto recordedPortion = recordedSystem->second.find(Translate(inverted, portion.GetHandle()));
  if (recordedPortion == recordedSystem->second.end()) return;
  const std::set<MountPoint>& saved = recordedPortion->second;
  if (system.GetMountPoints(portion) == saved) return;
  system.SetMountPoints(portion, saved);
}

OSManagerImpl& ManagerOf(const PortionImpl& portion) {
  ComputerImpl* computer = portion.GetComputer();
  if (computer == nullptr) ThrowInternal(COMMON_LINE_TAG);
  return computer->GetOSManagerImpl();
}

// The designated system goes last, so its view wins where systems share
// their records.
void RestorePortionInverted(const Store& store, PortionImpl& portion, const HandleMap& inverted) {
  OSManagerImpl& manager = ManagerOf(portion);
  const WiseObject<OperatingSystemImpl> designated = manager.GetDesignatedOperatingSystem();
  for (const auto& entry : manager.GetOperatingSystemImpls()) {
    const WiseObject<OperatingSystemImpl> system(entry.second);
    if (system == designated) continue;
    RestoreOne(store, *system, portion, inverted);
  }
  if (designated) RestoreOne(store, *designated, portion, inverted);
}

}  // namespace

MountPointKeeper::MountPointKeeper() noexcept = default;

MountPointKeeper::~MountPointKeeper() { Destroy(*this); }

void MountPointKeeper::Create(MountPointKeeper& keeper) { keeper.store_.reset(new Store()); }

void MountPointKeeper::Destroy(MountPointKeeper& keeper) noexcept { keeper.store_.reset(); }

void MountPointKeeper::RecordPortion(MountPointKeeper& keeper, const PortionImpl& portion) {
  Store& store = StoreOf(keeper.store_);
  for (const auto& entry : ManagerOf(portion).GetOperatingSystemImpls()) {
    const WiseObject<OperatingSystemImpl> system(entry.second);
    Record(store, *system, portion);
  }
}

void MountPointKeeper::RecordOperatingSystemGroup(MountPointKeeper& keeper, const OperatingSystemImpl& system,
                                                  const PortionGroupImpl& group) {
  Store& store = StoreOf(keeper.store_);
  for (const auto& entry : group.GetPortions()) {
    const WiseObject<PortionImpl> portion(entry.second);
    Record(store, system, *portion);
  }
}

void MountPointKeeper::RestorePortion(MountPointKeeper& keeper, PortionImpl& portion, const HandleMap& replaced) {
  const Store& store = StoreOf(keeper.store_);
  RestorePortionInverted(store, portion, Invert(replaced));
}

void MountPointKeeper::RestoreComputer(MountPointKeeper& keeper, const ComputerImpl& computer,
                                       const HandleMap& replaced) {
  const Store& store = StoreOf(keeper.store_);
  const HandleMap inverted = Invert(replaced);
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<PortionImpl> portion(entry.second);
    RestorePortionInverted(store, *portion, inverted);
  }
}

void MountPointKeeper::RestoreOperatingSystemGroup(MountPointKeeper& keeper, OperatingSystemImpl& system,
                                                   const PortionGroupImpl& group, const HandleMap& replaced) {
  const Store& store = StoreOf(keeper.store_);
  const HandleMap inverted = Invert(replaced);
  if (store.systems.find(Translate(inverted, system.GetHandle())) == store.systems.end()) return;
  for (const auto& entry : group.GetPortions()) {
    const WiseObject<PortionImpl> portion(entry.second);
    RestoreOne(store, system, *portion, inverted);
  }
}

}  // namespace Fdisk
