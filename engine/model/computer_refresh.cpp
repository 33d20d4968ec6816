// The contents refresh of a computer: what has to follow when its devices
// have been rebuilt or its layout edited, and the hand-back of the platform
// handles once a refresh is over.
#include <algorithm>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/property_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"

namespace Fdisk {

void ComputerImpl::RefreshContents(ProgressObserver* progress) {
  Rescan();
  ProgressObserverBoundedWrapper wrapper(progress, 2, ProgressObserverBoundedWrapper::Range{0, 1, 0});
  UpdatePortions(&wrapper);
  wrapper.SetBounds(ProgressObserverBoundedWrapper::Range{1, 2, 0});
  ResetFileSystems(&wrapper, 0);
  CollectPortionGroups();
  NamedVars::VarContainer& bag = GetProperties();
  const std::optional<OSLocation> online = GetOnlineOSLocation();
  if (online)
    // A read-only record is the caller's to keep: the set's refusal is no
    // failure of the refresh.
    (void)bag.Set(OSKeys::kOnlineOSLocation, *online);
  else
    bag.Erase(OSKeys::kOnlineOSLocation.name);
  RefreshOperatingSystems(nullptr);
}

void ComputerImpl::ResetFileSystems(ProgressObserver* progress, uint32_t mode) {
  // Strong copies: a reset may reach the file-system layer, which reads the
  // computer again.
  std::vector<InternalID> unmoved;
  unmoved.swap(unmovedPortions_);
  if (mode != 0) unmoved.clear();
  std::vector<WiseObject<PortionImpl>> portions;
  portions.reserve(portions_.size());
  // Both in id order: one walk leaves the unmoved ones out.
  auto skip = unmoved.begin();
  for (const auto& entry : portions_) {
    while (skip != unmoved.end() && *skip < entry.first) ++skip;
    if (skip == unmoved.end() || entry.first < *skip) portions.push_back(entry.second);
  }
  uint64_t total = 0;
  uint64_t done = 0;
  if (progress != nullptr) {
    for (const WiseObject<PortionImpl>& portion : portions) total += portion->GetSize();
    progress->OnProgress(0, total);
  }
  for (const WiseObject<PortionImpl>& portion : portions) {
    ResetFileSystem(portion, mode);
    if (progress == nullptr) continue;
    done += portion->GetSize();
    progress->OnProgress(done, total);
  }
}

void ComputerImpl::ResetFileSystem(const WiseObject<PortionImpl>& portion, uint32_t mode) {
  if (!portion || portion->IsFree()) return;
  if (mode == 1)
    portion->GetFsHolder().Clear();
  else
    // A holder still lent stays so: its copy is made reset when first used.
    portion->ResetFileSystem();
}

void ComputerImpl::RefreshOperatingSystems(ProgressObserver* progress) {
  if (!osManager_) return;
  osManager_->DetectOperatingSystems(progress);
}

void ComputerImpl::ReleaseDeviceHandles() {
  for (const auto& entry : EnumerateDevices()) {
    const WiseObject<DeviceImpl> device = DynamicPointerCast<DeviceImpl>(entry.second.Lock());
    if (!device) {
      Log::Dbg::Out() << "Warning: can't release device handles";
      continue;
    }
    Common::Error error;
    try {
      const WiseObject<SimpleDisk> disk = device->GetSimpleDisk(IOAccessMode::ID::Unlocked);
      if (disk) error = disk->IoOp(DiskOp::Release, 0, nullptr, 0);
    } catch (const Common::Error& thrown) {
      error = thrown;
    }
    if (error.Failed()) Log::Dbg::Out() << "Warning: can't release device handles: " << Log::ErrorToString(error);
  }
}

}  // namespace Fdisk
