// The virtual computer: copies of the source's disks, volumes and director,
// and the volumes that operations plan on it.
#include "engine/model/computer_virtual.h"

#include <mutex>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/mount_point_manager.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/platform/volume.h"

namespace Fdisk {

struct ComputerImplVirtual::Impl {
  ~Impl() {
    creator = WiseObject<VirtualVolumeCreator>();
    online.reset();
    mountPoints = WiseObject<MountPointManager>();
    volumes.clear();
    disks.clear();
  }

  std::map<InternalID, WiseObject<DiskImpl>> disks;
  VolumeSet volumes;
  std::u16string name;
  WiseObject<MountPointManager> mountPoints;
  std::optional<OSLocation> online;
  WiseObject<VirtualVolumeCreator> creator;
};

void ComputerImpl::BindDriversOnceHeld() const noexcept {
  if (!driversAwaitHolder_.load(std::memory_order_acquire)) return;
  try {
    std::lock_guard<std::mutex> guard(bindMutex_);
    if (!driversAwaitHolder_.load(std::memory_order_relaxed)) return;
    const WeakObject<ComputerImpl> self = GetWeakSelf();
    // Not held yet: the drivers wait for the first use once it is.
    if (self.expired()) return;
    for (const auto& entry : director_->GetFactory().GetDrivers())
      if (entry.second != nullptr) entry.second->SetComputer(self);
    driversAwaitHolder_.store(false, std::memory_order_release);
  } catch (...) {
    // A lock that cannot be taken leaves the binding for the next use.
  }
}

struct ComputerImplVirtual::SourceHold {
  explicit SourceHold(const ComputerImpl& source) : held(source.LockExclusive()) {}
  ~SourceHold() { ComputerImpl::UnlockExclusive(held); }
  SourceHold(const SourceHold&) = delete;
  SourceHold& operator=(const SourceHold&) = delete;
  ComputerImpl::LockHolder* held;
};

// The hold is a temporary of the delegating call: it lives until the
// constructor below has finished or thrown, so no refresh of the source
// runs between the copy's reads.
ComputerImplVirtual::ComputerImplVirtual(const ComputerImpl& source, StageImpl& target)
    : ComputerImplVirtual(source, target, SourceHold(source)) {}

ComputerImplVirtual::ComputerImplVirtual(const ComputerImpl& source, StageImpl& target, const SourceHold&)
    : ComputerImpl(source, &target, OwnDirectorFollows()), impl_(new Impl()) {
  impl_->name = source.GetName();
  CopyVirtualDisks(source, impl_->disks);
  // The copy's director holds copies of every driver with its pending
  // changes, bound to this computer.
  SetDirector(source.GetDirector().CloneFor(*this));
  SetOSManager(source.GetOSManagerImpl().CreateVirtual(this));

  CopyPortionVolumes(*this, impl_->volumes);
}

ComputerImplVirtual::~ComputerImplVirtual() {
  // The portions refer to the volumes and disks: they go first.
  ClearLayout();
}

void CopyVirtualDisks(const ComputerImpl& source, std::map<InternalID, WiseObject<DiskImpl>>& disks) {
  for (const auto& entry : source.GetDisks()) {
    const WiseObject<DiskImpl> disk = entry.second.Lock();
    if (!disk) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
    disks.emplace(entry.first, WiseObject<DiskImpl>(DiskImpl::CreateVirtualCopy(*disk).release()));
  }
}

void CopyPortionVolumes(ComputerImpl& copy, ComputerImpl::VolumeSet& volumes) {
  // The portions were copied with the base, each bound to its source's
  // volume when that was live: those get their own copy, owned by the
  // copy's set, and one whose volume has gone since is left unbound. The
  // others were copied unbound. The bindings are made outside the table's
  // lock.
  for (const auto& entry : copy.ListPortions()) {
    if (!entry.second) continue;
    const WiseObject<Volume> volume = entry.second->HoldVolumeOrUnbind();
    if (!volume) continue;
    const WiseObject<Volume> owned(volume->Clone());
    volumes.insert(owned);
    entry.second->SetVolume(WeakObject<Volume>(owned));
  }
}

ComputerImpl::DiskIdMap WeakDisks(const ComputerImpl& computer, const std::map<InternalID, WiseObject<DiskImpl>>& disks) {
  ComputerImpl::LockHolder* lock = computer.LockShared();
  ComputerImpl::DiskIdMap weak;
  for (const auto& entry : disks) weak.emplace(entry.first, WeakObject<DiskImpl>(entry.second));
  ComputerImpl::UnlockShared(lock);
  return weak;
}

std::unique_ptr<ComputerImpl> ComputerImplVirtual::CreateVirtual(StageImpl& target) const {
  const SourceHold hold(*this);
  std::unique_ptr<ComputerImplVirtual> copy(new ComputerImplVirtual(*this, target));
  EquipFurtherCopy(*copy);
  return std::unique_ptr<ComputerImpl>(copy.release());
}

void ComputerImplVirtual::EquipFurtherCopy(ComputerImplVirtual& copy) const {
  if (impl_->mountPoints) copy.SetMountPointManager(impl_->mountPoints->Clone());
  copy.SetVolumeCreator(impl_->creator);
}

std::u16string ComputerImplVirtual::GetName() const { return impl_->name; }

ComputerImpl::DiskIdMap ComputerImplVirtual::GetDisks() const { return WeakDisks(*this, impl_->disks); }

std::optional<OSLocation> ComputerImplVirtual::GetOnlineOSLocation() const { return impl_->online; }

void ComputerImplVirtual::RefreshVolumes() {
  BindVolumes(impl_->volumes);
  UpdateOperatingSystems(0);
}

Common::Error ComputerImplVirtual::CreatePortionVolume(PortionImpl& portion, const NamedVars::VarContainer& parameters) {
  return CreatePlannedVolume(portion, parameters, impl_->creator, WeakObject<MountPointManager>(impl_->mountPoints),
                             impl_->volumes);
}

void ComputerImplVirtual::ProcessLayout() { GetDirector().Process(false); }

Common::Error ComputerImplVirtual::ReleaseVolume(const WeakObject<Volume>& weak) {
  const WiseObject<Volume> volume = weak.Lock();
  if (volume) impl_->volumes.erase(volume);
  return Common::NoError;
}

void ComputerImplVirtual::SetMountPointManager(const WiseObject<MountPointManager>& manager) {
  impl_->mountPoints = manager;
}
const WiseObject<MountPointManager>& ComputerImplVirtual::GetMountPointManager() const noexcept {
  return impl_->mountPoints;
}
void ComputerImplVirtual::SetVolumeCreator(const WiseObject<VirtualVolumeCreator>& creator) {
  impl_->creator = creator;
}
const WiseObject<VirtualVolumeCreator>& ComputerImplVirtual::GetVolumeCreator() const noexcept {
  return impl_->creator;
}
void ComputerImplVirtual::SetOnlineOSLocation(const std::optional<OSLocation>& location) { impl_->online = location; }

ComputerImpl::VolumeSet ComputerImplVirtual::GetVolumes() const { return impl_->volumes; }

}  // namespace Fdisk
