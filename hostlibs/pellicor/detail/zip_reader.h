#pragma once
// Reads one item out of a PKZIP archive held in memory: end record, central
// directory and local header, each checked against the archive's bounds;
// the item inflated and its CRC checked.
#include <cstdint>
#include <string>
#include <vector>

#include "hostlibs/pellicor/detail/failure.h"

namespace Pellicor {

// Absent when the directory has no item of that exact name; Failed when the
// archive or the item is damaged or uses what this reader does not handle
// (encryption, methods other than stored and deflate, 64-bit extensions).
Outcome ExtractZipItem(const std::vector<uint8_t>& archive, const std::string& name,
                       std::vector<uint8_t>& data, Failure& failure);

}  // namespace Pellicor
