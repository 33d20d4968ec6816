// The foreign computer over the platform computer its reader describes, and
// its virtual copy.
#include "engine/model/computer_foreign.h"

#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/mount_point_manager.h"
#include "engine/model/os_manager.h"
#include "engine/platform/foreign_computer.h"

namespace Fdisk {

ForeignComputerImpl::ForeignComputerImpl(StageImpl& stage, const std::shared_ptr<ForeignComputerReader>& reader)
    : ComputerImplReal(&stage), platform_(new Platform::ForeignComputer(reader)) {
  InstallHostSystem();
}

ForeignComputerImpl::ForeignComputerImpl(StageImpl& stage, const WiseObject<Platform::Computer>& platform)
    : ComputerImplReal(&stage), sharedPlatform_(platform) {
  if (!sharedPlatform_) Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  InstallHostSystem();
}

ForeignComputerImpl::ForeignComputerImpl(const ForeignComputerImpl& source, StageImpl& target)
    : ComputerImplReal(source, &target),
      name_(source.name_),
      platform_(new Platform::ForeignComputer(std::shared_ptr<ForeignComputerReader>())) {}

ForeignComputerImpl::~ForeignComputerImpl() {
  // The portions and devices refer to the platform's disks: they go first.
  ClearLayout();
  platform_.reset();
  sharedPlatform_ = WiseObject<Platform::Computer>();
}

void ForeignComputerImpl::InstallHostSystem() {
  const Platform::OnlineOSInfo running = GetPlatformComputer()->GetOnlineOSInfo();
  SetOSManager(std::unique_ptr<OSManagerImpl>(
      new OSManagerImplReal(this, 1, OSManagerImplReal::HostDescription{running.name, running.kind})));
}

Platform::Computer* ForeignComputerImpl::GetPlatformComputer() const {
  Platform::Computer* platform = platform_ ? platform_.get() : sharedPlatform_.get();
  if (platform == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return platform;
}

std::unique_ptr<ForeignComputerImplVirtual> ForeignComputerImpl::CreateVirtualCopy(StageImpl& stage) const {
  // No refresh of this computer may run between the copy's reads.
  const ExclusiveHold hold(*this);
  return std::unique_ptr<ForeignComputerImplVirtual>(new ForeignComputerImplVirtual(*this, stage));
}

std::unique_ptr<ComputerImpl> ForeignComputerImpl::CreateVirtual(StageImpl& target) const {
  return std::unique_ptr<ComputerImpl>(CreateVirtualCopy(target).release());
}

// Passes every platform notification on to the computer's observers.
struct ForeignComputerImplReal::Data {
  class PlatformObserverImpl : public PlatformChangePasser, public Platform::ComputerObserver {
   public:
    using PlatformChangePasser::PlatformChangePasser;
    // A shared platform computer tells of its changes this way.
    void OnChanged() override { Pass(); }
  };

  WiseObject<PlatformObserverImpl> observer;
  // Set when the platform computer is shared: it was attached, not added.
  Platform::Computer* attachedTo = nullptr;
};

ForeignComputerImplReal::ForeignComputerImplReal(StageImpl& stage, const std::shared_ptr<ForeignComputerReader>& reader)
    : ForeignComputerImpl(stage, reader), data_(new Data()) {
  data_->observer = WiseObject<Data::PlatformObserverImpl>(new Data::PlatformObserverImpl(this));
  // The reader's changes reach the computer's observers; the platform
  // holds the observer only weakly.
  GetPlatformComputer()->AddObserver(WeakObject<Platform::Computer::Observer>(data_->observer));
  SetName(GetPlatformComputer()->GetName());
}

ForeignComputerImplReal::ForeignComputerImplReal(StageImpl& stage, const WiseObject<Platform::Computer>& platform)
    : ForeignComputerImpl(stage, platform), data_(new Data()) {
  data_->observer = WiseObject<Data::PlatformObserverImpl>(new Data::PlatformObserverImpl(this));
  data_->attachedTo = GetPlatformComputer();
  data_->attachedTo->Attach(data_->observer.get());
  SetName(GetPlatformComputer()->GetName());
}

ForeignComputerImplReal::~ForeignComputerImplReal() {
  Platform::Computer* platform = GetPlatformComputer();
  if (data_->attachedTo != nullptr)
    data_->attachedTo->Detach(data_->observer.get());
  else
    platform->RemoveObserver(WeakObject<Platform::Computer::Observer>(data_->observer));
  data_.reset();
}

ForeignComputerImplVirtual::ForeignComputerImplVirtual(const ForeignComputerImpl& source, StageImpl& target)
    : ForeignComputerImpl(source, target) {
  CopyVirtualDisks(source, disks_);
  // Copies of every driver with its pending changes, bound to this copy
  // once a reference holds it.
  SetDirector(source.GetDirector().CloneFor(*this));
  // The systems keep their ids on the copy, as on every virtual copy.
  SetOSManager(source.GetOSManagerImpl().CreateVirtual(this));
  const auto* copied = dynamic_cast<const ForeignComputerImplVirtual*>(&source);
  creator_ = copied != nullptr ? copied->creator_ : source.GetPlatformComputer()->CreateVirtualVolumeCreator();
  CopyPortionVolumes(*this, volumes_);
}

ForeignComputerImplVirtual::~ForeignComputerImplVirtual() {
  // The portions refer to the volumes and disks: they go first.
  ClearLayout();
}

ComputerImpl::DiskIdMap ForeignComputerImplVirtual::GetDisks() const { return WeakDisks(*this, disks_); }

void ForeignComputerImplVirtual::ProcessLayout() { GetDirector().Process(false); }

Common::Error ForeignComputerImplVirtual::Ioctl(ComputerIoctlBase* request) { return ComputerImpl::Ioctl(request); }

void ForeignComputerImplVirtual::RefreshVolumes() {
  BindVolumes(volumes_);
  UpdateOperatingSystems(0);
}

Common::Error ForeignComputerImplVirtual::CreatePortionVolume(PortionImpl& portion,
                                                              const NamedVars::VarContainer& parameters) {
  return CreatePlannedVolume(portion, parameters, creator_, WeakObject<MountPointManager>(GetMountPointManager()),
                             volumes_);
}

Common::Error ForeignComputerImplVirtual::ReleaseVolume(const WeakObject<Volume>& weak) {
  const WiseObject<Volume> volume = weak.Lock();
  if (volume) volumes_.erase(volume);
  return Common::NoError;
}

}  // namespace Fdisk
