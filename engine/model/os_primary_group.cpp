// An operating system's record of its primary dynamic-disk group.
#include "boot/os/os_objects.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion_group.h"

namespace Fdisk {
namespace {

class RunningSystemDetector : public OperatingSystemImpl::Visitor {
 public:
  void Visit(OperatingSystemActiveOs&) override { running = true; }
  void Visit(OperatingSystemOfflineOs&) override {}
  bool running = false;
};

}  // namespace

Common::Error OperatingSystemImpl::SetPrimaryDynamicGroup(const PortionGroupImpl& group) {
  const InternalID id = group.GetId();
  RunningSystemDetector detector;
  Accept(detector);
  // The running system takes another group only when it starts again.
  if (detector.running && computer_ != nullptr && computer_->GetStage() != nullptr &&
      computer_->GetStage()->IsVirtual() && primaryGroup_.IsValid() && !(primaryGroup_ == id))
    computer_->SetRebootRequired(true);
  primaryGroup_ = id;
  return Common::Error();
}

Common::Error OperatingSystemImpl::ClearPrimaryDynamicGroup() {
  primaryGroup_ = InternalID();
  return Common::Error();
}

WiseObject<PortionGroupImpl> OperatingSystemImpl::GetPortionGroup() const {
  if (computer_ == nullptr || !primaryGroup_.IsValid()) return WiseObject<PortionGroupImpl>();
  return computer_->FindPortionGroupById(primaryGroup_).Lock();
}

void OperatingSystemImpl::SetMountPointsOnline(PortionImpl& portion, const std::set<MountPoint>& points) {
  RunningSystemDetector detector;
  Accept(detector);
  if (detector.running) SetMountPoints(portion, points);
}

}  // namespace Fdisk
