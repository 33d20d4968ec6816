#pragma once
// Control request "RPLC" to a file: its whole content, size included,
// replaced by the `size` bytes at `bytes`. A file kept in more than one
// copy takes them one whole copy at a time, so that wherever the writes
// stop a reader finds the old content or the new. A file that does not
// know the request records "not supported" and writes nothing.
#include <cstdint>

#include "common/file.h"

namespace Common {

struct ReplaceContentRequest {
  uint32_t code = ControlCode('R', 'P', 'L', 'C');
  uint32_t reserved = 0;
  const void* bytes = nullptr;
  uint64_t size = 0;
};

constexpr uint32_t kReplaceContentCode = ControlCode('R', 'P', 'L', 'C');

}  // namespace Common
