#pragma once
// The code of the Common::Error a call throws, for the tables of refused
// inputs.
#include <cstdint>
#include <functional>

#include "common/error.h"

namespace ErrorTesting {

// 0 when the call throws nothing.
inline uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

}  // namespace ErrorTesting
