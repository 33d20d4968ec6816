#include "fsdrivers/framework/driver_mounter.h"

#include "engine/fs/mounter_impl.h"

namespace FsDrivers {

void InstallDriverMounter() noexcept { Fdisk::Mount::Mounter::SetDefaultMaker(&Fdisk::Mount::MounterImpl::Make); }

namespace {

// At load: a mounter a test or caller installed with SetMaker still wins.
const bool kInstalled = (InstallDriverMounter(), true);

}  // namespace
}  // namespace FsDrivers
