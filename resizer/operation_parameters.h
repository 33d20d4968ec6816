#pragma once
// The resizer's operation-parameter record, filled by the engine before a
// resizer call. The resizer owns the full record; the fields here are the
// ones the engine sets, in record order.
#include <cstdint>

namespace Fdisk {
class SimpleDisk;
}  // namespace Fdisk

namespace resizer {

struct OperationParameters {
  // Target file-system kind (fs_type).
  uint32_t fileSystemType = 0;
  // Sectors per cluster of a planned file system; 0 lets the planner choose.
  uint32_t sectorsPerCluster = 0;
  // The option byte every engine caller sets to 1.
  uint8_t engineDefaults = 0;
  // 1 asks the planner for the smallest size, 0 for what the partition
  // size allows.
  uint8_t minimum = 0;
  // Set to 1 when the engine only asks whether a file system can be resized
  // at all.
  uint32_t resizeCheck = 0;
  // Where a received volume goes: the device, the region on it, and the
  // negated format start of the target's scheme location.
  Fdisk::SimpleDisk* targetDevice = nullptr;
  uint64_t targetStart = 0;
  uint64_t targetLength = 0;
  uint32_t targetStartWord = 0;

  OperationParameters() = default;
  // A cleared record for `fileSystemType` with the engine's option byte set.
  explicit OperationParameters(uint32_t fileSystemType) {
    Clear();
    this->fileSystemType = fileSystemType;
    engineDefaults = 1;
  }

  void Clear() { *this = OperationParameters(); }
};

}  // namespace resizer
