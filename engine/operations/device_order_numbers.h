#pragma once
// The order numbers of a freshly opened computer's devices: each device's
// "DeviceOrderNumber" is its place among everything the open operation
// recorded, in the order of the recorded objects' identifier texts, so the
// numbers follow the identifiers and may have gaps.
#include "common/error.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class ComputerImpl;

namespace Operations {

class OpenOperationImpl;

// Devices the record lacks lose their number; a read-only number stays as
// it is. A device gone from the computer's table stops the numbering with
// the returned 0x101C07; the devices numbered before keep their numbers.
Common::Error NumberDevices(OpenOperationImpl& operation, const WiseObject<ComputerImpl>& computer);

}  // namespace Operations
}  // namespace Fdisk
