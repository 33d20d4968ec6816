// Test double of the Linux device names for fuzz builds of the workspace
// lookups: the real names read the host's device tree, which a bare
// executable has none of; no partition has a name here.
#include "boot/workspace/linux_device_names.h"

namespace qir {

std::string GetLinuxDeviceName(const partition_info&) { return std::string(); }

}  // namespace qir
