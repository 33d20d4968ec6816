#pragma once
// Byte form of an error chain as the engine parses it back: a version byte,
// then one entry per record (code, line tag, UTF-8 text, typed parameters).
#include <cstdint>
#include <vector>

#include "hostlibs/pellicor/detail/failure.h"

namespace Pellicor {

// The failure as the outer record, its errno (when set) as the inner
// system-error record.
std::vector<uint8_t> SerializeFailure(const Failure& failure);

}  // namespace Pellicor
