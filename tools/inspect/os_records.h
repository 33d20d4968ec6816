#pragma once
// `corvane-inspect --os`: every record the OS detection gives for the
// computer, with the images its partitions lie on.
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class ComputerImpl;
}  // namespace Fdisk

namespace Inspect {

// `images`: the path of each disk by its engine object number.
int PrintOsRecords(const Fdisk::WiseObject<Fdisk::ComputerImpl>& computer, const std::map<uint32_t, std::string>& images,
                   bool json, std::ostream& out);

}  // namespace Inspect
