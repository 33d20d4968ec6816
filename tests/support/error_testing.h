#pragma once
// The code of the Common::Error a call throws, for the tables of refused
// inputs.
#include <cstdint>

#include "common/error.h"

namespace TestSupport {

// Any kind derived from Common::Error counts; 0 when the call throws nothing.
template <class F>
uint32_t CodeOf(F&& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

}  // namespace TestSupport
