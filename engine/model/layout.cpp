#include "engine/model/layout.h"

#include "engine/core/named_vars.h"

namespace Fdisk {
namespace {
const NamedVars::VarKey<bool> kDiskOffline("DiskOffline");
}  // namespace

bool DeviceImpl::IsOnline() const { return !GetProperties().GetOr(kDiskOffline, false); }

}  // namespace Fdisk
