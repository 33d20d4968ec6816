#pragma once
// --bios-order N,M,...: the firmware's hard-disk order of the machine
// folder, the first disk named BIOS drive 0x80. Written as the loader
// leaves it: "MBRCRCS=" with each disk's sector-0 Adler-32 in
// DIR/proc/cmdline, and the drive table at byte 0x700 of DIR/dev/mem.
#include <string>
#include <vector>

#include "hostlibs/host/image_manifest.h"

namespace Host {

// The disks of the order, by their place among the --image flags; false
// with the reason for a text that is no list of such places.
bool ParseBiosOrder(const std::string& text, size_t images, std::vector<size_t>& order, std::string& why);

// Writes both files below `machine`; false with the reason.
bool WriteBiosOrder(const std::string& machine, const std::vector<ImageSpec>& images, const std::vector<size_t>& order,
                    std::string& why);

}  // namespace Host
