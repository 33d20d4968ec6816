#pragma once
// The progress callback the engine hands to the resizer in the operation
// parameters. The resizer calls it only from its progress notifier thread.
#include <cstdint>

#include "common/error.h"

class ResizerCallback {
 public:
  virtual ~ResizerCallback() = default;
  // done of total per mille, the amount moved so far (bytes, plus what earlier
  // stages moved) and the processor's position.
  virtual void Progress(uint32_t done, uint32_t total, uint64_t amount, uint64_t position) = 0;
  virtual void Error(const Common::Error& error) {}
};
