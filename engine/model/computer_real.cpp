// The real computer: its disks as the platform reports them, the full
// refresh, the director's store and the requests it answers.
#include "engine/model/computer_real.h"

#include <memory>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer_requests.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/detail/computer_scheme_locations.h"
#include "engine/model/mount_point_manager.h"
#include "engine/model/portion.h"
#include "engine/platform/sector_read_cache.h"
#include "engine/platform/volume.h"

namespace Fdisk {
namespace {

[[noreturn]] void ThrowInternal(uint64_t tag) {
  Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

void ThrowIfFailed(const Common::Error& error) {
  if (error.Failed()) Error::Throw(error);
}

// The disk keeps its own word on these across a refresh: what the platform
// reads may be a signature the engine has not yet written back.
template <class T>
void RestoreVariable(NamedVars::VarContainer& bag, const NamedVars::VarContainer& saved,
                     const NamedVars::VarKey<T>& key) {
  if (!saved.Has(key.name)) {
    bag.Erase(key.name);
    return;
  }
  // A read-only variable of the platform keeps its value.
  (void)bag.Set(key, saved.Get(key));
}

}  // namespace

struct ComputerImplReal::Impl {
  explicit Impl(ComputerImplReal* owner)
      : computer(owner), generator(new MountPointGeneratorWindows()), mountPoints(new MountPointManager()) {
    mountPoints->SetGenerator(WiseObject<MountPointGenerator>(generator));
  }
  ~Impl() {
    mountPoints = WiseObject<MountPointManager>();
    generator = WiseObject<MountPointGeneratorWindows>();
    disks.clear();
  }

  ComputerImplReal* computer;
  // Keyed by the id of the platform disk each stands for.
  std::map<InternalID, WiseObject<DiskImpl>> disks;
  // The manager keeps the generator only weakly: the computer owns it.
  WiseObject<MountPointGeneratorWindows> generator;
  WiseObject<MountPointManager> mountPoints;
};

ComputerImplReal::ComputerImplReal(StageImpl* stage) : ComputerImpl(stage), impl_(new Impl(this)) {
  // The director reads "StageID" and "ComputerID" from the bag the base has
  // just written, and the disks from GetDisks whenever it processes.
  SetDirector(PS::MakeDirector(this, GetProperties(), 0, 0x805F));
}

ComputerImplReal::ComputerImplReal(const ComputerImplReal& source, StageImpl* target)
    : ComputerImpl(source, target), impl_(new Impl(this)) {
  impl_->mountPoints = source.impl_->mountPoints->Clone();
}

ComputerImplReal::~ComputerImplReal() = default;

void ComputerImplReal::Load(ProgressObserver* progress) {
  // One cache for the platform's load and the refresh that follows it.
  const SectorReadCache::Scope reads;
  ThrowIfFailed(GetPlatformComputer()->Load());
  Refresh(progress);
  NotifyChanged();
}

bool ComputerImplReal::IsPlatformRebootRequired() const { return GetPlatformComputer()->IsRebootRequired(); }

void ComputerImplReal::Refresh(ProgressObserver* progress) {
  {
    // Each table sector is asked of the disk once per refresh; the next
    // refresh reads the disks again.
    const SectorReadCache::Scope reads;
    RefreshUnderLock(progress);
  }
  // The handles go back after the lock is released: the platform may block
  // on them.
  ReleaseDeviceHandles();
}

void ComputerImplReal::RefreshUnderLock(ProgressObserver* progress) {
  std::unique_ptr<StageImpl::ModelChangeScope> change;
  if (GetStage() != nullptr) change.reset(new StageImpl::ModelChangeScope(*GetStage()));
  const ExclusiveHold hold(*this);
  Platform::Computer& platform = *GetPlatformComputer();
  ThrowIfFailed(platform.Refresh());

  std::map<InternalID, WiseObject<DiskImpl>> fresh;
  for (const WeakObject<Platform::Disk>& weak : platform.GetDisks()) {
    const WiseObject<Platform::Disk> disk = weak.LockOrThrow(COMMON_LINE_TAG);
    const InternalID id = disk->GetId();
    const auto known = impl_->disks.find(id);
    if (known != impl_->disks.end()) {
      const WiseObject<DiskImpl>& kept = known->second;
      fresh.emplace(id, kept);
      const NamedVars::VarContainer saved = kept->GetProperties();
      NamedVars::VarContainer& bag = kept->GetProperties();
      if (&bag != &disk->GetProperties()) bag = disk->GetProperties();
      RestoreVariable(bag, saved, DiskKeys::kNTSerial);
      RestoreVariable(bag, saved, DiskKeys::kSignature);
      RestoreVariable(bag, saved, DiskKeys::kDoNotFixSignature);
      continue;
    }
    WiseObject<DiskImpl> created(new DiskImpl(WeakObject<Platform::Disk>(disk), this));
    created->SetId(id);
    fresh[id] = created;
  }
  // Disk objects of platform disks that are gone go with the old map.
  impl_->disks.swap(fresh);
  fresh.clear();

  Rescan();
  GetDirector().Process(true);
  // Disks that read back with one signature get told apart before the
  // model is rebuilt over them.
  ReconcileDiskSignatures();
  RefreshLocked(progress);
  ResetFileSystems(progress, 1);
  // The contents refresh has re-read the systems; a full refresh also
  // forgets the ones parked before it, as the manager's mode 2 does.
  GetOSManagerImpl().ClearPending();
}

std::u16string ComputerImplReal::GetName() const {
  LockHolder* lock = LockShared();
  std::u16string name;
  try {
    name = GetPlatformComputer()->GetName();
  } catch (...) {
    UnlockShared(lock);
    throw;
  }
  UnlockShared(lock);
  return name;
}

ComputerImpl::DiskIdMap ComputerImplReal::GetDisks() const {
  LockHolder* lock = LockShared();
  DiskIdMap disks;
  for (const auto& entry : impl_->disks) disks.emplace(entry.first, WeakObject<DiskImpl>(entry.second));
  UnlockShared(lock);
  return disks;
}

std::optional<OSLocation> ComputerImplReal::GetOnlineOSLocation() const {
  const Platform::OnlineOSInfo running = GetPlatformComputer()->GetOnlineOSInfo();
  if (!running.present) return std::nullopt;
  std::optional<OSLocation> found;
  for (const auto& entry : GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion) continue;
    const WiseObject<Volume> volume = portion->GetVolume().Lock();
    if (!volume || volume != running.volume) continue;
    // The last match wins.
    found = OSLocation(GetHandle(), portion->GetHandle(), running.systemRoot);
  }
  return found;
}

Common::Error ComputerImplReal::StoreLayout() {
  LockHolder* lock = LockExclusive();
  Common::Error error;
  try {
    error = GetDirector().Store();
  } catch (...) {
    UnlockExclusive(lock);
    throw;
  }
  UnlockExclusive(lock);
  return error;
}

Common::Error ComputerImplReal::PlatformIoctl(Platform::IoctlPlatformBase&) {
  return Common::Error(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

namespace {

class VolumeIoctlVisitor : public ComputerIoctlVisitor {
 public:
  explicit VolumeIoctlVisitor(ComputerImplReal& computer)
      : result(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter)),
        computer_(computer) {}

  void Visit(GetVolumeByParams& request) override {
    Platform::GetVolumeByParams asked(request.GetFirst(), request.GetSecond(), request.GetText());
    result = computer_.GetPlatformComputer()->Ioctl(asked);
    if (result.Failed()) return;
    const uint32_t wanted = asked.GetResult();
    for (const auto& entry : computer_.GetPortions()) {
      if (entry.second.expired()) continue;
      const WiseObject<PortionImpl> portion = entry.second.LockOrThrow(COMMON_LINE_TAG);
      const WiseObject<Volume> volume = portion->GetVolume().Lock();
      if (!volume) continue;
      GetVolParams params(true);
      if (volume->IOCTL(params).Failed()) continue;
      if (params.GetIndex() != wanted) continue;
      request.SetResult(portion->GetHandle());
      return;
    }
    Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  }

  Common::Error result;

 private:
  ComputerImplReal& computer_;
};

}  // namespace

Common::Error ComputerImplReal::Ioctl(ComputerIoctlBase* request) {
  VolumeIoctlVisitor visitor(*this);
  if (request != nullptr) request->Accept(visitor);
  return visitor.result;
}

Common::Error ComputerImplReal::ReleaseVolume(const WeakObject<Volume>& weak) {
  const WiseObject<Volume> volume = weak.Lock();
  if (!volume) return Common::NoError;
  if (volume->GetProperties().GetOr(VolumeKeys::kNoPlatformLock, false)) {
    volume->SetState(Volume::kZombie);
    return Common::NoError;
  }
  try {
    Volume::DismountIfPresent(volume);
    GetPlatformComputer()->ReleaseVolume(*volume);
    volume->SetState(Volume::kZombie);
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::NoError;
}

void ComputerImplReal::RefreshVolumes() {
  const ExclusiveHold hold(*this);
  Platform::Computer& platform = *GetPlatformComputer();
  ThrowIfFailed(platform.RefreshVolumes());
  BindVolumes(platform.GetVolumes());
  UpdateDynamicVolumes();
  UpdateOperatingSystems(0);
}

void ComputerImplReal::UpdateDynamicVolumes() {
  for (const auto& entry : GetPortions()) {
    const WiseObject<PortionImpl> portion(entry.second);
    if (Detail::SchemeLocationAs<PS::LdmLocation>(portion->GetPsPortion()) == nullptr) continue;
    const WiseObject<Volume> volume = portion->GetVolume().Lock();
    if (!volume) continue;
    // A group that is not available holds no platform lock on its volumes.
    const bool available = GetDirector().GetDriver(portion->GetPsPortion().GetDriverId())->IsAvailable();
    volume->ResetPlatformLock(!available);
  }
}

Common::Error ComputerImplReal::CreatePortionVolume(PortionImpl& portion, const NamedVars::VarContainer& parameters) {
  // The platform knows dynamic volumes by themselves, not by their extents.
  if (portion.GetSchemeType() == static_cast<uint32_t>(PS::Type::kLdm)) return Common::NoError;
  try {
    PortionImpl::ScopedLockGuard hold(portion.WiseFromThis(), PortionAccessType::kExclusiveOffline);
    const WiseObject<Volume> volume = GetPlatformComputer()->CreateVolume(portion.GetExtents(), parameters);
    if (volume) portion.SetVolume(WeakObject<Volume>(volume));
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::NoError;
}

const WiseObject<MountPointManager>& ComputerImplReal::GetMountPointManager() const noexcept {
  return impl_->mountPoints;
}

void ComputerImplReal::EquipVirtualCopy(ComputerImpl& copy) const {
  ComputerImplVirtual* target = dynamic_cast<ComputerImplVirtual*>(&copy);
  if (target == nullptr) ThrowInternal(COMMON_LINE_TAG);
  Platform::Computer& platform = *GetPlatformComputer();
  // A platform that shares the computer's mount points hands the copy the
  // computer's own, unless its first option says to take the platform's.
  if (platform.HasMountPointManager() && !platform.GetMountFlags().first) {
    if (impl_->mountPoints) target->SetMountPointManager(impl_->mountPoints->Clone());
  } else if (const WiseObject<MountPointManager> own = platform.GetMountPointManager()) {
    target->SetMountPointManager(own->Clone());
  }
  target->SetVolumeCreator(platform.CreateVirtualVolumeCreator());
  target->SetOnlineOSLocation(GetOnlineOSLocation());
}

}  // namespace Fdisk
