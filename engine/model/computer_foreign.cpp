// The foreign computer over its platform computer, and its virtual copy.
#include "engine/model/computer_foreign.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/error.h"
#include "engine/model/os_manager.h"

namespace Fdisk {

ForeignComputerImplReal::ForeignComputerImplReal(StageImpl& stage, const WiseObject<Platform::Computer>& platform)
    : ComputerImplReal(&stage), platform_(platform), platformObserver_(*this) {
  if (!platform_) Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  const Platform::OSDescription running = platform_->GetCurrentOS();
  SetOSManager(std::unique_ptr<OSManagerImpl>(
      new OSManagerImplReal(this, 1, OSManagerImplReal::HostDescription{running.name, running.kind})));
  name_ = platform_->GetName();
  platform_->Attach(&platformObserver_);
}

ForeignComputerImplReal::~ForeignComputerImplReal() { platform_->Detach(&platformObserver_); }

Platform::Computer* ForeignComputerImplReal::GetPlatformComputer() const { return platform_.get(); }

std::unique_ptr<ComputerImpl> ForeignComputerImplReal::CreateVirtual(StageImpl& target) const {
  std::unique_ptr<ComputerImpl> copy(new ForeignComputerImplVirtual(*this, target));
  EquipVirtualCopy(*copy);
  return copy;
}

ForeignComputerImplVirtual::ForeignComputerImplVirtual(const ComputerImpl& source, StageImpl& target)
    : ComputerImplVirtual(source, target) {}

std::unique_ptr<ComputerImpl> ForeignComputerImplVirtual::CreateVirtual(StageImpl& target) const {
  std::unique_ptr<ComputerImplVirtual> copy(new ForeignComputerImplVirtual(*this, target));
  EquipFurtherCopy(*copy);
  return std::unique_ptr<ComputerImpl>(copy.release());
}

}  // namespace Fdisk
