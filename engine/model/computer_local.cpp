// The local computer: the master's platform computer, its platform requests
// and its notifications passed on to the computer's observers.
#include "engine/model/computer_local.h"

#include <exception>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/master.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/os_manager.h"

namespace Fdisk {

// Holds the strong reference that keeps the observer alive, as the platform computer is handed
// only a weak one.
struct LocalComputerImpl::Data {
  using PlatformObserverImpl = PlatformChangePasser;

  WiseObject<PlatformObserverImpl> observer;
};

LocalComputerImpl::LocalComputerImpl(StageImpl& stage) : ComputerImplReal(&stage) {
  // Registers the computer with the object registry before anyone asks.
  (void)GetHandle();
  data_.reset(new Data());
  data_->observer = WiseObject<Data::PlatformObserverImpl>(new Data::PlatformObserverImpl(this));
  Platform::Computer& platform = *GetPlatformComputer();
  platform.AddObserver(WeakObject<Platform::Computer::Observer>(data_->observer));
  // A platform with a mount point manager gives the system manager 1 as its second argument, one
  // without gives 0; a foreign computer passes 1 in either case.
  const bool shares = platform.HasMountPointManager();
  const Platform::OnlineOSInfo running = platform.GetOnlineOSInfo();
  std::unique_ptr<OSManagerImplReal> manager(
      new OSManagerImplReal(this, shares ? 1u : 0u, OSManagerImplReal::HostDescription{running.name, running.kind}));
  // The move below empties `manager`, so this reference is what still reaches the object once the
  // computer owns it.
  OSManagerImplReal& kept = *manager;
  SetOSManager(std::move(manager));
  kept.SetMountPointManager(platform.GetMountPointManager());
}

LocalComputerImpl::~LocalComputerImpl() {
  // The platform lookup throws once the master or its platform computer is gone. An exception
  // leaving a destructor ends the process, so it is logged here and teardown goes on.
  try {
    GetPlatformComputer()->RemoveObserver(WeakObject<Platform::Computer::Observer>(data_->observer));
  } catch (const Common::Error& error) {
    Log::Dbg::Out() << Log::ErrorToString(error);
  } catch (...) {
    Log::Dbg::Out() << "Unknown exception";
  }
  // Dropped after the removal, which builds its weak reference from this observer.
  data_.reset();
}

// Looked up anew on each call, not cached. A null master and a master without a platform computer
// end in the same throw, so callers may dereference the result unchecked.
Platform::Computer* LocalComputerImpl::GetPlatformComputer() const {
  MasterImpl* master = MasterImpl::Instance();
  Platform::Computer* platform = master == nullptr ? nullptr : master->GetPlatformComputer();
  if (platform == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return platform;
}

Common::Error LocalComputerImpl::PlatformIoctl(Platform::IoctlPlatformBase& request) {
  return GetPlatformComputer()->Ioctl(request);
}

std::unique_ptr<ComputerImpl> LocalComputerImpl::CreateVirtual(StageImpl& target) const {
  // The running system's place is read under the same hold as the model.
  const ExclusiveHold hold(*this);
  // Owned from the start, so a throw while equipping it frees the half-built copy.
  std::unique_ptr<ComputerImpl> copy(new ComputerImplVirtual(*this, target));
  EquipVirtualCopy(*copy);
  return copy;
}

}  // namespace Fdisk
