#pragma once
// The resizer's operation-parameter record, filled by the engine before a
// resizer call. The resizer owns the full record; the fields here are the
// ones the engine sets.
#include <cstdint>

namespace resizer {

struct OperationParameters {
  // Target file-system kind (fs_type).
  uint32_t fileSystemType = 0;
  // The option byte every engine caller sets to 1.
  uint8_t engineDefaults = 0;
  // Set to 1 when the engine only asks whether a file system can be resized
  // at all.
  uint32_t resizeCheck = 0;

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
