#pragma once
// Shared by the file-system layer's tests.
#include <cstdint>
#include <functional>

#include "common/error.h"

namespace FsTesting {

// The code of the error `call` throws; 0 when it throws none.
inline uint32_t ThrownCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

}  // namespace FsTesting
