#include "engine/model/layout.h"

namespace Fdisk {

// The group that attached the portion last, as the link records it.
WiseObject<PortionGroupImpl> PortionImpl::GetGroup() const { return GetPortionGroupImpl(); }

}  // namespace Fdisk
