#pragma once
// A disk laid out afresh in the model only: its partitions and scheme
// layers dropped, a new scheme made. Every change stays pending for the
// caller's one store, so a power cut finds the old table or the new one.
// Each failure goes to `fail`, which throws (the caller's wrapping).
#include <cstdint>

#include "common/error.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {

class ComputerImpl;
class DeviceImpl;

namespace Operations {

using LayoutFailure = void (*)(uint64_t tag, const Common::Error& inner);

// A portion without a location only lets its volume go; a portion gone
// meanwhile is 0x101C01.
void ClearDiskInModel(ComputerImpl& computer, const DeviceImpl& disk, LayoutFailure fail);
// A GPT goes over an MBR of its own (its protective entry) on a raw disk.
void DeploySchemeInModel(ComputerImpl& computer, const DeviceImpl& disk, PS::Type kind, LayoutFailure fail);

}  // namespace Operations
}  // namespace Fdisk
