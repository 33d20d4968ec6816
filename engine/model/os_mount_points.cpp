#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/error.h"
#include "engine/model/os_manager.h"

namespace Fdisk {

std::set<MountPoint> OperatingSystemImpl::GetMountPoints(const PortionImpl&) const { return std::set<MountPoint>(); }

void OperatingSystemImpl::SetMountPoints(PortionImpl&, const std::set<MountPoint>&) {
  Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

}  // namespace Fdisk
